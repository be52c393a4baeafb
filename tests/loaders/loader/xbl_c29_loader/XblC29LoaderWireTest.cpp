// Whole XBL-C29 stages through the LoaderEngine: the real plug-in over RA frames on a loopback TCP stream,
// against a fake flasher kernel that speaks through the same network layer, RA packet adapter and socket
// serial adapter on the far end. Cancellation from the engine
// thread while the loader's handlers run is checked under ThreadSanitizer (scripts/tsan-tests.txt).
#include "XblC29KernelPeer.h"
#include "comm/net/NoNetAdapter.h"
#include "comm/ra_packet/RaPacketAdapter.h"
#include "comm/serial_bridge/SerialBridge.h"
#include "kxserial/serial/socket_serial/SocketSerialAdapter.h"
#include "loaders/loader/EngineRecorder.h"
#include "loaders/loader/JobImages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

using namespace c29test;

namespace {

// Two loopback TCP connections joined byte for byte, so that both ends of the link are the system's own
// socket serial adapters.
class Relay
{
public:
    Relay()
    {
        mListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(mListen, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(mListen, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
        mThread = std::thread([this] { relay(); });
    }

    ~Relay()
    {
        mStop = true;
        mThread.join();
        ::close(mListen);
    }

    unsigned short port() const { return mPort; }

private:
    void relay()
    {
        int ends[2] = {-1, -1};
        for (int i = 0; i < 2 && !mStop;)
        {
            pollfd ready{mListen, POLLIN, 0};
            if (::poll(&ready, 1, 50) > 0)
                ends[i++] = ::accept(mListen, nullptr, nullptr);
        }
        while (!mStop && ends[1] >= 0)
        {
            pollfd ready[2] = {{ends[0], POLLIN, 0}, {ends[1], POLLIN, 0}};
            if (::poll(ready, 2, 50) <= 0)
                continue;
            bool closed = false;
            for (int i = 0; i < 2; ++i)
            {
                if (!(ready[i].revents & (POLLIN | POLLHUP)))
                    continue;
                char buffer[4096];
                const ssize_t got = ::read(ends[i], buffer, sizeof buffer);
                if (got <= 0)
                {
                    closed = true;
                    break;
                }
                for (ssize_t done = 0; done < got;)
                {
                    const ssize_t wrote = ::write(ends[1 - i], buffer + done, static_cast<std::size_t>(got - done));
                    if (wrote <= 0)
                        break;
                    done += wrote;
                }
            }
            if (closed)
                break;
        }
        for (const int end : ends)
            if (end >= 0)
                ::close(end);
    }

    int mListen = -1;
    unsigned short mPort = 0;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// The fake flasher kernel: its own socket serial adapter, serial bridge, RA packet adapter and pass-through
// network layer on an event loop of its own, answering every request as C29KernelData does.
class FakeKernel
{
public:
    FakeKernel() : mWork(boost::asio::make_work_guard(mIo))
    {
        auto port = boost::make_shared<SocketSerialAdapter>("127.0.0.1:" + std::to_string(mRelay.port()));
        EXPECT_TRUE(port->open());
        auto bridge = boost::make_shared<SerialBridge>(mIo);
        bridge->setAdapter(port);
        mNet = std::make_unique<NoNetAdapter>(boost::make_shared<RaPacketAdapter>(bridge));
        boost::asio::post(mIo, [this] { wait(); });
        mThread = std::thread([this] { mIo.run(); });
    }

    ~FakeKernel()
    {
        boost::asio::post(mIo, [this] { mNet->cancel(); });
        mWork.reset();
        mThread.join();
        mNet.reset();
    }

    // The port the engine connects to.
    unsigned short port() const { return mRelay.port(); }

    // Answers nothing from now on.
    void silence() { mSilent = true; }

    std::vector<std::uint16_t> codes() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCodes;
    }

    // Waits (generously) until `count` requests have come.
    bool awaitRequests(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(60), [&] { return mCodes.size() >= count; });
    }

    // Waits (generously) until a request with the command `code` has come.
    bool awaitCode(std::uint16_t code)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return std::find(mCodes.begin(), mCodes.end(), code) != mCodes.end(); });
    }

    C29KernelData data;

