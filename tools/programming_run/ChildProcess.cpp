/*
 * Starts a program with its standard output on a pipe and hands that output out line by line, and
 * also picks and watches loopback ports. The constructor leaves either a pid and the pipe's read
 * end or an error text. Reading and waiting are separate: the end of the output does not reap the
 * child, only wait or the destructor does. Once a wait status is stored, no more signals are sent
 * to that pid.
 */
#include "ChildProcess.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& errorPath,
                           const std::string& inputPath)
{
    if (argv.empty())
    {
        mStartError = "No program given.";
        return;
    }
    int pipeEnds[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; a stray copy of the
    // write end would hold back the end of the output. The duplicate made for the child's standard
    // output does not carry the flag and stays open.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
    {
        mStartError = std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    if (!errorPath.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    if (!inputPath.empty())
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inputPath.c_str(), O_RDONLY, 0);
    // The child starts with no signal blocked, whatever the starting thread blocks, and takes SIGINT as a
    // shell would give it even where the test runner ignores it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> arguments;
    // The pointers refer to the caller's strings, which outlive the spawn call; the null entry
    // ends the list.
    for (const auto& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so errno is not consulted.
    const int error = posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeEnds[1]);
    if (error != 0)
    {
        ::close(pipeEnds[0]);
        mStartError = argv[0] + ": " + std::strerror(error);
        return;
    }
    mPid = pid;
    mOutput = pipeEnds[0];
}

ChildProcess::~ChildProcess()
{
    // After the child is reaped its pid may belong to another process, so a known status rules out
    // the kill.
    if (mPid > 0 && !mStatus)
    {
        ::kill(mPid, SIGKILL);
        int status = 0;
        while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR)
        {
        }
    }
    if (mOutput >= 0)
        ::close(mOutput);
}

// A buffered line is returned even after the deadline. At the deadline an unfinished line stays
// buffered for the next call: after "ab\ncd" the first call gives "ab" and "cd" waits for its line
// break.
std::optional<std::string> ChildProcess::readLine(Clock::time_point deadline)
{
    for (;;)
    {
        const auto end = mBuffer.find('\n');
        if (end != std::string::npos)
        {
            std::string line = mBuffer.substr(0, end);
            mBuffer.erase(0, end + 1);
            mLines.push_back(line);
            return line;
        }
        if (mEnded || mOutput < 0)
            return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd descriptor{mOutput, POLLIN, 0};
        // One wait lasts at most a second, which also keeps the value within an int; with 2500 ms
        // left the waits are 1000, 1000 and 500.
        const int ready = ::poll(&descriptor, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR)
            return std::nullopt;
        if (ready <= 0)
            continue;
        char chunk[4096];
        const ssize_t count = ::read(mOutput, chunk, sizeof(chunk));
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // Zero bytes means every write end is closed, which is why the constructor closes its own
        // copy after the spawn.
        if (count <= 0)
        {
            mEnded = true;
            // A last line without its line break still counts.
            if (!mBuffer.empty())
            {
                std::string line;
                line.swap(mBuffer);
                mLines.push_back(line);
                return line;
            }
            return std::nullopt;
        }
        mBuffer.append(chunk, static_cast<std::size_t>(count));
    }
}

void ChildProcess::signal(int number)
{
    if (mPid > 0 && !mStatus)
        ::kill(mPid, number);
}

std::optional<int> ChildProcess::wait(Clock::time_point deadline)
{
    // A reaped child cannot be waited for twice, so later calls get the stored status; a child
    // that never started gives nothing.
    if (mPid <= 0 || mStatus)
        return mStatus;
    for (;;)
    {
        int status = 0;
        const pid_t done = ::waitpid(mPid, &status, WNOHANG);
        if (done == mPid)
        {
            mStatus = status;
            return mStatus;
        }
        if (done < 0 && errno != EINTR)
            return std::nullopt;
        // Tested after waitpid, so a deadline already past still allows one look.
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

PortReservation::PortReservation()
{
    mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0)
        return;
    const int on = 1;
    ::setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // The port is left at zero, which lets the system choose a free one; getsockname then reads it
    // back in network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // On failure the port stays 0 and the destructor closes the socket.
    if (::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    mPort = ntohs(address.sin_port);
}

PortReservation::~PortReservation()
{
    if (mFd >= 0)
        ::close(mFd);
}

bool loopbackPortListening(unsigned short port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // The first line holds the column headings.
    std::getline(table, line);
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // The local field is a hexadecimal address and port: "0100007F:1F90" gives 0x1F90, port
        // 8080. State 0A means listening.
        const auto colon = local.find(':');
        if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port && state == "0A")
            return true;
    }
    return false;
}
