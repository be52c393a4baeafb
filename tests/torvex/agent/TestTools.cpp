#include "TestTools.h"

#include "torvex/agent/ToolSchemas.h"

#include <stdexcept>

namespace agent_test {

namespace {

// Long enough for any test; the fake child waits to be released or killed.
constexpr int kChildTimeoutMs = 600000;

agent::ToolDefinition runChildTool(agent::McpServer& server, const std::string& toolsDirectory)
{
    agent::ToolDefinition tool;
    tool.name = "test_run_child";
    tool.description = "Runs the fake tvx-gdb until it is released or cancelled.";
    tool.inputSchema = agent::emptyInputSchema();
    tool.writes = true;
    tool.handler = [&server, toolsDirectory](const rapidjson::Value&, const rapidjson::Value& id, std::string& response) {
        subprocess::SubprocessRunner::Result result;
        if (!subprocess::SubprocessRunner::run(toolsDirectory + "/tvx-gdb", {"run"}, "", kChildTimeoutMs, result,
                &server.toolCanceller(), ""))
            return agent::McpServer::makeTextResult(id, "The fake tvx-gdb did not run.", true, response);
        rapidjson::Document outcome(rapidjson::kObjectType);
        outcome.AddMember("exitCode", result.exitCode, outcome.GetAllocator());
        outcome.AddMember("output",
            rapidjson::Value(result.stdoutText.data(), rapidjson::SizeType(result.stdoutText.size()),
                outcome.GetAllocator()),
            outcome.GetAllocator());
        agent::McpServer::makeOkResult(outcome, id, response);
    };
    return tool;
}

agent::ToolDefinition throwingTool()
{
    agent::ToolDefinition tool;
    tool.name = "test_throw";
    tool.description = "Throws.";
    tool.inputSchema = agent::emptyInputSchema();
    tool.handler = [](const rapidjson::Value&, const rapidjson::Value&, std::string&) {
        throw std::runtime_error("deliberate failure");
    };
    return tool;
}

agent::ToolDefinition argumentsTool()
{
    agent::ToolDefinition tool;
    tool.name = "test_arguments";
    tool.description = "Answers its arguments.";
    rapidjson::Document properties(rapidjson::kObjectType);
    auto& allocator = properties.GetAllocator();
    const auto add = [&](const char* name, rapidjson::Value property) {
        properties.AddMember(rapidjson::StringRef(name), property, allocator);
    };
    add("x", agent::schemaProperty("integer", "An integer.", allocator));
    add("flag", agent::schemaProperty("boolean", "", allocator));
    add("n", agent::schemaProperty("number", "A number.", allocator));
    add("s", agent::schemaProperty("string", "A text.", allocator));
    add("list", agent::schemaProperty("array", "An array.", allocator));
    add("o", agent::schemaProperty("object", "An object.", allocator));
    add("any", agent::schemaUntypedProperty("An integer or a '0x...' string.", allocator));
    tool.inputSchema = agent::objectInputSchema(properties, {"x"});
    rapidjson::Document output(rapidjson::kObjectType);
    output.AddMember("type", "object", output.GetAllocator());
    tool.outputSchema.Swap(output);
    tool.handler = [](const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& response) {
        agent::McpServer::makeOkResult(arguments, id, response);
    };
    return tool;
}

} // namespace

agent::McpServer::ToolSetup testTools(const std::string& toolsDirectory)
{
    return [toolsDirectory](agent::McpServer& server) {
        server.addTool(runChildTool(server, toolsDirectory));
        server.addTool(throwingTool());
        server.addTool(argumentsTool());
    };
}

} // namespace agent_test
