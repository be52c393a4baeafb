/*
 * Builds what the emulator serial tests share: one FakeProbe behind a shared handle, adapters made
 * through the factory and pointed at that handle, and helpers that wait for asynchronous results.
 * The open helpers allow the mailbox words on the probe first, then pick the protocol and open the
 * adapter, which stays passive until a test sets the mode. Received bytes come back through the
 * adapter, while written words are read from the probe's log.
 */
#include "EmuSerialFixture.h"

#include <thread>

namespace emu_serial_test {

// mHandle owns the probe and mProbe is only a typed view of it, so mHandle has to be initialized
// first.
EmuSerialTest::EmuSerialTest() : mHandle(new FakeProbe), mProbe(static_cast<FakeProbe*>(mHandle.get())) {}

void EmuSerialTest::TearDown()
{
    EXPECT_EQ(mProbe->violations(), 0) << "the adapter touched target memory outside the mailbox";
}

std::string EmuSerialTest::config(const std::string& extra) const
{
    // The channel carries the address of mHandle itself, so the fixture must outlive the adapter's
    // open. `extra` has to bring its own leading comma.
    return R"({"adapter":")" + formatEmuAdapterHandle(&mHandle) + "\"" + extra + "}";
}

boost::shared_ptr<SerialAdapter> EmuSerialTest::makeAdapter(const std::string& channel)
{
    auto adapter = SerialAdapterFactory::getInstance(SerialAdapter::EmuSerial, channel);
    EXPECT_TRUE(adapter);
    return adapter;
}

boost::shared_ptr<SerialAdapter> EmuSerialTest::openContinuous(std::uint32_t length)
{
    // Allowing also zeroes the words, so tests poke the mailbox only after this helper.
    mProbe->allow(kMailbox, length);
    auto adapter = makeAdapter(config(",\"buffer\":[" + std::to_string(kMailbox) + "," + std::to_string(length) + "]"));
    EXPECT_TRUE(adapter->setParameter("protocol", "continuous"));
    EXPECT_TRUE(adapter->open());
    return adapter;
}

boost::shared_ptr<SerialAdapter> EmuSerialTest::openStepped(std::uint32_t sendBlock, std::uint32_t receiveBlock)
{
    mProbe->allow(sendBlock, 48);
    mProbe->allow(receiveBlock, 48);
    auto adapter = makeAdapter(config());
    EXPECT_TRUE(adapter->setParameter("protocol", "stepped"));
    EXPECT_TRUE(adapter->setParameter("buffer", "[" + std::to_string(sendBlock) + ", " + std::to_string(receiveBlock) + "]"));
    EXPECT_TRUE(adapter->open());
    return adapter;
}

std::vector<char> EmuSerialTest::receive(SerialAdapter& adapter, std::size_t count)
{
    std::vector<char> data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
    while (data.size() < count && std::chrono::steady_clock::now() < deadline)
        adapter.getReceived(data, static_cast<unsigned short>(count - data.size()), 100);
    return data;
}

std::string EmuSerialTest::errorText(SerialAdapter& adapter)
{
    std::string text;
    // Starts at -1 so that the check below proves the call stored a zero.
    int extra = -1;
    adapter.getErrorDescription(0, text, &extra);
    EXPECT_EQ(extra, 0);
    return text;
}

bool EmuSerialTest::waitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<FakeProbe::Access> EmuSerialTest::writes()
{
    std::vector<FakeProbe::Access> result;
    // log() returns a copy, so moving its entries out leaves the probe's own log intact.
    for (auto& access : mProbe->log())
    {
        if (access.kind == FakeProbe::Kind::Write)
            result.push_back(std::move(access));
    }
    return result;
}

std::vector<char> bytes(const std::string& text)
{
    return std::vector<char>(text.begin(), text.end());
}

} // namespace emu_serial_test
