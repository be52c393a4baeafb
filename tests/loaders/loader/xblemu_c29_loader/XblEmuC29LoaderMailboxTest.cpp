// The loader on the engine's stack for it (pass-through layer, RA frames, the emulator serial plug-in)
// against a flasher kernel behind the mailbox in the probe's RAM.
#include "XblEmuC29TestSupport.h"

#include "comm/adapters/SerialAdapterFactory.h"
#include "comm/serial_bridge/SerialBridge.h"
#include "loaders/loader/LoaderWiring.h"
#include "support/MailboxKernel.h"

#include <gmock/gmock.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace emuc29_mailbox_test {

using namespace emuc29test;
using emu_test::FakeProbe;
using emu_test::MailboxKernel;
using testing::ElementsAre;

constexpr std::uint32_t kMailbox = 0x20000000;
constexpr std::uint32_t kReceiveBlock = 0x20000800;
constexpr std::uint32_t kProgramBuffer = 0x20001000;
constexpr auto kGenerous = std::chrono::seconds(30);

// One job's loader on its own loader thread, with the kernel as the engine's emulator.
class MailboxJob
{
public:
    MailboxJob(MailboxKernel::Protocol protocol, const std::string& members)
        : mKernel(protocol == MailboxKernel::Protocol::Continuous ? new MailboxKernel(protocol, kMailbox, 256)
                                                                  : new MailboxKernel(protocol, kMailbox, kReceiveBlock)),
          mHandle(mKernel)
    {
        mKernel->addBuffer(kProgramBuffer, 64);
        // Long enough that a poll meanwhile would overlap.
        mKernel->setCallDuration(std::chrono::milliseconds(20));
        const bool continuous = protocol == MailboxKernel::Protocol::Continuous;
        const std::string buffer = continuous ? "[536870912,256]" : "[536870912,536872960]";
        c29test::configure(mLoader, Regions::None,
                           R"("emubuf":)" + buffer + (continuous ? R"(,"emuprotocol":"continuous")" : "") +
                               (members.empty() ? "" : "," + members));
        EXPECT_TRUE(mLoader.setParameter("emu_adapter_ptr", formatEmuAdapterHandle(&mHandle)));
        Access::setProgramBuffer(mLoader, kProgramBuffer);

        mPort = SerialAdapterFactory::getInstance(SerialAdapter::EmuSerial,
                                                  R"({"adapter":")" + formatEmuAdapterHandle(&mHandle) + R"("})");
        EXPECT_TRUE(mPort && mPort->open());
        auto bridge = boost::make_shared<SerialBridge>(mIo);
        bridge->setAdapter(mPort);
        std::string error;
        std::unique_ptr<NetAdapter> stack = makeSerialStack(bridge, "RaPacket", "NoNet", error);
        EXPECT_TRUE(stack) << error;
        mLoader.setAdapter(stack);
    }

    ~MailboxJob()
    {
        // The cancel lets the loader thread run out of work; a stack that still held it would show here.
        mLoader.cancel();
        const auto deadline = std::chrono::steady_clock::now() + kGenerous;
        while (mThread.joinable() && !mIoDone && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(!mThread.joinable() || mIoDone) << "the loader thread did not run out of work";
        mIo.stop();
        if (mThread.joinable())
            mThread.join();
        if (mPort)
            mPort->close();
        EXPECT_EQ(mKernel->overlaps(), 0) << "two probe calls overlapped";
        EXPECT_EQ(mKernel->violations(), 0) << "a probe call reached outside the mailbox and the buffers";
    }

    // Starts the run (with `afterSetUp` in place of the ping when given) and waits for its final report.
    void run(std::function<void()> afterSetUp = {})
    {
        auto callback = [this](Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event) {
            std::lock_guard<std::mutex> lock(mMutex);
            mReports.push_back({int(state), progress, event->type, event->data});
            mChanged.notify_all();
        };
        if (afterSetUp)
            Access::startWith(mLoader, callback, std::move(afterSetUp));
        else
            mLoader.start(callback);
        mThread = std::thread([this] {
            mIo.run();
            mIoDone = true;
        });
        std::unique_lock<std::mutex> lock(mMutex);
        EXPECT_TRUE(mChanged.wait_for(lock, kGenerous, [this] {
            for (const auto& report : mReports)
                if (report.state != Loader::Running)
                    return true;
            return false;
        })) << "no final report";
    }

    std::vector<xbltest::Report> reports()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReports;
    }

    XblEmuC29Loader& loader() { return mLoader; }
    MailboxKernel& kernel() { return *mKernel; }

private:
    MailboxKernel* mKernel;
    EmuAdapterHandle mHandle;
    boost::asio::io_context mIo;
    boost::shared_ptr<SerialAdapter> mPort;
    XblEmuC29Loader mLoader;
    std::thread mThread;
    std::atomic<bool> mIoDone{false};
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<xbltest::Report> mReports;
};

class XblEmuC29LoaderMailbox : public testing::TestWithParam<MailboxKernel::Protocol>
{
};

TEST_P(XblEmuC29LoaderMailbox, SetUpAndPingThroughTheMailbox)
{
    MailboxJob job(GetParam(), "");
    job.run();
    EXPECT_THAT(job.reports(), ElementsAre(expected(1, 0, LoaderEvent::makeConnectionEstablished()),
                                           expected(3, 0, LoaderEvent::makeErrorOccurred(kNotBuilt))));
    EXPECT_THAT(job.kernel().commands(), ElementsAre(Words{0x3E}));
}

TEST_P(XblEmuC29LoaderMailbox, NegativeAcknowledgeThroughTheMailbox)
{
    MailboxJob job(GetParam(), "");
    job.kernel().setScript([](const Words&) { return std::vector<Words>{{0x3E}, {0x7F, 0x3E, 0x01}}; });
    job.run();
    EXPECT_THAT(job.reports(), ElementsAre(expected(3, 0, LoaderEvent::makeNegativeAcknowledge(0x3E, 0x01))));
}

// Passive, the block in one probe write, active; then a command goes through the mailbox again.
TEST_P(XblEmuC29LoaderMailbox, KeyBlockStraightIntoTheProgramBuffer)
{
    MailboxJob job(GetParam(), R"("mode":"kp","hsm_rt_buf_align":4)");
    std::vector<std::uint16_t> result;
    XblEmuC29Loader& loader = job.loader();
    job.run([&] {
        Access::writeBlock(loader, {0x10, 0x20, 0x30, 0x40, 0x50}, [&](std::uint16_t units, std::uint16_t crc) {
            result = {units, crc};
            Access::sendCommand(loader, {0x3E}, 5000, [&](const Words&) { Access::finish(loader); });
        });
    });
    EXPECT_THAT(job.reports(), ElementsAre(expected(0, 0, LoaderEvent::makeNoEvent())));
    const std::vector<std::uint16_t> written{0x10, 0x20, 0x30, 0x40, 0x50, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(job.kernel().peek(kProgramBuffer, 8), written);
    int bufferWrites = 0;
    for (const auto& access : job.kernel().log())
        if (access.kind == FakeProbe::Kind::Write && access.address == kProgramBuffer)
        {
            ++bufferWrites;
            EXPECT_EQ(access.words, written);
        }
    EXPECT_EQ(bufferWrites, 1);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0], 8u);
    EXPECT_THAT(job.kernel().commands(), ElementsAre(Words{0x3E}));
}

INSTANTIATE_TEST_SUITE_P(Protocols, XblEmuC29LoaderMailbox,
                         testing::Values(MailboxKernel::Protocol::Continuous, MailboxKernel::Protocol::Stepped));

} // namespace emuc29_mailbox_test
