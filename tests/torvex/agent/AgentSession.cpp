/*
 * Runs an agent as a child process and exchanges lines with it through two pipes, while its
 * standard error goes to a file. Output passes from the pipe through fill into mPending, from
 * which readLine cuts lines and readToEnd takes the rest. Reads and waits have deadlines, so a
 * hanging agent fails a test instead of blocking it. The usual order is to send and read, close
 * the input or interrupt, read to the end, then wait. AgentCalls puts numbered JSON-RPC requests
 * on top of this.
 */
#include "AgentSession.h"

#include "../cli/CliProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace agent_test {

namespace {

using SessionClock = std::chrono::steady_clock;

int millisecondsUntil(SessionClock::time_point end)
{
    // Never negative, because poll takes a negative timeout as no limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SessionClock::now()).count();
    return left < 0 ? 0 : int(left);
}

} // namespace

AgentSession::AgentSession(const std::string& program, const std::vector<std::string>& arguments,
    const Environment& environment)
{
    ::signal(SIGPIPE, SIG_IGN);
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
    // own input open and never see it end.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    const std::string errorFile = (mRunDirectory / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    mPid = spawnTool(program, arguments, environment, actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // Only the parent's ends are kept. With the child's output end still open here, reading would
    // never reach the end.
    mInput = toChild[1];
    mOutput = fromChild[0];
}

AgentSession::~AgentSession()
{
    closeInput();
    // A status already collected means the pid may belong to another process by now, so it is not
    // signalled.
    if (mPid > 0 && mStatus < 0)
    {
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
    if (mOutput >= 0)
        ::close(mOutput);
}

void AgentSession::send(const std::string& bytes)
{
    std::size_t written = 0;
    while (written < bytes.size())
    {
        const ssize_t got = ::write(mInput, bytes.data() + written, bytes.size() - written);
        if (got < 0 && errno == EINTR)
            continue;
        // SIGPIPE is ignored, so writing to an ended agent fails here instead of killing the test
        // program.
        ASSERT_GT(got, 0) << "write to the agent: " << std::strerror(errno);
        written += std::size_t(got);
    }
}

void AgentSession::closeInput()
{
    if (mInput >= 0)
        ::close(mInput);
    mInput = -1;
}

bool AgentSession::fill(SessionClock::time_point end)
{
    pollfd descriptor{mOutput, POLLIN, 0};
    if (::poll(&descriptor, 1, millisecondsUntil(end)) <= 0)
        return false;
    char buffer[65536];
    const ssize_t got = ::read(mOutput, buffer, sizeof buffer);
    // Zero is the end of output. Callers see it, a timeout and an error alike as false.
    if (got <= 0)
        return false;
    mPending.append(buffer, std::size_t(got));
    return true;
}

bool AgentSession::readLine(std::string& line, std::chrono::seconds deadline)
{
    const auto end = SessionClock::now() + deadline;
    for (;;)
    {
        const auto newline = mPending.find('\n');
        if (newline != std::string::npos)
        {
            // One read can bring several lines; the rest waits in mPending.
            line = mPending.substr(0, newline);
            mPending.erase(0, newline + 1);
            return true;
        }
        if (SessionClock::now() >= end || !fill(end))
            return false;
    }
}

std::string AgentSession::readToEnd(std::chrono::seconds deadline)
{
    const auto end = SessionClock::now() + deadline;
    while (SessionClock::now() < end && fill(end))
    {
    }
    // Includes bytes received earlier but not yet taken as lines.
    std::string rest;
    rest.swap(mPending);
    return rest;
}

void AgentSession::interrupt()
{
    ::kill(mPid, SIGINT);
}

int AgentSession::wait(std::chrono::seconds deadline)
{
    // A child can be collected only once, so later calls return the stored status.
    if (mStatus >= 0)
        return mStatus;
    const auto end = SessionClock::now() + deadline;
    int status = 0;
    while (::waitpid(mPid, &status, WNOHANG) != mPid)
    {
        if (SessionClock::now() >= end)
        {
            ADD_FAILURE() << "tvx-agent did not end in time; killed";
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Exit status 1 gives 1; an end by SIGKILL, signal 9, gives 137.
    mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return mStatus;
}

std::string AgentSession::errorText() const
{
    try
    {
        return hextest::readFile(mRunDirectory / "stderr.txt");
    }
    catch (const std::exception&)
    {
        return {};
    }
}

AgentCalls::AgentCalls(const std::string& program, const AgentSession::Environment& environment)
    : session(program, {"mcp"}, environment)
{
}

AgentCalls::~AgentCalls()
{
    // Closing the input ends the session, and draining the output keeps the agent from blocking on
    // a full pipe before it is awaited.
    session.closeInput();
    session.readToEnd();
    session.wait();
}

std::string AgentCalls::request(const std::string& method, const std::string& params)
{
    session.sendLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(++mId) + R"(,"method":")" + method +
                     R"(","params":)" + params + "}");
    // The next line is taken as the answer, so requests must not overlap.
    std::string line;
    EXPECT_TRUE(session.readLine(line)) << "no answer to " << method << "; standard error:\n" << session.errorText();
    return line;
}

ToolAnswer AgentCalls::tool(const std::string& name, const std::string& arguments)
{
    ToolAnswer answer =
        readToolAnswer(request("tools/call", R"({"name":")" + name + R"(","arguments":)" + arguments + "}"));
    EXPECT_TRUE(answer.wellFormed) << name;
    return answer;
}

} // namespace agent_test
