// tvx-agent's request lines without an engine or a transport: each line of the input goes to one server
// as the reader thread hands it on (the out-of-band filter first, then the dispatcher), so a sequence
// reaches the cancellation queue and the call tracking. Every reply is empty or one JSON-RPC 2.0 object on
// one line.
#include "image/JsonParse.h"
#include "torvex/agent/McpServer.h"
#include "torvex/agent/ToolSchemas.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

void addFuzzTools(agent::McpServer& server)
{
    agent::ToolDefinition echo;
    echo.name = "echo";
    echo.description = "Answers its arguments.";
    rapidjson::Document properties(rapidjson::kObjectType);
    auto& allocator = properties.GetAllocator();
    properties.AddMember("x", agent::schemaProperty("integer", "", allocator), allocator);
    properties.AddMember("s", agent::schemaProperty("string", "", allocator), allocator);
    properties.AddMember("any", agent::schemaUntypedProperty("", allocator), allocator);
    echo.inputSchema = agent::objectInputSchema(properties, {"x"});
    echo.handler = [](const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& response) {
        agent::McpServer::makeOkResult(arguments, id, response);
    };
    server.addTool(std::move(echo));

    agent::ToolDefinition thrower;
    thrower.name = "throw";
    thrower.inputSchema = agent::emptyInputSchema();
    thrower.handler = [](const rapidjson::Value&, const rapidjson::Value&, std::string&) {
        throw std::runtime_error("thrown");
    };
    server.addTool(std::move(thrower));
}

bool isResponse(const std::string& reply)
{
    rapidjson::Document document;
    if (reply.find('\n') != std::string::npos || !parseStrictJson(document, reply) || !document.IsObject())
        return false;
    const auto version = document.FindMember("jsonrpc");
    return version != document.MemberEnd() && version->value == "2.0" && document.HasMember("id");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    agent::McpServer server;
    addFuzzTools(server);
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= input.size())
    {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        const std::string line = input.substr(start, end - start);
        if (!server.onOutOfBand(line))
        {
            std::string reply;
            server.onRequest(line, reply);
            if (!reply.empty() && !isResponse(reply))
                abort();
        }
        start = end + 1;
    }
    return 0;
}
