#pragma once

#include <boost/process/async_pipe.hpp>
#include <boost/process/extend.hpp>

#include <chrono>
#include <functional>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

// The pieces every child process of this system starts with, whoever starts it (the subprocess runner, the
// GDB server launcher): the start itself is Boost.Process's; these make it safe in a threaded host.
namespace subprocess {

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the host process. The signal is
// blocked on the calling thread for the object's life (the writes of a run happen there) and a SIGPIPE
// raised meanwhile is consumed before the mask is restored.
class SigpipeBlock
{
public:
    SigpipeBlock();
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

    // The thread's mask before the block.
    const sigset_t& previousMask() const { return previous; }

private:
    sigset_t sigpipe;
    sigset_t previous;
    bool alreadyPending = false;
};

// Runs in the child between fork and exec; put it first among a start's handlers, so that it runs before
// the others' set-up. Everything it calls is async-signal-safe.
struct ChildSetup : boost::process::extend::handler
{
    // The child's signal mask.
    sigset_t mask;
    // Entered before exec; the child stays where it is when that fails. Null or empty: no change.
    const char* directory = nullptr;
    // A process group of its own, which the child leads (the starter sets it as well, so that it holds
    // before the start returns).
    bool ownProcessGroup = false;
    // Sent to the child when the thread that forked it ends (0: none). With one, a child whose parent has
    // already gone exits at once with 128 + the signal's number. The kernel ties the signal to the forking
    // thread, not the process: start such a child through onLastingThread.
    int parentDeathSignal = 0;
    // Signals set back to their default action, for a host that ignores them (a shell's background job
    // ignores SIGINT).
    sigset_t defaults;
    // The starting process, for the check after the parent-death signal is set.
    pid_t parent = ::getpid();

    ChildSetup()
    {
        sigemptyset(&mask);
        sigemptyset(&defaults);
    }

    template <typename Executor>
    void on_exec_setup(Executor&) const
    {
        if (parentDeathSignal != 0)
        {
            ::prctl(PR_SET_PDEATHSIG, parentDeathSignal);
            if (::getppid() != parent)
                ::_exit(128 + parentDeathSignal);
        }
        if (ownProcessGroup)
            ::setpgid(0, 0);
        for (int number = 1; number < NSIG; ++number)
            if (sigismember(&defaults, number) == 1)
                ::signal(number, SIG_DFL);
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        if (directory && *directory)
            (void)::chdir(directory);
    }
};

// A child's exit is noticed by polling rather than through a SIGCHLD handler: a handler would be
// process-wide, replace one the host may have installed, and interrupt system calls on the host's other
// threads. The polls start at the first interval and double up to the longest.
inline constexpr std::chrono::milliseconds kFirstExitPoll{2};
inline constexpr std::chrono::milliseconds kLongestExitPoll{25};

// waitpid that goes on through EINTR.
pid_t waitInterrupted(pid_t pid, int& status, int options);

// The process library reaps a child whose exec failed only when it has already ended; this waits for it,
// so no zombie is left.
struct ReapFailedChild : boost::process::extend::handler
{
    template <typename Executor>
    void on_error(Executor& executor, const std::error_code&) const
    {
        if (executor.pid > 0)
        {
            int status = 0;
            waitInterrupted(executor.pid, status, 0);
        }
    }
};

// Children must not inherit the other ends of the pipes (nor those of starts on other threads); the ends a
// child uses are duplicated onto its standard streams, which clears the flag there.
void closeOnExec(boost::process::async_pipe& pipe);

// Runs `work` on a thread of its own that lives as long as the process, and waits for it to finish: a
// child given a parent-death signal then gets it when the process ends, not when the thread that asked
// for it does. The thread blocks every signal; `work` must not throw.
void onLastingThread(const std::function<void()>& work);

} // namespace subprocess
