/*
 * Builds what the shared-memory tests run on: unique channel names, adapters from the factory,
 * test frames and hand-written segments. An adapter is made and configured first, then opened and
 * put on the bus; for a server, the helper also maps the segment itself and waits until the
 * counter moves. The checks inside are non-fatal, so a failed step marks the test as failed but
 * the helper still returns. A test declares its Channel before the adapters and segments that use
 * it, so that the name is removed last.
 */
#include "IpcCanFixture.h"

#include "comm/adapters/CanAdapterFactory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace bip = boost::interprocess;

namespace ipc_can_test {

Channel::Channel()
{
    // Shared by the whole process, so two channels within one test differ too; the process id
    // keeps test programs running side by side apart.
    static std::atomic<int> next{0};
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    mName = "tvx_ipc_can_" + std::to_string(::getpid()) + "_" + std::to_string(next++) + "_" +
            (test ? std::string(test->name()).substr(0, 24) : std::string("x"));
    std::replace(mName.begin(), mName.end(), '/', '_'); // parameterised tests' names
    // A segment left by an earlier process with the same id would make a create-only open fail.
    SharedSegment::remove(mName);
}

Channel::~Channel()
{
    SharedSegment::remove(mName);
}

bool Channel::exists() const
{
    struct stat info{};
    return ::stat(shmPath().c_str(), &info) == 0;
}

boost::shared_ptr<CanAdapter> makeAdapter(const std::string& channel, bool server, int pollMs)
{
    auto adapter = CanAdapterFactory::getInstance(CanAdapter::IpcCan, channel);
    EXPECT_EQ(adapter->getName(), channel);
    if (server)
    {
        EXPECT_TRUE(adapter->setParameter("is_server", ""));
    }
    EXPECT_TRUE(adapter->setParameter("poll_period_ms", std::to_string(pollMs)));
    return adapter;
}

boost::shared_ptr<CanAdapter> openOnBus(const std::string& channel, bool server, int pollMs)
{
    auto adapter = makeAdapter(channel, server, pollMs);
    EXPECT_TRUE(adapter->open()) << errorText(*adapter);
    EXPECT_TRUE(adapter->goBusOn());
    if (server)
    {
        EXPECT_TRUE(heartBeatRuns(channel));
    }
    return adapter;
}

bool heartBeatRuns(const std::string& channel)
{
    // Opening throws when the segment does not exist, which counts as a counter that does not run.
    try
    {
        bip::managed_shared_memory segment(bip::open_only, SharedSegment::objectName(channel).c_str());
        auto* counter = segment.find<Shared::Counter>("HeartBeat").first;
        if (!counter)
            return false;
        // Negative means no usable reading yet. For the readings -1, -1, 0, 0, 1 the start value
        // becomes 0 at the third, and the fifth gives true.
        std::int32_t first = -1;
        return eventually([&] {
            const auto now = counter->load();
            if (first < 0)
                first = now;
            return now >= 0 && now != first;
        });
    }
    catch (const std::exception&)
    {
        return false;
    }
}

std::string errorText(CanAdapter& adapter)
{
    std::string text;
    int output = -1;
    adapter.getErrorDescription(adapter.getErrorCode(), text, &output);
    EXPECT_EQ(output, 0);
    return text;
}

Frame frame(unsigned int id, bool extended, unsigned int length)
{
    auto made = CanMessage::getSharedInstance(id, length, extended);
    // The loop runs to the caller's length, so that may be 64 at most. The largest value is then
    // 63 + 64 = 127.
    for (unsigned int i = 0; i < length; ++i)
        made->mData[i] = static_cast<unsigned char>(i + length);
    return made;
}

std::vector<unsigned char> bytes(const CanMessage& frame)
{
    return std::vector<unsigned char>(frame.mData, frame.mData + frame.mLength);
}

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TestSegment::TestSegment(const std::string& channel, const Layout& layout)
    : mMemory(bip::create_only, SharedSegment::objectName(channel).c_str(), Shared::kSegmentSize, nullptr,
              bip::permissions(0600))
{
    if (layout.missing != "Version")
        mMemory.construct<std::uint16_t>("Version")(layout.version);
    // Nothing advances this counter. At 0 it is not negative, so a client takes the server for
    // present until its keep-alive timeout runs out.
    if (layout.missing != "HeartBeat")
        counter = mMemory.construct<Shared::Counter>("HeartBeat")(0);
    for (const char* name : {"ClientReadData", "ServerReadData"})
    {
        if (layout.missing == name)
            continue;
        // A slot left out keeps its null pointer; for a doubled one the pointer names the first of
        // the two.
        auto* slot = mMemory.construct<Shared::Slot>(name)[layout.doubled == name ? 2 : 1]();
        (std::string(name) == "ClientReadData" ? clientRead : serverRead) = slot;
    }
}

} // namespace ipc_can_test
