/*
 * Runs a list of request and reply sizes between two sides of one process and measures wall time
 * and per-thread CPU. A side's protocol state is touched only on its owner loop: it posts blocking
 * reads and writes to the bridge workers, and their completions are posted back to it. Arriving
 * bytes take a separate path, from the socket's thread into a buffer under a mutex, where a
 * waiting read picks them up. A side needs a connected socket before it starts, and its CPU
 * figures are complete only once it has been stopped.
 */
#include "LinkSkeleton.h"

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>

// Named apart from the benchmark's own helpers, with which a unity build compiles this file.
namespace
{
namespace skeleton
{

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Work = asio::executor_work_guard<asio::io_context::executor_type>;

// A bridge read waits in slices of this length, looking at its canceled flag between them.
constexpr auto kSlice = std::chrono::milliseconds(10);
constexpr auto kLimit = std::chrono::seconds(300);

long long microseconds(const timeval& time)
{
    return static_cast<long long>(time.tv_sec) * 1000000 + time.tv_usec;
}

// Sends from a worker straight to the socket, waiting for room only when the socket has none.
bool sendWhole(int fd, const std::vector<char>& data)
{
    // Empty data returns true without touching the socket.
    std::size_t sent = 0;
    while (sent < data.size())
    {
        // MSG_DONTWAIT keeps this one call from blocking whatever mode the descriptor is in, and
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        const ssize_t result = ::send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (result > 0)
        {
            sent += std::size_t(result);
            continue;
        }
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            // The result of the poll is not needed: after room, a timeout or an error alike, the
            // next send tells what the socket's state is.
            pollfd writable{fd, POLLOUT, 0};
            ::poll(&writable, 1, 10);
            continue;
        }
        return false;
    }
    return true;
}

class Side
{
public:
    Side(bool isLoader, const std::vector<SkeletonTrip>& trips) : mIsLoader(isLoader), mTrips(trips) {}
    ~Side() { stop(); }

    asio::io_context& socketLoop() { return mSocketLoop; }
    tcp::socket& socket() { return mSocket; }

    // Call once, with the socket connected. The descriptor and the first receive are set up before
    // any thread exists, so the workers read mFd without a lock. The socket loop has no work
    // guard, and without that pending receive its run would return at once.
    void start()
    {
        // A timer on the owner loop, as a loader's owner always has, so that it waits in the reactor.
        mOwnerTimer.expires_after(kLimit);
        mOwnerTimer.async_wait([](const boost::system::error_code&) {});
        mFd = mSocket.native_handle();
        receiveMore();
        mThreads.emplace_back([this] { runCounted(mOwner); });
        // Two workers, because a read holds one until its bytes arrive; with a single one, the
        // loader's write could wait behind the read of the very reply it asks for.
        mThreads.emplace_back([this] { runCounted(mBridge); });
        mThreads.emplace_back([this] { runCounted(mBridge); });
        mThreads.emplace_back([this] { runCounted(mSocketLoop); });
        asio::post(mOwner, [this] { startTrip(); });
    }

    bool waitDone(Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(mDoneMutex);
        return mDoneChanged.wait_until(lock, deadline, [this] { return mDone; }) && mSucceeded;
    }

    // Does nothing on a side that was not started or is already stopped, so the destructor may
    // follow an explicit call.
    void stop()
    {
        if (mThreads.empty())
            return;
        {
            // Set under the mutex so that a reader cannot test the flag, miss the change and then
            // sleep through the notification. Stopping a loop does not interrupt a handler already
            // running, so a waiting read has to see this flag to return.
            std::lock_guard<std::mutex> lock(mRxMutex);
            mStopping = true;
        }
        mRxChanged.notify_all();
        mOwnerWork.reset();
        mBridgeWork.reset();
        mOwner.stop();
        mBridge.stop();
        mSocketLoop.stop();
        for (std::thread& thread : mThreads)
            thread.join();
        boost::system::error_code ignored;
        // Closed only after the joins, since the workers use the raw descriptor and the I/O thread
        // the socket itself.
        mSocket.close(ignored);
        mThreads.clear();
    }

