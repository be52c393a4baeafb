#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Runs external command-line utilities as child processes and collects what they print. Each run owns its
// event loop, pipes and child, all on the calling thread; another thread may stop it through a canceller.
namespace subprocess {

// Shared between the thread that runs a child and any thread that wants to stop it.
struct SubprocessCanceller
{
    std::mutex mutex;
    bool cancelled = false;
    // Registered by a running SubprocessRunner::run for the child's life; called under `mutex`.
    std::function<void()> cancelCallback;

    // Sets `cancelled` and stops the child being run, if any.
    void cancel();
    // Clears `cancelled`, so that the canceller may be used for another run.
    void reset();
    bool isCancelled();
};

class SubprocessRunner
{
public:
    // The most each of the two output streams keeps; the rest is read and dropped.
    static constexpr std::size_t kOutputLimit = 16777216;
    static constexpr std::size_t kReadBufferSize = 16384;
    // How long output is still collected after the child ended (or was killed on time-out), so that a
    // background process holding a pipe open cannot keep the run alive.
    static constexpr int kDrainMs = 250;

    struct Result
    {
        bool timedOut = false;
        // Exit status for a normal exit, the signal number for a child ended by a signal, otherwise the raw
        // status. Not an exit status after the runner killed the child.
        int32_t exitCode = -1;
        // Capped output, with a line feed added when it is not empty and does not end with one.
        std::string stdoutText;
        std::string stderrText;
        bool stdoutTruncated = false;
        bool stderrTruncated = false;
    };

    // Starts `program` (a path, never searched in PATH; relative to `workingDirectory`) with `args`, writes
    // `stdinText` to its standard input and closes it, and collects both output streams until the child
    // ended or `timeoutMs` ran out (the child is then killed; with 0 or less, as soon as its whole input has
    // been written; what it wrote is collected for kDrainMs more). An empty or unenterable `workingDirectory`
    // leaves the child in the current directory. The child's environment is this process's, with
    // TORVEX_PARENT_PID set to this process's id.
    // True when the child was started and its end collected (exit, time-out or cancellation); false when
    // the canceller was already cancelled, the child could not be started, or a system call failed.
    static bool run(const std::string& program, const std::vector<std::string>& args, const std::string& stdinText,
        int timeoutMs, Result& result, SubprocessCanceller* canceller, const std::string& workingDirectory);
};

} // namespace subprocess
