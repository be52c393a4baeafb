/*
 * Starts a program with its standard input and output on pipes and exchanges text lines with it.
 * The constructor forks and keeps the parent's two pipe ends; readLine collects output in mPending
 * until a newline arrives, and writeLine sends one line. Either wait() or the destructor reaps the
 * child, and mPid tells the destructor whether that is already done.
 */
#include "support/PeerProcess.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

using PeerClock = std::chrono::steady_clock;
constexpr int kPeerWaitMs = 20000;

} // namespace

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& arguments)
{
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
    {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // execv takes pointers into the strings of `words`, which must stay unchanged until then, and
    // a null at the end.
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    mPid = ::fork();
    if (mPid == 0)
    {
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        ::close(toChild[0]);
        ::close(toChild[1]);
        ::close(fromChild[0]);
        ::close(fromChild[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    mInput = toChild[1];
    // The child's ends are closed above: a write end left open here would keep readLine from ever
    // seeing end of output.
    mOutput = fromChild[0];
    ::signal(SIGPIPE, SIG_IGN);
}

PeerProcess::~PeerProcess()
{
    closeInput();
    if (mPid > 0)
    {
        // A peer still running after the test is stopped hard.
        if (::waitpid(mPid, nullptr, WNOHANG) == 0)
        {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    if (mOutput >= 0)
        ::close(mOutput);
}

std::string PeerProcess::readLine()
{
    // One deadline covers the whole line, however many reads it takes.
    const auto end = PeerClock::now() + std::chrono::milliseconds(kPeerWaitMs);
    for (;;)
    {
        const auto newline = mPending.find('\n');
        if (newline != std::string::npos)
        {
            // A read may bring two lines at once; the second stays in mPending for the next call.
            auto line = mPending.substr(0, newline);
            mPending.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - PeerClock::now()).count();
        if (left <= 0 || mOutput < 0)
            return "";
        pollfd descriptor{mOutput, POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[256];
        const auto got = ::read(mOutput, buffer, sizeof(buffer));
        if (got <= 0)
            return "";
        mPending.append(buffer, static_cast<std::size_t>(got));
    }
}

void PeerProcess::writeLine(const std::string& line)
{
    const auto text = line + "\n";
    ASSERT_EQ(::write(mInput, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void PeerProcess::closeInput()
{
    if (mInput >= 0)
        ::close(mInput);
    mInput = -1;
}

void PeerProcess::kill()
{
    ::kill(mPid, SIGKILL);
}

int PeerProcess::wait()
{
    int status = 0;
    if (mPid <= 0 || ::waitpid(mPid, &status, 0) != mPid)
        return -1;
    // A reaped id may be given to another process, so the destructor must not signal it.
    mPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
