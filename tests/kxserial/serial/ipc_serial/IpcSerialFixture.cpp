/*
 * Gives the tests their channels, adapters, byte patterns and direct views of the shared segment.
 * A channel owns a unique name and clears the segment behind it before and after use; adapters,
 * peer processes and views are then all given that name. A test can build the segment itself and
 * act as the server, or map the one a real server made and watch its mailboxes and counter. The
 * pointers into a segment are valid for as long as the object that mapped it lives.
 */
#include "IpcSerialFixture.h"

#include <boost/interprocess/shared_memory_object.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace bip = boost::interprocess;

namespace ipc_serial_test {

// The name joins process id, a running number and up to 24 characters of the test's name, so
// parallel processes and repeated channels in one test stay apart. Outside a test the last part is
// "x". A segment left under the same name by an earlier process is removed first, as creating it
// would fail otherwise.
Channel::Channel()
{
    static std::atomic<int> next{0};
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    mName = "tvx_ipc_" + std::to_string(::getpid()) + "_" + std::to_string(next++) + "_" +
            (test ? std::string(test->name()).substr(0, 24) : std::string("x"));
    bip::shared_memory_object::remove(Shared::objectName(mName).c_str());
}

// Removes the name even if a killed server left it behind; mappings that are still open stay
// usable.
Channel::~Channel()
{
    bip::shared_memory_object::remove(Shared::objectName(mName).c_str());
}

// Looks for the file without mapping the segment, so the check does not disturb it.
bool Channel::exists() const
{
    struct stat info{};
    return ::stat(shmPath().c_str(), &info) == 0;
}

boost::shared_ptr<SerialAdapter> makeAdapter(const std::string& channel, bool server, int pollMs)
{
    auto adapter = SerialAdapterFactory::getInstance(SerialAdapter::IpcSerial, channel);
    if (server)
    {
        EXPECT_TRUE(adapter->setParameter("is_server", "1"));
    }
    EXPECT_TRUE(adapter->setParameter("poll_period_ms", std::to_string(pollMs)));
    return adapter;
}

// The extra value starts at -1 so that the check for 0 proves the adapter wrote it.
std::string errorText(SerialAdapter& adapter)
{
    std::string text;
    int extra = -1;
    adapter.getErrorDescription(0, text, &extra);
    EXPECT_EQ(extra, 0);
    return text;
}

// Values step by 7 and repeat every 251 bytes; seed 3 gives 93, 100, 107. As 512 is no multiple of
// 251, neighbouring blocks differ, and a lost, doubled or swapped block shows up.
std::vector<char> pattern(std::size_t count, int seed)
{
    std::vector<char> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed) * 31) % 251);
    return bytes;
}

// Asks for just the bytes still lacking, in waits of at most 200 ms. On a disconnect or at the
// deadline it returns what it has, so callers must compare the result.
std::vector<char> receive(SerialAdapter& adapter, std::size_t count)
{
    std::vector<char> data;
    const auto end = Clock::now() + std::chrono::milliseconds(kGenerousMs);
    while (data.size() < count && Clock::now() < end)
    {
        // A fresh buffer each call, as the bridge reads: true with bytes already held is no news of the line.
        std::vector<char> piece;
        if (adapter.getReceived(piece, static_cast<unsigned short>(count - data.size()), 200) && piece.empty())
            break; // the disconnect marker
        data.insert(data.end(), piece.begin(), piece.end());
    }
    return data;
}

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// An object named as missing is not constructed and its pointer stays null, so a test that leaves
// one out must not use that pointer.
TestSegment::TestSegment(const std::string& channel, const Layout& layout)
    : mMemory(bip::create_only, Shared::objectName(channel).c_str(), Shared::kSegmentSize, nullptr,
              bip::permissions(0600))
{
    if (layout.missing != "Version")
        mMemory.construct<std::uint16_t>("Version")(layout.version);
    if (layout.missing != "HeartBeat")
        counter = mMemory.construct<Shared::Counter>("HeartBeat")(0);
    if (layout.missing != "ClientReadData")
        clientRead = mMemory.construct<Shared::Mailbox>("ClientReadData")();
    if (layout.missing != "ServerReadData")
        serverRead = mMemory.construct<Shared::Mailbox>("ServerReadData")();
}

// Counts as a server does and wraps from 65535 to 0. Load and store are separate steps, so one
// thread at a time may call it, and the counter must exist.
void TestSegment::bumpCounter()
{
    counter->store((counter->load() + 1) % 65536);
}

// Throws if the segment does not exist, so a server has to be open first. An object that is not
// found leaves a null pointer.
SegmentView::SegmentView(const std::string& channel)
    : mMemory(bip::open_only, Shared::objectName(channel).c_str())
{
    counter = mMemory.find<Shared::Counter>("HeartBeat").first;
    clientRead = mMemory.find<Shared::Mailbox>("ClientReadData").first;
    serverRead = mMemory.find<Shared::Mailbox>("ServerReadData").first;
}

} // namespace ipc_serial_test
