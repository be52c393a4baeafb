#pragma once

#include "XblEmuC29TestSupport.h"

#include "comm/adapters/SerialAdapterFactory.h"
#include "comm/serial_bridge/SerialBridge.h"
#include "loaders/loader/LoaderWiring.h"
#include "support/MailboxKernel.h"

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace emuc29test {

constexpr std::uint32_t kMailbox = 0x20000000;
constexpr std::uint32_t kReceiveBlock = 0x20000800;
constexpr std::uint32_t kProgramBuffer = 0x20001000;
constexpr auto kGenerous = std::chrono::seconds(30);

// One job's loader on its own loader thread, on the engine's stack for it (pass-through layer, RA frames,
// the emulator serial plug-in), with `Kernel` behind the mailbox as the engine's emulator.
template <class Kernel>
class BasicMailboxJob
{
public:
    using Protocol = emu_test::MailboxKernel::Protocol;

    BasicMailboxJob(Protocol protocol, const std::string& members, Regions regions = Regions::None,
                    const std::string& globalMembers = "")
        : mKernel(protocol == Protocol::Continuous ? new Kernel(protocol, kMailbox, 256)
                                                   : new Kernel(protocol, kMailbox, kReceiveBlock)),
          mHandle(mKernel)
    {
        mKernel->addBuffer(kProgramBuffer, 64);
        // Long enough that a poll meanwhile would overlap.
        mKernel->setCallDuration(std::chrono::milliseconds(20));
        const bool continuous = protocol == Protocol::Continuous;
        const std::string buffer = continuous ? "[536870912,256]" : "[536870912,536872960]";
        c29test::configure(mLoader, regions,
                           R"("emubuf":)" + buffer + (continuous ? R"(,"emuprotocol":"continuous")" : "") +
                               (members.empty() ? "" : "," + members),
                           globalMembers);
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

    ~BasicMailboxJob()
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

    // Starts the run (with `afterSetUp` in place of the ping when given) on the loader thread.
    void start(std::function<void()> afterSetUp = {})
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
    }

    // Waits for the final report; false when none came within `limit`.
    bool waitForEnd(std::chrono::steady_clock::duration limit = kGenerous)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, limit, [this] {
            for (const auto& report : mReports)
                if (report.state != Loader::Running)
                    return true;
            return false;
        });
    }

    // Waits until the loader thread ran out of work; false when it did not within `limit`.
    bool waitForIdle(std::chrono::steady_clock::duration limit = kGenerous)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!mIoDone && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return mIoDone;
    }

    // Starts the run and waits for its final report.
    void run(std::function<void()> afterSetUp = {})
    {
        start(std::move(afterSetUp));
        EXPECT_TRUE(waitForEnd()) << "no final report";
    }

    std::vector<xbltest::Report> reports()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReports;
    }

    XblEmuC29Loader& loader() { return mLoader; }
    Kernel& kernel() { return *mKernel; }

private:
    Kernel* mKernel;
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

using MailboxJob = BasicMailboxJob<emu_test::MailboxKernel>;

} // namespace emuc29test
