#pragma once

#include "AgentGdbTestSupport.h"

#include "../DocToolServer.h"

#include <string>
#include <thread>

// The catalogue's GDB tools in a server that is not started (no engine, so no EmuPack directory), with
// TORVEX_GDB_TOOLS_DIR naming `toolsDirectory` and HOME `home` for the object's life.
namespace agent_gdb_test
{

using agent_test::ToolAnswer;

class GdbToolServer
{
public:
    GdbToolServer(const std::string& toolsDirectory, const std::string& home);

    ToolAnswer call(const std::string& tool, const std::string& arguments = "{}");
    // The whole response line of a call with that id.
    std::string callLine(const std::string& id, const std::string& tool, const std::string& arguments = "{}");
    // notifications/cancelled for that id, from the calling thread.
    bool cancel(const std::string& requestId);

    agent::McpServer& server() { return docs.server; }

private:
    ScopedVariable tools;
    ScopedVariable homeDirectory;
    agent_test::TemporaryDirectory corpus;
    agent_test::DocToolServer docs;
};

// One call on a thread of its own, as the event-loop thread runs it while the reader thread cancels.
class BackgroundCall
{
public:
    BackgroundCall(GdbToolServer& server, const std::string& id, const std::string& tool,
                   const std::string& arguments);
    ~BackgroundCall();
    BackgroundCall(const BackgroundCall&) = delete;
    BackgroundCall& operator=(const BackgroundCall&) = delete;
    // Waits for the call's end: its response line, empty when nothing is sent.
    std::string reply();

private:
    std::string mReply;
    std::thread mThread;
};

// The structured content's compact text.
std::string structuredText(const ToolAnswer& answer);

} // namespace agent_gdb_test
