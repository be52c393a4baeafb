/*
 * Starts a GDB server as a child process, relays its output, notices its exit, and kills and reaps
 * it on stop. start() launches the child, queues one read per pipe and an exit poll on a single
 * Boost.Asio loop, and runs that loop itself until a ready record, an exit, an abandon or the
 * deadline. On success the same loop passes to the relay thread. stop() must therefore end the
 * loop and join that thread before it touches the timer or the pipes. The process ids are guarded
 * by a mutex, and the exit data is atomic.
 */
#include "tvx-gdb/launcher/GdbServerLauncher.h"

#include "tvx-gdb/launcher/GdbServerCommand.h"
#include "tvx-gdb/launcher/GdbServerOutput.h"
#include "utils/ChildStart.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/format.hpp>
#include <boost/process/args.hpp>
#include <boost/process/async_pipe.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace asio = boost::asio;
namespace bp = boost::process;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr milliseconds kWaitSlice{100};
// The longest time given to output still in the pipes when the server has ended during the start.
constexpr milliseconds kExitDrain{250};
constexpr std::size_t kStartupOutputLimit = 8000;

// One line and its line feed on this process's standard error, in as few writes as the system allows.
void writeErrorLine(const std::string& line)
{
    std::string text = line + "\n";
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0)
    {
        const ssize_t written = ::write(STDERR_FILENO, at, left);
        // A signal before any byte went out is no failure; another error drops the rest of the
        // line.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        at += written;
        left -= static_cast<std::size_t>(written);
    }
}

// The system's reason without white space at its ends or trailing full stops.
std::string reasonText(const std::string& message)
{
    std::string text = boost::algorithm::trim_copy(message);
    // The messages built from this add their own full stop. The second trim takes a blank that
    // stood before the stops: "denied ." becomes "denied".
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return boost::algorithm::trim_copy(text);
}

} // namespace

// The server's process and what it has said. Until start returns, everything runs on the starting thread;
// afterwards the reads and the exit watch run on the relay thread, and only `exited` and `exitCode` are
// shared with the starting thread.
class GdbServerLauncher_p
{
public:
    GdbServerLauncher_p() : exitPoll(loop) {}

    bool start(const std::string& command, const boost::filesystem::path& toolsDirectory, int readyTimeoutMs,
               int startupGraceMs, const boost::function<bool()>& abandon);
    void stop();

    std::string errorString;
    int reportedPort = 0;
    int reportedLauInBytes = 0;
    bool shippedServer = false;
    std::string startupOutput;
    bool ready = false;
    bool exitedDuringStartup = false;
    std::atomic<bool> exited{false};
    std::atomic<int> exitCode{0};

private:
    // One output of the server. The pipe is optional because every start makes a new one; the
    // buffer serves one read at a time, as read() queues the next from the handler of the last.
    struct Stream
    {
        std::optional<bp::async_pipe> pipe;
        std::array<char, 4096> buffer;
        gdb_launcher::OutputLines lines;
    };

    bool launch(const gdb_launcher::ServerCommand& parsed);
    void read(Stream& stream, bool standardOutput);
    void onLine(const std::string& line, bool whole, bool standardOutput);
    void watchExit(milliseconds interval);
    // The server's end seen without reaping it: only stop() reaps, so that its process group keeps its id
    // until the group has been killed.
    bool peekExit();
    void recordExit(int status);
    void relay();
    void closePipes();

    // Declared before the timer and the pipes, which are bound to it, so that it outlives them.
    asio::io_context loop;
    asio::steady_timer exitPoll;
    Stream out;
    Stream err;
    // True while start waits: the ready record and the start-up output count only then.
    bool starting = false;
    // Guards pid, reaped and processGroup, which stop() changes while the relay thread may be in
    // peekExit().
    std::mutex processMutex;
    pid_t pid = -1;
    bool reaped = true;
    int processGroup = -1;
    std::thread relayThread;
};

