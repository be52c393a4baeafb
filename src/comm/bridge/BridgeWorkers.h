#pragma once

#include "utils/WakeWord.h"

#include <boost/noncopyable.hpp>
#include <boost/thread/thread.hpp>
#include <mutex>
#include <utility>

// The private side of a bridge: its own loop, run by two threads that make the blocking port calls.
// Operations wait in one queue in the order they were posted, and the first worker free runs the first
// one it may: a read at once, a write only while no other write runs, so that writes reach the port one at
// a time in the order they were started while a read runs beside them on the other thread.
//
// An idle worker sleeps on a word of its own, which the poster changes: a hand-off is one wake-up, and a
// worker's loop makes no system call of its own.
class BridgeWorkers : private boost::noncopyable
{
public:
    BridgeWorkers();
    ~BridgeWorkers();

    // Queues an operation (a callable taking nothing) that the first free worker runs.
    template <typename Operation> void post(Operation operation)
    {
        push(new OperationJob<Operation>(std::move(operation), false));
    }
    // Queues a write behind the writes posted before it.
    template <typename Operation> void postWrite(Operation operation)
    {
        push(new OperationJob<Operation>(std::move(operation), true));
    }

    // Lets the running operations return, stops both threads and destroys the operations still queued,
    // which never run. Safe to call twice.
    void stop();

private:
    class Job
    {
    public:
        explicit Job(bool write) : isWrite(write) {}
        virtual ~Job() = default;
        virtual void run() = 0;
        const bool isWrite;
        Job* next = nullptr;
    };

    template <typename Operation> class OperationJob final : public Job
    {
    public:
        OperationJob(Operation&& operation, bool write) : Job(write), mOperation(std::move(operation)) {}
        void run() override { mOperation(); }

    private:
        Operation mOperation;
    };

    struct Worker
    {
        WakeWord wake;
        bool idle = false; // guarded by mMutex
        boost::thread thread;
    };

    void push(Job* job);
    // Under mMutex: the first queued job that may run now, taken out of the queue.
    Job* takeRunnable();
    void work(Worker& self);

    std::mutex mMutex;
    Job* mHead = nullptr;
    Job* mTail = nullptr;
    bool mWriting = false;
    bool mStopping = false;
    bool mStopped = false;
    Worker mWorkers[2];
};
