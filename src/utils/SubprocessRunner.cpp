/*
 * Runs a child process with all three standard streams on pipes, driven by one event loop on the
 * calling thread. ChildWatch polls for the child's exit with a timer while two OutputCollectors
 * read its output, and the loop runs dry once the child has ended and both streams are finished. A
 * cancel from another thread only posts a kill to that loop, so the watch needs no lock of its
 * own. After the loop, run checks the child once more, kills it if it is still running, and fills
 * the result.
 */
#include "utils/SubprocessRunner.h"

#include "utils/ChildStart.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/process/args.hpp>
#include <boost/process/async_pipe.hpp>
#include <boost/process/child.hpp>
#include <boost/process/env.hpp>
#include <boost/process/environment.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>

#include <cerrno>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace subprocess {

namespace {

namespace asio = boost::asio;
namespace bp = boost::process;
using std::chrono::milliseconds;

// The optional stays engaged, so a pipe may be closed again by a later step; errors from closing
// are dropped.
void closePipe(std::optional<bp::async_pipe>& pipe)
{
    if (!pipe)
        return;
    boost::system::error_code ignored;
    pipe->close(ignored);
}

// Reads one output stream until it ends. The read handler captures this, so a collector must stay
// in place while a read is pending.
class OutputCollector
{
public:
    OutputCollector(bp::async_pipe& pipe, std::function<void()> onFinished)
        : pipe(pipe), buffer(SubprocessRunner::kReadBufferSize), onFinished(std::move(onFinished))
    {
    }

    void start()
    {
        pipe.async_read_some(asio::buffer(buffer), [this](const boost::system::error_code& error, std::size_t count) {
            // Bytes that arrive together with an error are kept, so append comes before the check.
            append(count);
            if (error)
            {
                // End of file and the abort caused by close() both arrive here as errors, so
                // either one finishes the stream.
                finished = true;
                onFinished();
                return;
            }
            // Reading goes on past the output limit, since a child would block on a full pipe.
            start();
        });
    }

    // Ends the read in progress (used once the child has gone and the drain time is over).
    void close()
    {
        boost::system::error_code ignored;
        pipe.close(ignored);
    }

    std::string text;
    bool truncated = false;
    bool finished = false;

private:
    void append(std::size_t count)
    {
        if (count == 0)
            return;
        // With 16777000 bytes held and 16384 read, room is 216: that many are kept and the rest
        // sets truncated. The min keeps the unsigned subtraction from wrapping.
        const std::size_t room = SubprocessRunner::kOutputLimit - std::min(text.size(), SubprocessRunner::kOutputLimit);
        if (count > room)
            truncated = true;
        text.append(buffer.data(), std::min(count, room));
    }

    bp::async_pipe& pipe;
    std::vector<char> buffer;
    std::function<void()> onFinished;
};

// One child's life on the run's event loop: its exit, its kill and the drain of its output.
class ChildWatch
{
public:
    ChildWatch(asio::io_context& loop, pid_t pid, bp::async_pipe& out, bp::async_pipe& err,
        std::optional<bp::async_pipe>& in)
        : pid(pid), in(in), poll(loop), drain(loop), out(out, [this] { streamFinished(); }),
          err(err, [this] { streamFinished(); })
    {
    }

    void start()
    {
        out.start();
        err.start();
        schedulePoll(kFirstExitPoll);
    }

    // SIGKILL and reap, unless the child has ended already.
    void kill()
    {
        // A reaped child's pid may already belong to another process, so it must not be signalled.
        if (ended())
            return;
        ::kill(pid, SIGKILL);
        if (waitInterrupted(pid, status, 0) != pid)
            status = 0;
        killed = true;
        exited();
    }

    // Takes the status found by a poll after the event loop stopped.
    void exitedWith(int exitStatus)
    {
        status = exitStatus;
        hasStatus = true;
        exited();
    }

    // Once this is true, pid is neither signalled nor waited for again.
    bool ended() const { return killed || hasStatus; }

    pid_t pid;
    int status = 0;
    bool killed = false;
    bool hasStatus = false;
    std::optional<bp::async_pipe>& in;
    asio::steady_timer poll;
    asio::steady_timer drain;
    OutputCollector out;
    OutputCollector err;

private:
    // Each poll that finds the child running doubles the next interval, up to kLongestExitPoll:
    // short runs are noticed early and long ones cost few wake-ups.
    void schedulePoll(milliseconds interval)
    {
        poll.expires_after(interval);
        poll.async_wait([this, interval](const boost::system::error_code& error) {
            // The error covers a cancelled timer; ended() covers a handler that was already queued
            // when the cancel came.
            if (error || ended())
                return;
            int exitStatus = 0;
            const pid_t answer = waitInterrupted(pid, exitStatus, WNOHANG);
            if (answer == pid)
                exitedWith(exitStatus);
            else if (answer == -1 && errno == ECHILD)
                exitedWith(0); // reaped by someone else (SIGCHLD ignored by the host): counts as a clean exit
            else if (answer == 0)
                schedulePoll(std::min(interval * 2, kLongestExitPoll));
            // Any other failure leaves the child to the poll after the event loop.
        });
    }

    // Every way the child can end leads here. The drain timer is started only while an output is
    // still open, for instance held by a grandchild.
    void exited()
    {
        poll.cancel();
        // Nobody reads the input any more; a pending write would otherwise hold the loop.
        closePipe(in);
        if (!(out.finished && err.finished))
        {
            drain.expires_after(milliseconds(SubprocessRunner::kDrainMs));
            drain.async_wait([this](const boost::system::error_code& error) {
                if (error)
                    return;
                out.close();
                err.close();
            });
        }
    }

