/*
 * Handles signals, waiting and descriptor flags around child processes, and runs work on one
 * permanent thread. The SIGPIPE guard must be built and destroyed on the same thread, since it
 * saves and restores that thread's mask. Work for the permanent thread passes through a
 * mutex-guarded queue of pointers, and each caller sleeps until its job is marked done.
 */
#include "utils/ChildStart.h"

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>

namespace subprocess {

SigpipeBlock::SigpipeBlock()
{
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE pending before the block is not this object's to consume, so the destructor then
    // leaves it pending.
    alreadyPending = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock()
{
    if (!alreadyPending)
    {
        const timespec immediately{0, 0};
        // The zero timeout makes this a poll. It must come before the mask is restored, which
        // would deliver a pending SIGPIPE.
        while (sigtimedwait(&sigpipe, nullptr, &immediately) == SIGPIPE)
        {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

pid_t waitInterrupted(pid_t pid, int& status, int options)
{
    pid_t answer;
    do
        answer = ::waitpid(pid, &status, options);
    while (answer == -1 && errno == EINTR);
    return answer;
}

void closeOnExec(boost::process::async_pipe& pipe)
{
    for (int fd : {pipe.native_source(), pipe.native_sink()})
        if (fd >= 0)
            ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

namespace {

// One job at a time, in the order asked; the caller waits for its own.
class LastingThread
{
public:
    LastingThread()
    {
        // Made with every signal blocked, so that it inherits that mask and no handler ever runs on it.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        std::thread([this] { serve(); }).detach();
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    void run(const std::function<void()>& work)
    {
        // Lives on the caller's stack; the queue's pointer stays valid because run returns only
        // after done is set.
        Job job{&work};
        std::unique_lock<std::mutex> lock(mutex);
        jobs.push_back(&job);
        // Callers and the serving thread share one condition variable, so notify_one could wake
        // only another caller.
        wake.notify_all();
        wake.wait(lock, [&job] { return job.done; });
    }

private:
    struct Job
    {
        const std::function<void()>* work;
        bool done = false;
    };

    void serve()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;)
        {
            wake.wait(lock, [this] { return !jobs.empty(); });
            Job* job = jobs.front();
            jobs.pop_front();
            // Unlocked so that others can queue meanwhile. Work that itself calls run here would
            // wait forever for its own thread.
            lock.unlock();
            (*job->work)();
            lock.lock();
            job->done = true;
            wake.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job*> jobs;
};

} // namespace

void onLastingThread(const std::function<void()>& work)
{
    // Never destroyed: its thread runs until the process ends.
    static LastingThread* thread = new LastingThread();
    thread->run(work);
}

} // namespace subprocess