    double cpuSeconds() const { return double(mCpuMicroseconds.load()) / 1e6; }
    double systemSeconds() const { return double(mSystemMicroseconds.load()) / 1e6; }

private:
    void runCounted(asio::io_context& loop)
    {
        loop.run();
        // RUSAGE_THREAD covers just the calling thread, so each thread adds its own total as its
        // loop returns.
        rusage usage{};
        ::getrusage(RUSAGE_THREAD, &usage);
        mCpuMicroseconds += microseconds(usage.ru_utime) + microseconds(usage.ru_stime);
        mSystemMicroseconds += microseconds(usage.ru_stime);
    }

    // --- The owner loop --------------------------------------------------------------------------------
    void startTrip()
    {
        const SkeletonTrip& trip = mTrips[mTrip];
        if (mIsLoader)
        {
            // The write and the read of a trip run side by side and may complete in either order:
            // the first completion takes the count from 2 to 1, the second to 0, which moves on to
            // the next trip.
            mPending = 2;
            startWrite(trip.request);
            startRead(trip.reply);
        }
        else
            startRead(trip.request);
    }

    void readCompleted(bool ok)
    {
        if (!ok)
            return finish(false);
        if (mIsLoader)
            return stepDone();
        // The reply goes out beside the read of the next request, which may complete before the reply has.
        startWrite(mTrips[mTrip].reply);
        // Advanced only after the reply's size was taken from the current trip. After the last
        // request no read is started, and the side then waits for its replies to be written.
        if (++mTrip < mTrips.size())
            startRead(mTrips[mTrip].request);
    }

    void writeCompleted(bool ok)
    {
        if (!ok)
            return finish(false);
        if (mIsLoader)
            return stepDone();
        // The device is done when its last reply is written, not when its last request is read.
        if (++mRepliesWritten == mTrips.size())
            finish(true);
    }

    void stepDone()
    {
        if (--mPending > 0)
            return;
        if (++mTrip == mTrips.size())
            return finish(true);
        startTrip();
    }

    // May run twice when both operations of a trip fail. A failure is not overwritten by a
    // success, because the failed operation leaves the trip or reply count short of its end.
    void finish(bool succeeded)
    {
        std::lock_guard<std::mutex> lock(mDoneMutex);
        mDone = true;
        mSucceeded = succeeded;
        mDoneChanged.notify_all();
    }

    // --- The bridge's workers --------------------------------------------------------------------------
    void startRead(std::size_t count)
    {
        asio::post(mBridge,
                   [this, count]
                   {
                       std::vector<char> data;
                       bool ok = false;
                       {
                           std::unique_lock<std::mutex> lock(mRxMutex);
                           // The wait returns the predicate's value, so false means only that a
                           // slice ran out, and the loop waits again.
                           while (!mRxChanged.wait_until(lock, Clock::now() + kSlice,
                                                         [&] { return mRx.size() >= count || mClosed || mStopping; }))
                           {
                           }
                           // The size is tested before anything else, so bytes that came before a
                           // close still satisfy a read. With 160 bytes buffered and a count of
                           // 100, the first 100 are taken and 60 stay for the next read.
                           if (mRx.size() >= count)
                           {
                               data.assign(mRx.begin(), mRx.begin() + std::ptrdiff_t(count));
                               mRx.erase(mRx.begin(), mRx.begin() + std::ptrdiff_t(count));
                               ok = true;
                           }
                       }
                       // The bytes travel to the owner loop with the completion, as a read's do.
                       asio::post(mOwner, [this, ok, data = std::move(data)] { readCompleted(ok); });
                   });
    }

    void startWrite(std::size_t count)
    {
        // The strand runs writes one at a time in the order posted, so two replies cannot
        // interleave on the stream even with two workers.
        asio::post(mWriteLane,
                   [this, data = std::vector<char>(count, mIsLoader ? '\x33' : '\x5a')]
                   {
                       const bool ok = sendWhole(mFd, data);
                       asio::post(mOwner, [this, ok] { writeCompleted(ok); });
                   });
    }