private:
    void wait()
    {
        mNet->asyncGetIndication(0, [this](const boost::system::error_code& code, boost::shared_ptr<NetDataUnit> unit) {
            if (code == boost::asio::error::operation_aborted || mNet->isCanceled())
                return;
            if (!code && unit)
                answer(*unit);
            wait();
        });
    }

    void answer(const NetDataUnit& unit)
    {
        const Sent request{PacketDataUnit::Request, unit.mSA, unit.mData};
        {
            std::lock_guard<std::mutex> lock(mMutex);
            const Words words = request.words();
            mCodes.push_back(words.empty() ? 0xFFFF : words[0]);
        }
        mChanged.notify_all();
        if (mSilent)
            return;
        for (const auto& reply : data.defaultAnswer(request).replies)
        {
            auto out = NetDataUnit::getSharedInstance(NetDataUnit::Request, 0, 1);
            out->setData(reply);
            mOutbox.push_back(out);
        }
        if (!mSending)
            sendNext();
    }

    // One reply under way at a time: the network layer refuses a second put for the same addresses until
    // the first one's confirmation has run, which on a loaded machine may come after the loader's next
    // request.
    void sendNext()
    {
        mSending = !mOutbox.empty();
        if (!mSending)
            return;
        const auto out = mOutbox.front();
        mOutbox.pop_front();
        mNet->asyncPutRequest(out,
                              [this](const boost::system::error_code&, boost::shared_ptr<NetDataUnit>) { sendNext(); });
    }

    Relay mRelay;
    boost::asio::io_context mIo;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mWork;
    std::unique_ptr<NetAdapter> mNet;
    // The replies not yet put, and whether one is under way; both belong to the event loop's thread.
    std::deque<boost::shared_ptr<NetDataUnit>> mOutbox;
    bool mSending = false;
    std::thread mThread;
    std::atomic<bool> mSilent{false};
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::uint16_t> mCodes;
};

boost::shared_ptr<ProgData> c29Job()
{
    return jobImage({{chipParameter(Regions::None), globalNote(R"("com_if":"serial")"),
                      loaderNote(R"("id":"XblC29Loader","settings":{"baudrate":[115200]})")}});
}

std::string portOf(const FakeKernel& kernel)
{
    return "socket:127.0.0.1:" + std::to_string(kernel.port());
}

std::string reportTexts(const std::vector<EngineRecorder::Report>& reports)
{
    std::string text;
    for (const auto& report : reports)
        text += std::to_string(report.state) + " " + report.event + "\n";
    return text;
}

std::string codeTexts(const std::vector<std::uint16_t>& codes)
{
    std::string text = "requests:";
    for (const auto code : codes)
        text += " " + std::to_string(code);
    return text;
}

int finalReports(const std::vector<EngineRecorder::Report>& reports)
{
    int count = 0;
    for (const auto& report : reports)
        count += report.state != Loader::Running;
    return count;
}

TEST(XblC29LoaderWire, AppStageCompletesOverRaFrames)
{
    FakeKernel kernel;
    LoaderEngine engine;
    ASSERT_TRUE(engine.prepareJob(c29Job(), portOf(kernel), 0, "{}")) << engine.errorText;
    EngineRecorder recorder;
    engine.run(recorder.callback());
    ASSERT_TRUE(recorder.waitFor(0, Loader::Completed)) << reportTexts(recorder.reports()) << codeTexts(kernel.codes());
    engine.join();

    const auto reports = recorder.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().state, Loader::Completed);
    EXPECT_EQ(reports.back().progress, 1.0);
    EXPECT_EQ(finalReports(reports), 1);
    // The stage image holds three bytes at 0x1000: one block; the final stage ends with the reset. The pings
    // go out every 250 ms until one is answered, so a loaded machine may see more than one.
    EXPECT_TRUE(kernel.awaitCode(0x11));
    const auto codes = kernel.codes();
    const auto afterPings = std::find_if(codes.begin(), codes.end(), [](std::uint16_t code) { return code != 0x3E; });
    EXPECT_NE(afterPings, codes.begin());
    EXPECT_EQ(std::vector<std::uint16_t>(afterPings, codes.end()),
              (std::vector<std::uint16_t>{0x26, 0x04, 0x3D, 0x3D, 0x20, 0x23, 0x3D, 0x11}));
}

TEST(XblC29LoaderWire, CancelFromTheEngineWhileAnExchangeWaits)
{
    FakeKernel kernel;
    kernel.silence();
    LoaderEngine engine;
    ASSERT_TRUE(engine.prepareJob(c29Job(), portOf(kernel), 0, "{}")) << engine.errorText;
    EngineRecorder recorder;
    engine.run(recorder.callback());
    // The pings go unanswered for ten seconds; the cancel comes after the second.
    ASSERT_TRUE(kernel.awaitRequests(2));
    engine.cancel();
    engine.join();
    EXPECT_EQ(finalReports(recorder.reports()), 0);
}

TEST(XblC29LoaderWire, CancelFromTheEngineEndsTheActivationRun)
{
    FakeKernel kernel;
    LoaderEngine engine;
    ASSERT_TRUE(engine.prepareJob(c29Job(), portOf(kernel), 1, "{}")) << engine.errorText;
    EngineRecorder recorder;
    engine.run(recorder.callback());
    ASSERT_TRUE(kernel.awaitRequests(3));
    engine.cancel();
    engine.join();
    const auto reports = recorder.reports();
    EXPECT_EQ(finalReports(reports), 0);
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(reports.front().event.find("Please reset target"), std::string::npos) << reports.front().event;
    for (const auto code : kernel.codes())
        EXPECT_EQ(code, 0x3E);
}

} // namespace
