// Whole XBL-C29 stages through the LoaderEngine: the real plug-in over RA frames on a loopback TCP stream,
// against a fake flasher kernel that decodes each frame and answers it. Cancellation from the engine
// thread while the loader's handlers run is checked under ThreadSanitizer (scripts/tsan-tests.txt).
#include "XblC29KernelPeer.h"
#include "comm/ra_packet/RaPacketCodec.h"
#include "loaders/loader/EngineRecorder.h"
#include "loaders/loader/JobImages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

using namespace c29test;

namespace {

// The kernel's end of the stream: one connection, served on a thread of its own.
class FakeKernel
{
public:
    FakeKernel()
    {
        mListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        EXPECT_EQ(::bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(mListen, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(mListen, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
        mThread = std::thread([this] { serve(); });
    }

    ~FakeKernel()
    {
        mStop = true;
        mThread.join();
        ::close(mListen);
    }

    unsigned short port() const { return mPort; }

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

    C29KernelData data;

private:
    void serve()
    {
        int connection = -1;
        while (!mStop && connection < 0)
        {
            pollfd ready{mListen, POLLIN, 0};
            if (::poll(&ready, 1, 50) > 0)
                connection = ::accept(mListen, nullptr, nullptr);
        }
        auto decoder = std::make_unique<RaPacketCodec>(false, RaPacketCodec::LogFunction());
        while (!mStop && connection >= 0)
        {
            pollfd ready{connection, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            unsigned char buffer[4096];
            const ssize_t got = ::read(connection, buffer, sizeof buffer);
            if (got <= 0)
                break;
            for (ssize_t i = 0; i < got; ++i)
            {
                boost::shared_ptr<PacketDataUnit> unit;
                unsigned short rawRemaining = 0;
                int errors = 0;
                if (!decoder->decode(buffer[i], unit, rawRemaining, errors))
                    continue;
                decoder = std::make_unique<RaPacketCodec>(false, RaPacketCodec::LogFunction());
                answer(connection, Sent{PacketDataUnit::Request, unit->mTA, unit->mData});
            }
        }
        if (connection >= 0)
            ::close(connection);
    }

    void answer(int connection, const Sent& request)
    {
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
            std::vector<char> frame;
            EXPECT_TRUE(RaPacketCodec::encode(PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, reply, 0,
                                                                                request.ta),
                                              0, frame));
            EXPECT_EQ(::write(connection, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        }
    }

    int mListen = -1;
    unsigned short mPort = 0;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mSilent{false};
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::uint16_t> mCodes;
    std::thread mThread;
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
    ASSERT_TRUE(recorder.waitFor(0, Loader::Completed));
    engine.join();

    const auto reports = recorder.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().state, Loader::Completed);
    EXPECT_EQ(reports.back().progress, 1.0);
    EXPECT_EQ(finalReports(reports), 1);
    // The stage image holds three bytes at 0x1000: one block; the final stage ends with the reset.
    EXPECT_TRUE(kernel.awaitRequests(9));
    EXPECT_EQ(kernel.codes(),
              (std::vector<std::uint16_t>{0x3E, 0x26, 0x04, 0x3D, 0x3D, 0x20, 0x23, 0x3D, 0x11}));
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
