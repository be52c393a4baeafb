#pragma once

#include "AgentTestFiles.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace agent_test {

// A tvx-agent process talked to as an MCP host would: raw bytes to its standard input, its standard
// output read line by line, its standard error kept in a file. It starts as spawnTool starts a tool. A
// process still running when the object goes is killed.
class AgentSession
{
public:
    using Environment = std::map<std::string, std::string>;

    AgentSession(const std::string& program, const std::vector<std::string>& arguments, const Environment& environment);
    ~AgentSession();
    AgentSession(const AgentSession&) = delete;
    AgentSession& operator=(const AgentSession&) = delete;

    void send(const std::string& bytes);
    void sendLine(const std::string& line) { send(line + "\n"); }
    void closeInput();
    // The next line of standard output, without its LF; false at the end of output or after the deadline.
    bool readLine(std::string& line, std::chrono::seconds deadline = kEventDeadline);
    // Everything still to come on standard output, up to its end.
    std::string readToEnd(std::chrono::seconds deadline = kEventDeadline);
    void interrupt();
    // The exit status, or 128 + the signal that ended it; killed at the deadline.
    int wait(std::chrono::seconds deadline = kEventDeadline);
    std::string errorText() const;

private:
    bool fill(std::chrono::steady_clock::time_point end);

    TemporaryDirectory mRunDirectory;
    pid_t mPid = -1;
    int mInput = -1;
    int mOutput = -1;
    std::string mPending;
    int mStatus = -1;
};

// An agent process ("mcp") and its answers, one request at a time; its input is closed and its end
// awaited when the object goes.
class AgentCalls
{
public:
    AgentCalls(const std::string& program, const AgentSession::Environment& environment);
    ~AgentCalls();

    // The answer line to one request.
    std::string request(const std::string& method, const std::string& params = "{}");
    ToolAnswer tool(const std::string& name, const std::string& arguments = "{}");

    AgentSession session;

private:
    int mId = 0;
};

} // namespace agent_test