bool GdbServerLauncher_p::launch(const gdb_launcher::ServerCommand& parsed)
{
    // There is a first word: parseServerCommand succeeds only with a program, and puts it in
    // front.
    std::string executable = parsed.words.front();
    // A name with a slash is used as a path. One that the search does not find is passed on
    // unchanged.
    if (executable.find('/') == std::string::npos)
    {
        const auto found = bp::search_path(executable);
        if (!found.empty())
            executable = found.string();
    }
    const std::vector<std::string> arguments(parsed.words.begin() + 1, parsed.words.end());

    std::error_code launchError;
    std::optional<bp::child> child;
    // Forked on the lasting thread: the parent-death signal follows the thread that forks.
    subprocess::onLastingThread(
        [&]
        {
            try
            {
                const subprocess::SigpipeBlock sigpipeBlock;
                subprocess::ChildSetup setup;
                setup.ownProcessGroup = true;
                setup.parentDeathSignal = SIGINT;
                sigaddset(&setup.defaults, SIGINT);
                sigaddset(&setup.defaults, SIGPIPE);
                // The server starts with no signal blocked, whatever this process blocks.
                child.emplace(setup, bp::exe = executable, bp::args = arguments, bp::std_out > *out.pipe,
                              bp::std_err > *err.pipe, subprocess::ReapFailedChild(), launchError);
            }
            catch (const std::exception& error)
            {
                launchError = std::make_error_code(std::errc::io_error);
                errorString = (boost::format("Unable to start the GDB server: %1%.") % reasonText(error.what())).str();
            }
        });
    // start() has cleared the string, so text here comes from the handler above. It is tested
    // first because launchError then holds just a general input/output error.
    if (!errorString.empty())
        return false;
    if (launchError)
    {
        errorString =
            (boost::format("Unable to start the GDB server: %1%.") % reasonText(launchError.message())).str();
        return false;
    }
    if (!child || !child->valid() || child->id() <= 0)
    {
        errorString = (boost::format("Unable to start the GDB server '%1%'.") % parsed.program).str();
        return false;
    }
    // A bp::child that is still attached terminates its process when destroyed; from here on the
    // process is managed by its id alone.
    child->detach();
    std::lock_guard<std::mutex> lock(processMutex);
    pid = child->id();
    reaped = false;
    // Also here, so that the group exists whether or not the child has come to its own call yet.
    ::setpgid(pid, pid);
    // The group's id is the server's own process id. It is kept apart from pid so that stop() can
    // kill what is left of the group when the server itself has already ended.
    processGroup = pid;
    return true;
}

bool GdbServerLauncher_p::start(const std::string& command, const boost::filesystem::path& toolsDirectory,
                                int readyTimeoutMs, int startupGraceMs, const boost::function<bool()>& abandon)
{
    // Ends the server of an earlier start. The resets below come after it, because stop() may
    // record that server's exit and write its last output.
    stop();
    errorString.clear();
    reportedPort = 0;
    reportedLauInBytes = 0;
    startupOutput.clear();
    ready = false;
    exitedDuringStartup = false;
    exited = false;
    exitCode = 0;
    out.lines = {};
    err.lines = {};

    gdb_launcher::ServerCommand parsed;
    if (!gdb_launcher::parseServerCommand(command, toolsDirectory, parsed))
    {
        errorString = "The server command is empty.";
        return false;
    }
    shippedServer = parsed.shipped;

    // A loop that was stopped or ran out of work returns at once from every run until it is
    // restarted.
    loop.restart();
    try
    {
        out.pipe.emplace(loop);
        err.pipe.emplace(loop);
    }
    catch (const std::exception& error)
    {
        errorString = (boost::format("Unable to start the GDB server: %1%.") % reasonText(error.what())).str();
        closePipes();
        return false;
    }
    subprocess::closeOnExec(*out.pipe);
    subprocess::closeOnExec(*err.pipe);
    if (!launch(parsed))
    {
        closePipes();
        return false;
    }
    // The handlers run only inside the loop runs below, so the flag is in place before the first
    // line arrives.
    starting = true;
    read(out, true);
    read(err, false);
    watchExit(subprocess::kFirstExitPoll);

    const int limit = shippedServer ? readyTimeoutMs : startupGraceMs;
    // A negative limit counts as 0: the wait is skipped, so a shipped server fails as not ready
    // and any other counts as started.
    const auto deadline = Clock::now() + milliseconds(std::max(limit, 0));
    // The loop is stopped by onLine() on a ready record and by watchExit() on an exit; otherwise
    // the deadline ends the wait.
    while (!loop.stopped() && Clock::now() < deadline)
    {
        if (abandon && abandon())
        {
            // Cleared first, because stop() runs leftover handlers whose lines must not count for
            // the start any more.
            starting = false;
            stop();
            errorString = "The wait for the GDB server was abandoned.";
            return false;
        }
        // Short slices keep `abandon` answered: with a limit of 250 ms it is asked at about 0, 100
        // and 200 ms, and the last slice lasts 50 ms.
        loop.run_until(std::min(deadline, Clock::now() + kWaitSlice));
    }

    if (exited && !ready)
    {
        // What the server wrote before it ended, a ready record included.
        loop.restart();
        // Ends early once both pipes have reached their end, since the exit poll is not queued
        // again. A process that inherited a pipe and still holds it open costs the full time.
        loop.run_for(kExitDrain);
        if (!ready)
        {
            exitedDuringStartup = true;
            starting = false;
            stop();
            // Set after stop(), which leaves an exit code that was already seen as it is.
            errorString =
                (boost::format("The GDB server exited during startup with status %1%.") % exitCode.load()).str();
            return false;
        }
    }
    // Cleared before the relay thread exists. With it false, onLine() leaves the reported values
    // and startupOutput alone, so the starting thread can read them without a lock.
    starting = false;
    // Another server needs no record: being alive at the deadline is enough.
    if (shippedServer && !ready)
    {
        stop();
        errorString = (boost::format("The GDB server did not report readiness within %1% ms.") % limit).str();
        return false;
    }
    // The ready record left the loop stopped, and the relay thread would end at once.
    loop.restart();
    relayThread = std::thread([this] { relay(); });
    return true;
}

