#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>

#include <memory>
#include <string>

class GdbServerLauncher_p;

// Starts a GDB server as a child process and supervises it. The shipped tvx-gdb-server is waited for until
// it writes its one-line JSON ready record, whose port and addressable-unit size are kept; any other server
// only has to stay alive for a grace period. From then on a relay thread copies every line the server
// writes to this process's standard error. The server runs in a process group of its own, which stop()
// kills whole; it gets SIGINT when this process ends, so that a server left behind by a killed caller
// releases its target.
//
// One thread starts, stops and reads the launcher; hasExited() and getExitCode() may also be asked from
// other threads while the relay runs. stop() must not be called from the relay thread.
class GdbServerLauncher
{
public:
    GdbServerLauncher();
    // Stops a running server first.
    ~GdbServerLauncher();
    GdbServerLauncher(const GdbServerLauncher&) = delete;
    GdbServerLauncher& operator=(const GdbServerLauncher&) = delete;

    // Starts `command` (its program, in double quotes when it holds blanks, then its arguments; a bare
    // "tvx-gdb-server" is taken from `toolsDirectory` when it lies there, any other bare name from PATH)
    // and returns once the server is ready (true) or has failed (false, getErrorString()). The shipped
    // server has `readyTimeoutMs` for its ready record, any other `startupGraceMs` to stay alive.
    // `abandon`, when set, is asked at least every 100 ms whether to give up.
    bool start(const std::string& command, const boost::filesystem::path& toolsDirectory, int readyTimeoutMs,
               int startupGraceMs, const boost::function<bool()>& abandon);
    // Kills the server and its process group, ends the relay and reaps the server; harmless when nothing runs.
    void stop();

    // From the ready record: the port (1 to 65535) and the unit size (1 or 2); 0 when none came.
    int getReportedPort() const;
    int getReportedLauInBytes() const;
    bool isShippedServer() const;
    // The server's standard-error lines before it was ready (each with its line feed), the last 8000
    // characters of them.
    std::string getStartupOutput() const;
    // Whether the server ended before the start completed.
    bool exitedDuringStartup() const;
    // The server's exit status, or the number of the signal that ended it; 0 while it runs.
    int getExitCode() const;
    bool hasExited() const;
    std::string getErrorString() const;

private:
    std::unique_ptr<GdbServerLauncher_p> d;
};
