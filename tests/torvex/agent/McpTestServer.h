#pragma once

#include "AgentTestFiles.h"
#include "TestTools.h"

#include "torvex/agent/McpServer.h"

#include <string>

namespace agent_test {

// A server that is not started (no engine, no transport), holding the test tools; requests and
// cancellations go straight to its handlers. Its GDB tool runner takes its programs from `toolsDirectory`.
class McpTestServer
{
public:
    explicit McpTestServer(const std::string& toolsDirectory = ".") : toolsSetting("TORVEX_GDB_TOOLS_DIR", toolsDirectory)
    {
        testTools()(server);
    }

    std::string request(const std::string& line)
    {
        std::string reply = "left over";
        server.onRequest(line, reply);
        return reply;
    }
    bool cancel(const std::string& requestId)
    {
        return server.onOutOfBand(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                                  requestId + R"(,"reason":"test"}})");
    }

    ScopedEnvironment toolsSetting;
    agent::McpServer server;
};

// {"jsonrpc":"2.0","id":<id>,"method":"tools/call","params":{"name":<name>,"arguments":<arguments>}}
inline std::string toolCall(const std::string& id, const std::string& name, const std::string& arguments = "{}")
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + name +
           R"(","arguments":)" + arguments + "}}";
}

inline std::string errorReply(const std::string& id, int code, const std::string& message)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
           message + R"("}})";
}

} // namespace agent_test