// Queues one read, whose handler queues the next, so a stream's lines stay in order. The chain
// ends at the first error, be it the end of the output or the closing of the pipe.
void GdbServerLauncher_p::read(Stream& stream, bool standardOutput)
{
    stream.pipe->async_read_some(
        asio::buffer(stream.buffer),
        [this, &stream, standardOutput](const boost::system::error_code& error, std::size_t count)
        {
            const auto handler = [this, standardOutput](const std::string& line, bool whole)
            { onLine(line, whole, standardOutput); };
            stream.lines.append(stream.buffer.data(), count, handler);
            if (error)
            {
                // A last line without a line feed is handed on here rather than lost.
                stream.lines.finish(handler);
                return;
            }
            read(stream, standardOutput);
        });
}

void GdbServerLauncher_p::onLine(const std::string& line, bool whole, bool standardOutput)
{
    if (standardOutput)
    {
        gdb_launcher::ReadyRecord record;
        // A piece of a cut line is not tried as a record. The server's name plays no part, so
        // another server that writes the record also ends its grace period early.
        if (starting && !ready && whole && gdb_launcher::parseReadyRecord(line, record))
        {
            reportedPort = record.port;
            reportedLauInBytes = record.lauInBytes;
            ready = true;
            // Ends the wait in start(). The record itself is not relayed, but lines behind it in
            // the same buffer still are, as the running handler completes.
            loop.stop();
            return;
        }
        writeErrorLine(line);
        return;
    }
    if (starting && !ready)
    {
        startupOutput += line;
        startupOutput += '\n';
        // Drops the oldest characters, if need be in the middle of a line: 7990 kept and 30 new
        // ones make 8020, so the first 20 go.
        if (startupOutput.size() > kStartupOutputLimit)
            startupOutput.erase(0, startupOutput.size() - kStartupOutputLimit);
    }
    writeErrorLine(line);
}

// Polls for the exit with a wait that doubles up to kLongestExitPoll, so that an early failure
// shows quickly and a long run costs little.
void GdbServerLauncher_p::watchExit(milliseconds interval)
{
    exitPoll.expires_after(interval);
    exitPoll.async_wait(
        [this, interval](const boost::system::error_code& error)
        {
            if (error)
                return;
            if (!peekExit())
            {
                watchExit(std::min(interval * 2, subprocess::kLongestExitPoll));
                return;
            }
            // Once the relay runs, the loop goes on after the exit, so that the remaining output
            // is still read.
            if (starting && !ready)
                loop.stop();
        });
}

