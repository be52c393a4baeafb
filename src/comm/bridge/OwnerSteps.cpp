#include "comm/bridge/OwnerSteps.h"

#include <boost/asio/post.hpp>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace owner_steps
{

Queue::Queue(boost::asio::io_context& owner)
    : boost::asio::execution_context::service(owner), mOwner(owner), mWake(owner)
{
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return;
    boost::system::error_code ignored;
    mWake.assign(fd, ignored);
    if (ignored)
        ::close(fd);
}

Queue::~Queue()
{
    releaseAll();
}

void Queue::post(Step* step, bool holdsWork)
{
    step->next = nullptr;
    bool wakeWatch = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mTail)
            mTail->next = step;
        else
            mHead = step;
        mTail = step;
        if (mRunning)
            return;
        mRunning = true;
        // The owner's own thread posts through its loop, which costs it no system call.
        wakeWatch = holdsWork && mWatching && !mOwner.get_executor().running_in_this_thread();
    }
    if (wakeWatch)
    {
        const std::uint64_t one = 1;
        if (::write(mWake.native_handle(), &one, sizeof one) == static_cast<ssize_t>(sizeof one))
            return;
    }
    boost::asio::post(mOwner, [this] { run(); });
}

Step* Queue::take(bool& watchAgain)
{
    std::lock_guard<std::mutex> lock(mMutex);
    Step* step = mHead;
    if (!step)
    {
        mRunning = false;
        watchAgain = !mWatching && !mShutDown && mWake.is_open();
        if (watchAgain)
            mWatching = true;
        return nullptr;
    }
    mHead = step->next;
    if (!mHead)
        mTail = nullptr;
    return step;
}

void Queue::run()
{
    // A step that throws leaves the rest queued for a handler of its own, as the loop goes on after one.
    struct Continue
    {
        Queue& queue;
        bool due = true;
        ~Continue()
        {
            if (due)
                boost::asio::post(queue.mOwner, [&q = queue] { q.run(); });
        }
    } next{*this};
    for (std::size_t ran = 0; ran < kOwnerStepBurst; ++ran)
    {
        bool watchAgain = false;
        Step* const step = take(watchAgain);
        if (!step)
        {
            next.due = false;
            if (watchAgain)
                watch();
            return;
        }
        struct Release
        {
            Step* step;
            ~Release() { step->release(); }
        } release{step};
        step->run();
    }
}

void Queue::watch()
{
    mWake.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                     [this](const boost::system::error_code& code) { woken(code); });
    // The watch alone does not keep the loop running: only the work of the steps to come does (a bridge
    // operation holds the owner's work until its completion has run).
    mOwner.get_executor().on_work_finished();
}

void Queue::woken(const boost::system::error_code& code)
{
    // The loop lets go of the watch's work after this handler, which it no longer holds (watch).
    mOwner.get_executor().on_work_started();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mWatching = false;
    }
    if (code)
        return;
    std::uint64_t count = 0;
    if (::read(mWake.native_handle(), &count, sizeof count) < 0)
    {
        // Nothing to take: a run under way took the step already, or will.
    }
    bool due = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        due = mRunning && count != 0;
    }
    if (due)
        run();
    else
    {
        // No step came with this wake-up: watch on.
        bool watchAgain = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            watchAgain = !mWatching && !mRunning && !mShutDown;
            if (watchAgain)
                mWatching = true;
        }
        if (watchAgain)
            watch();
    }
}

void Queue::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mShutDown = true;
    }
    releaseAll();
}

void Queue::releaseAll()
{
    Step* step = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        step = mHead;
        mHead = mTail = nullptr;
    }
    while (step)
    {
        Step* const next = step->next;
        step->release();
        step = next;
    }
}

} // namespace owner_steps
