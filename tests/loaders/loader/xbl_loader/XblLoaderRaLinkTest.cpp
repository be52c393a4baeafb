// Whole stages over RA frames: loader, pass-through network layer, RA packet adapter, serial bridge and a
// port whose far end decodes each frame and answers as the XBL kernel: a scripted port, and a
// pseudo-terminal pair with the kernel on a thread of its own.
#include "loaders/loader/xbl_loader/XblLoaderFixture.h"

#include "comm/ra_packet/RaPacketAdapter.h"
#include "comm/ra_packet/RaPacketCodec.h"
#include "comm/serial_bridge/SerialBridge.h"
#include "comm/serial_bridge/support/PtySerialPort.h"
#include "comm/serial_bridge/support/ScriptedSerialPort.h"

#include <boost/asio/post.hpp>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

using namespace xbltest;

namespace {

// Decodes the frames the host writes and answers each request as the kernel would.
class KernelDevice
{
public:
    struct Reply
    {
        std::vector<char> frame;
        std::chrono::milliseconds delay{0};
    };

    // The reply frames to the requests completed by `bytes`.
    std::vector<Reply> received(const std::vector<char>& bytes)
    {
        std::vector<Reply> frames;
        std::lock_guard<std::mutex> lock(mMutex);
        for (const char byte : bytes)
        {
            boost::shared_ptr<PacketDataUnit> unit;
            unsigned short rawRemaining = 0;
            int errors = 0;
            if (!mDecoder->decode(static_cast<unsigned char>(byte), unit, rawRemaining, errors))
                continue;
            mDecoder = newDecoder();
            const Sent request{PacketDataUnit::Request, 1, unit->mData};
            mRequests.push_back(request);
            if (silent || (unansweredPings > 0 && request.words().at(0) == 0x3E && unansweredPings-- > 0))
                continue;
            const bool firstPing = request.words().at(0) == 0x3E && mRequests.size() == 1;
            for (const auto& reply : kernel.defaultAnswer(request).replies)
            {
                std::vector<char> frame;
                EXPECT_TRUE(RaPacketCodec::encode(
                    PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, reply, 1, 0), 0, frame));
                frames.push_back({frame, firstPing ? firstPingDelay : std::chrono::milliseconds(0)});
            }
        }
        return frames;
    }

    std::vector<std::uint16_t> codes() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::uint16_t> out;
        for (const auto& request : mRequests)
            out.push_back(request.words().at(0));
        return out;
    }

    KernelData kernel;
    std::atomic<bool> silent{false};
    // The first pings go unanswered, as by a kernel that is not yet listening.
    int unansweredPings = 0;
    // The answer to the first ping comes this much later, as on a loaded machine.
    std::chrono::milliseconds firstPingDelay{0};

private:
    static std::unique_ptr<RaPacketCodec> newDecoder()
    {
        return std::make_unique<RaPacketCodec>(false, RaPacketCodec::LogFunction());
    }

    mutable std::mutex mMutex;
    std::unique_ptr<RaPacketCodec> mDecoder = newDecoder();
    std::vector<Sent> mRequests;
};

// The host side: an owner io_context on its own thread, as the engine's loader thread, and the loader on
// an RA stack over `port`.
class RaStage
{
public:
    explicit RaStage(boost::shared_ptr<SerialAdapter> port)
        : mWork(boost::asio::make_work_guard(mOwner)), mThread([this] { mOwner.run(); }),
          mBridge(boost::make_shared<SerialBridge>(mOwner))
    {
        std::promise<void> attached;
        boost::asio::post(mOwner, [&] { mBridge->setAdapter(std::move(port)), attached.set_value(); });
        attached.get_future().wait();
        loader = std::make_unique<XblLoader>();
    }

    // The loader's timer and adapter belong to the owner io_context: they go before it.
    ~RaStage()
    {
        loader->cancel();
        mWork.reset();
        mThread.join();
        loader.reset();
    }

    void start()
    {
        std::unique_ptr<NetAdapter> net = std::make_unique<NoNetAdapter>(boost::make_shared<RaPacketAdapter>(mBridge));
        loader->setAdapter(net);
        loader->start([this](Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event) {
            std::lock_guard<std::mutex> lock(mMutex);
            mReports.push_back({int(state), progress, event->type, event->data});
            if (state != Loader::Running)
                mFinished.set_value();
        });
    }

    bool awaitFinalReport() { return mFinishedFuture.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }

    // Cancels from this thread and lets the owner run dry.
    void cancelAndJoin()
    {
        loader->cancel();
        mWork.reset();
        mThread.join();
        mThread = std::thread([] {});
    }

    std::vector<Report> reports()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReports;
    }

    std::unique_ptr<XblLoader> loader;

private:
    boost::asio::io_context mOwner;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mWork;
    std::thread mThread;
    boost::shared_ptr<SerialBridge> mBridge;
    std::mutex mMutex;
    std::vector<Report> mReports;
    std::promise<void> mFinished;
    std::future<void> mFinishedFuture = mFinished.get_future();
};

