/*
 * Drives a step function from a timer on a separate thread; the step has to call rearm to be run
 * again, or the loop runs out of work and the thread ends.
 */
#include "utils/PollThread.h"

#include "image/Logging.h"
#include "utils/ThreadName.h"

#include <boost/asio/post.hpp>

#include <exception>
#include <utility>

PollThread::PollThread(std::string threadName, std::string logTag)
    : mThreadName(std::move(threadName)), mLogTag(std::move(logTag))
{
}

void PollThread::start(Step step)
{
    mStep = std::move(step);
    // A context whose run() has returned stays stopped, and the next run() would return at once
    // without this.
    mContext.restart();
    mTimer.expires_at(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
    wait();
    boost::asio::post(mContext, [this] { nameCurrentThread(mThreadName, LongThreadName::Offered); });
    mThread = std::thread([this] {
        try
        {
            mContext.run();
        }
        catch (const std::exception& error)
        {
            Logging() << mLogTag << "I/O thread stopped: " << error.what();
        }
    });
}

void PollThread::rearm(std::chrono::milliseconds period)
{
    // Counts from the planned expiry: due at 100 ms, handled at 130, a period of 50 gives 150.
    mTimer.expires_at(mTimer.expiry() + period);
    wait();
}

void PollThread::wait()
{
    mTimer.async_wait([this](const boost::system::error_code& error) { mStep(error); });
}

void PollThread::cancelStep()
{
    // Posted because the timer must not be used from two threads at once.
    boost::asio::post(mContext, [this] { mTimer.cancel(); });
}

void PollThread::post(std::function<void()> work)
{
    boost::asio::post(mContext, std::move(work));
}

void PollThread::join()
{
    mThread.join();
}

void PollThread::detach()
{
    mThread.detach();
}