bool GdbServerLauncher_p::peekExit()
{
    std::lock_guard<std::mutex> lock(processMutex);
    // An exit seen once is not asked for again, although the server stays unreaped.
    if (exited)
        return true;
    if (reaped)
        return false;
    // Zeroed because waitid with WNOHANG also returns 0 when the server still runs; si_pid is then
    // 0 and differs from pid.
    siginfo_t info{};
    int answer;
    do
        answer = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    while (answer == -1 && errno == EINTR);
    if (answer != 0 || info.si_pid != pid)
        return false;
    // The exit status, or the number of the signal that ended it.
    exitCode = info.si_status;
    // Set after the code, so that a thread that sees true also finds the final code.
    exited = true;
    return true;
}

// Takes the wait status from stop() when peekExit() has not seen the end before; the code seen
// first stands.
void GdbServerLauncher_p::recordExit(int status)
{
    if (exited)
        return;
    // The same meaning as si_status in peekExit(): exit(3) gives 3, and a kill by SIGKILL gives 9.
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : status;
    exited = true;
}

void GdbServerLauncher_p::relay()
{
    // A service thread: signals go to the threads that handle them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Returns when stop() stops the loop, or by itself when both pipes have ended and the exit has
    // been seen.
    loop.run();
}

void GdbServerLauncher_p::closePipes()
{
    boost::system::error_code ignored;
    for (Stream* stream : {&out, &err})
        if (stream->pipe)
        {
            stream->pipe->close(ignored);
            stream->pipe.reset();
        }
}

// The order counts: kill, stop the loop, join the relay, close the pipes, and reap last.
void GdbServerLauncher_p::stop()
{
    {
        // Held for the signals alone. The relay thread takes this mutex in peekExit(), so joining
        // it with the lock held could wait for ever.
        std::lock_guard<std::mutex> lock(processMutex);
        // The group first, while the unreaped server still holds its id.
        if (!reaped && !exited)
            ::kill(pid, SIGKILL);
        // Also reaches processes the server has started, and is sent even when the server has
        // ended.
        if (processGroup > 0)
            ::killpg(processGroup, SIGKILL);
        processGroup = -1;
    }
    loop.stop();
    if (relayThread.joinable())
        relayThread.join();
    exitPoll.cancel();
    closePipes();
    // The cancelled reads end here, so that none reaches a later start's streams.
    loop.restart();
    loop.poll();
    std::lock_guard<std::mutex> lock(processMutex);
    if (!reaped)
    {
        int status = 0;
        if (subprocess::waitInterrupted(pid, status, 0) == pid)
            recordExit(status);
        // Set even when the wait failed, so that a later stop() neither waits for nor signals this
        // id again.
        reaped = true;
        pid = -1;
    }
}

GdbServerLauncher::GdbServerLauncher() : d(std::make_unique<GdbServerLauncher_p>()) {}

GdbServerLauncher::~GdbServerLauncher()
{
    // Joins the relay thread; destroying a std::thread that is still joinable would terminate this
    // process.
    d->stop();
}

bool GdbServerLauncher::start(const std::string& command, const boost::filesystem::path& toolsDirectory,
                              int readyTimeoutMs, int startupGraceMs, const boost::function<bool()>& abandon)
{
    return d->start(command, toolsDirectory, readyTimeoutMs, startupGraceMs, abandon);
}

void GdbServerLauncher::stop()
{
    d->stop();
}

int GdbServerLauncher::getReportedPort() const
{
    return d->reportedPort;
}

int GdbServerLauncher::getReportedLauInBytes() const
{
    return d->reportedLauInBytes;
}

bool GdbServerLauncher::isShippedServer() const
{
    return d->shippedServer;
}

std::string GdbServerLauncher::getStartupOutput() const
{
    return d->startupOutput;
}

bool GdbServerLauncher::exitedDuringStartup() const
{
    return d->exitedDuringStartup;
}

int GdbServerLauncher::getExitCode() const
{
    return d->exitCode.load();
}

bool GdbServerLauncher::hasExited() const
{
    return d->exited.load();
}

std::string GdbServerLauncher::getErrorString() const
{
    return d->errorString;
}
