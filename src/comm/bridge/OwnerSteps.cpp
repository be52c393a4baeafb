#include "comm/bridge/OwnerSteps.h"

#include <boost/asio/post.hpp>

namespace owner_steps
{

Queue::Queue(boost::asio::io_context& owner) : boost::asio::execution_context::service(owner), mOwner(owner) {}

Queue::~Queue()
{
    releaseAll();
}

void Queue::post(Step* step)
{
    step->next = nullptr;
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
    }
    boost::asio::post(mOwner, [this] { run(); });
}

Step* Queue::take()
{
    std::lock_guard<std::mutex> lock(mMutex);
    Step* step = mHead;
    if (!step)
    {
        mRunning = false;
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
        Step* const step = take();
        if (!step)
        {
            next.due = false;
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

void Queue::shutdown()
{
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