    void streamFinished()
    {
        // Without the cancel, the loop would wait out the whole drain time although nothing is
        // left to read.
        if (out.finished && err.finished)
            drain.cancel();
    }
};

void finishText(std::string& text)
{
    if (!text.empty() && text.back() != '\n')
        text.push_back('\n');
}

} // namespace

void SubprocessCanceller::cancel()
{
    // The callback runs under the mutex, so a run that is removing it waits until the call is
    // over.
    std::lock_guard<std::mutex> lock(mutex);
    cancelled = true;
    if (cancelCallback)
        cancelCallback();
}

void SubprocessCanceller::reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    cancelled = false;
}

bool SubprocessCanceller::isCancelled()
{
    std::lock_guard<std::mutex> lock(mutex);
    return cancelled;
}

bool SubprocessRunner::run(const std::string& program, const std::vector<std::string>& args,
    const std::string& stdinText, int timeoutMs, Result& result, SubprocessCanceller* canceller,
    const std::string& workingDirectory)
{
    result = Result();
    if (canceller && canceller->isCancelled())
        return false;

    const SigpipeBlock sigpipeBlock;
    // Declared before the pipes and the watch, so it is destroyed after them; handlers still
    // queued then are dropped uncalled, and their references into this frame are not used.
    asio::io_context loop;
    std::optional<bp::async_pipe> out;
    std::optional<bp::async_pipe> err;
    std::optional<bp::async_pipe> in;
    try
    {
        out.emplace(loop);
        err.emplace(loop);
        in.emplace(loop);
    }
    catch (const std::exception&)
    {
        return false;
    }
    closeOnExec(*out);
    closeOnExec(*err);
    closeOnExec(*in);

    std::optional<bp::child> child;
    try
    {
        bp::environment environment = boost::this_process::environment();
        environment["TORVEX_PARENT_PID"] = std::to_string(::getpid());
        ChildSetup setup;
        setup.directory = workingDirectory.c_str();
        setup.mask = sigpipeBlock.previousMask();
        std::error_code launchError;
        child.emplace(bp::exe = program, bp::args = args, bp::std_in < *in, bp::std_out > *out, bp::std_err > *err,
            environment, setup, ReapFailedChild(), launchError);
        if (launchError || !child->valid())
            return false;
    }
    catch (const std::exception&)
    {
        return false;
    }
    // From here on the runner reaps the child itself.
    child->detach();

    ChildWatch watch(loop, child->id(), *out, *err, in);
    // Destroyed before the watch and the loop on every return path, so a canceller that outlives
    // the run keeps no callback into them.
    struct CallbackRegistration
    {
        SubprocessCanceller* canceller;
        void remove()
        {
            if (!canceller)
                return;
            std::lock_guard<std::mutex> lock(canceller->mutex);
            canceller->cancelCallback = nullptr;
        }
        ~CallbackRegistration() { remove(); }
    } registration{canceller};
    if (canceller)
    {
        std::lock_guard<std::mutex> lock(canceller->mutex);
        canceller->cancelCallback = [&loop, &watch] { asio::post(loop, [&watch] { watch.kill(); }); };
        // A cancel between the first check and this registration found no callback to call. The
        // callback is invoked directly because cancel() would lock the held mutex again.
        if (canceller->cancelled)
            canceller->cancelCallback();
    }

    bool inputDone = stdinText.empty();
    if (inputDone)
        closePipe(in);
    else
        asio::async_write(*in, asio::buffer(stdinText),
            [&in, &inputDone](const boost::system::error_code&, std::size_t) {
                // Closing gives the child its end of input, also after a failed write.
                closePipe(in);
                inputDone = true;
            });

    watch.start();
    if (timeoutMs <= 0)
    {
        // No time to wait, but the child is still handed its whole input first (its outputs read meanwhile,
        // so it may write before it reads); the kill follows at once. A cancel or the child's end ends this.
        while (!inputDone && !watch.ended())
            if (loop.run_one() == 0)
                break;
    }
    // Returns before the deadline when the loop has no work left.
    loop.run_until(std::chrono::steady_clock::now() + milliseconds(std::max(timeoutMs, 0)));
    registration.remove();

    if (!watch.ended())
    {
        int exitStatus = 0;
        // The child may have ended since the last timer poll; only an answer of 0 counts as a
        // time-out.
        const pid_t answer = waitInterrupted(watch.pid, exitStatus, WNOHANG);
        if (answer == 0)
        {
            result.timedOut = true;
            watch.kill();
            // A loop that stopped for lack of work would return from run_for at once without this.
            loop.restart();
            loop.run_for(milliseconds(kDrainMs));
        }
        else if (answer == watch.pid)
            watch.exitedWith(exitStatus);
        else if (answer == -1 && errno == ECHILD)
            watch.exitedWith(0);
        else
        {
            watch.kill();
            return false;
        }
    }

    // A child that calls exit(3) gives 3, and one ended by SIGKILL gives 9.
    result.exitCode = WIFEXITED(watch.status) ? WEXITSTATUS(watch.status)
        : WIFSIGNALED(watch.status)           ? WTERMSIG(watch.status)
                                              : watch.status;
    result.stdoutText = std::move(watch.out.text);
    result.stderrText = std::move(watch.err.text);
    finishText(result.stdoutText);
    finishText(result.stderrText);
    result.stdoutTruncated = watch.out.truncated;
    result.stderrTruncated = watch.err.truncated;
    closePipe(in);
    closePipe(out);
    closePipe(err);
    return true;
}

} // namespace subprocess
