#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// A program started with its standard output on a pipe, read line by line with deadlines. Destroying it
// kills and reaps a child still running, so none outlives its owner.
class ChildProcess
{
public:
    using Clock = std::chrono::steady_clock;

    // Starts argv[0] (a path) with the remaining arguments; standard error is shared with ours, or goes to
    // the file errorPath names; standard input is ours, or the file inputPath names.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::string& errorPath = "",
                          const std::string& inputPath = "");
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    bool started() const { return mPid > 0; }
    pid_t pid() const { return mPid; }
    std::string startError() const { return mStartError; }

    // The next line without its line break; nothing at the end of the output or when the deadline passes.
    std::optional<std::string> readLine(Clock::time_point deadline);
    // The lines until one satisfies `match` (returned), the end of the output or the deadline.
    template <typename Match> std::optional<std::string> readUntil(Clock::time_point deadline, Match match)
    {
        while (auto line = readLine(deadline))
            if (match(*line))
                return line;
        return std::nullopt;
    }
    // Every line read so far.
    const std::vector<std::string>& lines() const { return mLines; }

    void signal(int number);
    // The wait status once the child ended, or nothing when it still runs at the deadline.
    std::optional<int> wait(Clock::time_point deadline);

private:
    pid_t mPid = -1;
    int mOutput = -1;
    std::string mBuffer;
    bool mEnded = false;
    std::optional<int> mStatus;
    std::vector<std::string> mLines;
    std::string mStartError;
};

// A loopback TCP port kept from other users until destroyed: a socket bound to it with address reuse
// and never listening, so a server that binds the port with address reuse as well can still listen on
// it, while the system hands it to nobody else.
class PortReservation
{
public:
    PortReservation();
    PortReservation(const PortReservation&) = delete;
    PortReservation& operator=(const PortReservation&) = delete;
    ~PortReservation();

    unsigned short port() const { return mPort; }

private:
    int mFd = -1;
    unsigned short mPort = 0;
};

// True once a socket listens on the loopback port (a reservation's own socket is bound, not listening).
bool loopbackPortListening(unsigned short port);
