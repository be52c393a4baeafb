/*
 * Runs tool calls against an in-process MCP server and hands back their answers, either parsed or
 * as the raw response line. The constructor sets the environment variables before it builds the
 * server, and they outlive it. A call can also run on its own thread, so that the calling thread
 * can cancel it by its request id meanwhile.
 */
#include "GdbToolServer.h"

#include "../McpTestServer.h"

#include "image/JsonParse.h"

namespace agent_gdb_test
{

GdbToolServer::GdbToolServer(const std::string& toolsDirectory, const std::string& home)
    : tools("TORVEX_GDB_TOOLS_DIR", toolsDirectory), homeDirectory("HOME", home), docs(corpus.path().string())
{
}

ToolAnswer GdbToolServer::call(const std::string& tool, const std::string& arguments)
{
    return agent_test::readToolAnswer(callLine("1", tool, arguments));
}

std::string GdbToolServer::callLine(const std::string& id, const std::string& tool, const std::string& arguments)
{
    return docs.request(agent_test::toolCall(id, tool, arguments));
}

bool GdbToolServer::cancel(const std::string& requestId)
{
    return docs.server.onOutOfBand(
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + requestId +
        R"(,"reason":"test"}})");
}

BackgroundCall::BackgroundCall(GdbToolServer& server, const std::string& id, const std::string& tool,
                               const std::string& arguments)
    : mThread([this, &server, id, tool, arguments] { mReply = server.callLine(id, tool, arguments); })
{
}

BackgroundCall::~BackgroundCall()
{
    if (mThread.joinable())
        mThread.join();
}

std::string BackgroundCall::reply()
{
    // Joining first makes the reply complete and readable without a lock, and the check lets
    // reply() be called again and the destructor follow.
    if (mThread.joinable())
        mThread.join();
    return mReply;
}

std::string structuredText(const ToolAnswer& answer)
{
    return answer.structured.IsNull() ? "null" : toCompactJson(answer.structured);
}

} // namespace agent_gdb_test