    // --- The socket's I/O thread -----------------------------------------------------------------------
    void receiveMore()
    {
        // One receive is outstanding at a time, and the next starts after the bytes are copied
        // out, so the array can be reused. An error, end of stream included, ends the chain.
        mSocket.async_read_some(asio::buffer(mArriving),
                                [this](const boost::system::error_code& error, std::size_t length)
                                {
                                    {
                                        std::lock_guard<std::mutex> lock(mRxMutex);
                                        if (error)
                                            mClosed = true;
                                        else
                                            mRx.insert(mRx.end(), mArriving.data(), mArriving.data() + length);
                                    }
                                    mRxChanged.notify_all();
                                    if (!error)
                                        receiveMore();
                                });
    }

    const bool mIsLoader;
    // Held by reference, so the list must outlive the side.
    const std::vector<SkeletonTrip>& mTrips;
    std::size_t mTrip = 0;           // the loader's trip under way; the device's next request to read
    std::size_t mRepliesWritten = 0; // the device's
    int mPending = 0;                // the loader's operations of the trip under way

    // Each loop is declared before the guard, timer, strand or socket built on it, so it is
    // constructed first and destroyed last.
    asio::io_context mOwner;
    Work mOwnerWork{mOwner.get_executor()};
    asio::steady_timer mOwnerTimer{mOwner};
    asio::io_context mBridge;
    Work mBridgeWork{mBridge.get_executor()};
    asio::strand<asio::io_context::executor_type> mWriteLane{mBridge.get_executor()};
    asio::io_context mSocketLoop;
    tcp::socket mSocket{mSocketLoop};
    int mFd = -1; // the workers write to it directly, as a link's writer does
    std::array<char, 64 * 1024> mArriving{};

    std::mutex mRxMutex;
    std::condition_variable mRxChanged;
    // Bytes received but not yet read, in stream order; guarded by mRxMutex, as are the two flags
    // below.
    std::vector<char> mRx;
    bool mClosed = false;
    bool mStopping = false;

    std::mutex mDoneMutex;
    std::condition_variable mDoneChanged;
    bool mDone = false;
    bool mSucceeded = false;

    std::atomic<long long> mCpuMicroseconds{0};
    std::atomic<long long> mSystemMicroseconds{0};
    std::vector<std::thread> mThreads;
};

} // namespace skeleton
} // namespace

bool runLinkSkeleton(const std::vector<SkeletonTrip>& trips, SkeletonResult& result)
{
    // A started side indexes the first trip unconditionally, so an empty list has to be turned
    // away here.
    if (trips.empty())
        return false;
    skeleton::Side loader(true, trips);
    skeleton::Side device(false, trips);
    try
    {
        const skeleton::tcp::endpoint loopback(skeleton::asio::ip::address_v4::loopback(), 0);
        skeleton::tcp::acceptor acceptor(device.socketLoop(), loopback);
        // Port 0 let the system choose a free port. The connect can complete before the accept
        // because the acceptor is already listening, so one thread can do both.
        loader.socket().connect(acceptor.local_endpoint());
        acceptor.accept(device.socket());
        // Without this, small writes could be held back for an acknowledgement, and that delay
        // would be counted in the round trip.
        loader.socket().set_option(skeleton::tcp::no_delay(true));
        device.socket().set_option(skeleton::tcp::no_delay(true));
    }
    catch (const boost::system::system_error&)
    {
        return false;
    }
    const auto start = skeleton::Clock::now();
    device.start();
    loader.start();
    // Both waits share one deadline, so together they last no longer than the limit.
    const auto deadline = start + skeleton::kLimit;
    const bool loaderDone = loader.waitDone(deadline);
    const bool deviceDone = device.waitDone(deadline);
    // Taken before the sides are stopped, so joining the threads is not counted.
    result.wall = std::chrono::duration<double>(skeleton::Clock::now() - start).count();
    loader.stop();
    device.stop();
    result.loaderCpu = loader.cpuSeconds();
    result.deviceCpu = device.cpuSeconds();
    result.loaderSystem = loader.systemSeconds();
    result.deviceSystem = device.systemSeconds();
    return loaderDone && deviceDone;
}