// The kernel's side of a pty pair, on a thread of its own.
class PtyKernel
{
public:
    PtyKernel(KernelDevice& device, int fd) : mThread([this, &device, fd] { serve(device, fd); }) {}
    ~PtyKernel()
    {
        mStop = true;
        mThread.join();
    }

private:
    void serve(KernelDevice& device, int fd)
    {
        // Delayed answers, in the order they are due.
        std::multimap<std::chrono::steady_clock::time_point, std::vector<char>> due;
        while (!mStop)
        {
            for (auto it = due.begin(); it != due.end() && it->first <= std::chrono::steady_clock::now();)
            {
                EXPECT_TRUE(writeAllToFd(fd, it->second.data(), it->second.size()));
                it = due.erase(it);
            }
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0 || !(entry.revents & POLLIN))
                continue;
            std::vector<char> bytes(4096);
            const ssize_t got = ::read(fd, bytes.data(), bytes.size());
            if (got <= 0)
                continue;
            bytes.resize(static_cast<std::size_t>(got));
            for (const auto& reply : device.received(bytes))
            {
                if (reply.delay.count() > 0)
                    due.emplace(std::chrono::steady_clock::now() + reply.delay, reply.frame);
                else
                    EXPECT_TRUE(writeAllToFd(fd, reply.frame.data(), reply.frame.size()));
            }
        }
    }

    std::atomic<bool> mStop{false};
    std::thread mThread;
};

const std::vector<std::uint16_t> kUnlockRun{0x3E, 0x02, 0x03, 0x04, 0x20, 0x21, 0x26, 0x23, 0x23, 0x23, 0x23, 0x11, 0x11};

// The requests with the pings before the first answered one taken as one: the loader pings again each 250 ms
// until an answer comes, and on a loaded machine an answer may well come later than that.
std::vector<std::uint16_t> withOnePing(std::vector<std::uint16_t> codes)
{
    while (codes.size() > 1 && codes[0] == 0x3E && codes[1] == 0x3E)
        codes.erase(codes.begin());
    return codes;
}

void configureUnlockRun(XblLoader& loader)
{
    configure(loader, R"("mode":"xbl","do_unlock":true,"baudrate":[115200])",
              accessJson("DefaultTargetAccess") + R"(,"sector_mask":[[false,true]])");
}

TEST(XblLoaderRaLink, WholeStageInFramesOnAScriptedPort)
{
    auto port = boost::make_shared<ScriptedSerialPort>();
    KernelDevice device;
    port->setDevice([&device, &port](const std::vector<char>& bytes) {
        for (const auto& reply : device.received(bytes))
            port->deliver(reply.frame, reply.delay);
    });
    RaStage stage(port);
    configureUnlockRun(*stage.loader);
    stage.start();
    ASSERT_TRUE(stage.awaitFinalReport());

    const auto reports = stage.reports();
    EXPECT_EQ(reports.back(), expected(0, 1.0, LoaderEvent::makeApplicationLaunched()));
    EXPECT_EQ(reports.size(), 13u);
    EXPECT_EQ(withOnePing(device.codes()), kUnlockRun);
    // The wire starts with the ping frame in RA framing, command byte first.
    const auto sends = port->sendCalls();
    ASSERT_FALSE(sends.empty());
    std::vector<char> ping;
    ASSERT_TRUE(RaPacketCodec::encode(PacketDataUnit::getSharedInstance(PacketDataUnit::Request, Bytes{0x00, 0x3E}, 1, 0),
                                      39, ping));
    EXPECT_EQ(sends[0].data, ping);
    EXPECT_EQ(ping.front(), 0x3E);
}

// The unlock stage over a pty against `device`, to its launch report; then until the kernel's thread has
// read every request of the run (the reset is reported once written, and read a little later).
void runUnlockStageOverAPty(KernelDevice& device)
{
    auto port = boost::make_shared<PtySerialPort>();
    PtyKernel kernel(device, port->farEnd());
    RaStage stage(port);
    configureUnlockRun(*stage.loader);
    stage.start();
    ASSERT_TRUE(stage.awaitFinalReport());
    EXPECT_EQ(stage.reports().back(), expected(0, 1.0, LoaderEvent::makeApplicationLaunched()));
    for (int i = 0; i < 1000 && withOnePing(device.codes()).size() < kUnlockRun.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(XblLoaderRaLink, WholeStageOverAPseudoTerminal)
{
    KernelDevice device;
    runUnlockStageOverAPty(device);
    EXPECT_EQ(withOnePing(device.codes()), kUnlockRun);
}

// The first ping is answered after the second and third went out, as on a loaded machine: the late answers
// to the pings before do not derail the stage.
TEST(XblLoaderRaLink, LateAnswersToEarlierPingsAreNoReplyToLaterRequests)
{
    KernelDevice device;
    device.firstPingDelay = std::chrono::milliseconds(600);
    runUnlockStageOverAPty(device);
    const auto codes = device.codes();
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[1], 0x3E) << "the loader pinged again before the late answer";
    EXPECT_EQ(withOnePing(codes), kUnlockRun);
}

// A kernel that answers only the third ping: the stage goes on from that answer.
TEST(XblLoaderRaLink, StageGoesOnFromTheFirstAnsweredPing)
{
    KernelDevice device;
    device.unansweredPings = 2;
    runUnlockStageOverAPty(device);
    const auto codes = device.codes();
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(std::vector<std::uint16_t>(codes.begin(), codes.begin() + 3), (std::vector<std::uint16_t>{0x3E, 0x3E, 0x3E}));
    EXPECT_EQ(withOnePing(codes), kUnlockRun);
}

TEST(XblLoaderRaLink, CancelFromAnotherThreadWhilePinging)
{
    auto port = boost::make_shared<PtySerialPort>();
    KernelDevice device;
    device.silent = true;
    PtyKernel kernel(device, port->farEnd());
    RaStage stage(port);
    configureUnlockRun(*stage.loader);
    stage.start();
    for (int i = 0; i < 3000 && device.codes().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(device.codes().size(), 2u);
    // The owner thread runs dry once the loader is cancelled: no step is left waiting.
    stage.cancelAndJoin();
    EXPECT_TRUE(stage.reports().empty());
}

} // namespace
