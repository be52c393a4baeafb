/*
 * Runs queued jobs on two threads over one linked list guarded by one mutex. push() appends a job
 * and wakes at most one idle worker; work() takes jobs out through takeRunnable() and runs them
 * with the mutex released. The list owns a job until it is taken, then the worker deletes it.
 * stop() joins both threads before it deletes what is left.
 */
#include "comm/bridge/BridgeWorkers.h"

BridgeWorkers::BridgeWorkers()
{
    for (Worker& worker : mWorkers)
        worker.thread = boost::thread([this, &worker] { work(worker); });
}

BridgeWorkers::~BridgeWorkers()
{
    stop();
}

void BridgeWorkers::push(Job* job)
{
    Worker* toWake = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping)
        {
            delete job;
            return;
        }
        if (mTail)
            mTail->next = job;
        else
            mHead = job;
        mTail = job;
        // A write posted during another write wakes nobody, since the worker finishing that write
        // looks at the queue again.
        if (!job->isWrite || !mWriting)
            for (Worker& worker : mWorkers)
                if (worker.idle)
                {
                    // Cleared by the poster, so a second push before this worker wakes picks the
                    // other one.
                    worker.idle = false;
                    toWake = &worker;
                    break;
                }
    }
    if (toWake)
        toWake->wake.change();
}

BridgeWorkers::Job* BridgeWorkers::takeRunnable()
{
    Job* before = nullptr;
    for (Job* job = mHead; job; before = job, job = job->next)
    {
        // With a write running and the queue W2, R1, this passes over W2 and takes R1; W2 stays
        // first.
        if (job->isWrite && mWriting)
            continue;
        (before ? before->next : mHead) = job->next;
        if (mTail == job)
            mTail = before;
        job->next = nullptr;
        if (job->isWrite)
            mWriting = true;
        return job;
    }
    return nullptr;
}

void BridgeWorkers::work(Worker& self)
{
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;)
    {
        self.idle = false;
        if (mStopping)
            return;
        Job* const job = takeRunnable();
        if (!job)
        {
            self.idle = true;
            // Read under the mutex, so a wake-up sent after the unlock changes the word and is not
            // slept through.
            const std::uint32_t seen = self.wake.value();
            lock.unlock();
            self.wake.sleepWhile(seen);
            lock.lock();
            continue;
        }
        lock.unlock();
        job->run();
        const bool wrote = job->isWrite;
        delete job;
        lock.lock();
        // The next write, if one waits, is this worker's to take now.
        if (wrote)
            mWriting = false;
    }
}

void BridgeWorkers::stop()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopped)
            return;
        mStopped = true;
        mStopping = true;
    }
    for (Worker& worker : mWorkers)
        worker.wake.change();
    for (Worker& worker : mWorkers)
        worker.thread.join();
    // No lock is needed: the workers have ended, and push() no longer touches the list.
    Job* job = mHead;
    mHead = mTail = nullptr;
    while (job)
    {
        Job* const next = job->next;
        delete job;
        job = next;
    }
}
