/*
 * Defines four small tools and the setup function that adds them to a server, so that tests can
 * make tool calls end in chosen ways. Two start programs through the server's own GDB runner, one
 * throws and one hands its arguments back. Each builder fills in a definition with its schema and
 * handler, and a handler that returns has written its answer into the response string. The two GDB
 * handlers keep a reference to the server they were built for, so that server must outlive them.
 */
#include "TestTools.h"

#include "torvex/agent/ToolSchemas.h"

#include <stdexcept>

namespace agent_test {

namespace {

// Long enough for any test; the fake child waits to be released or killed.
constexpr int kChildTimeoutMs = 600000;
// A port run never reaches a server: the fake tvx-gdb connects nowhere.
constexpr int kNominalPort = 2331;

using Runner = agent::GdbToolRunner;

// Runs the fake tvx-gdb through the server's runner against `connection`; false with the call answered
// when the run failed.
bool runFakeClient(agent::McpServer& server, const Runner::Connection& connection, const rapidjson::Value& id,
    Runner::RunOutcome& outcome, std::string& response)
{
    if (server.gdbRunner().runScript(connection, "", kChildTimeoutMs, outcome))
        return true;
    agent::McpServer::makeTextResult(id, outcome.error, true, response);
    return false;
}

agent::ToolDefinition runChildTool(agent::McpServer& server)
{
    agent::ToolDefinition tool;
    tool.name = "test_run_child";
    tool.description = "Runs the fake tvx-gdb until it is released or cancelled.";
    tool.inputSchema = agent::emptyInputSchema();
    tool.writes = true;
    tool.handler = [&server](const rapidjson::Value&, const rapidjson::Value& id, std::string& response) {
        Runner::Connection connection;
        connection.port = kNominalPort;
        Runner::RunOutcome outcome;
        if (!runFakeClient(server, connection, id, outcome, response))
            return;
        rapidjson::Document answer(rapidjson::kObjectType);
        // The exit code is reported, not judged: once runScript succeeds, a child that ended with
        // status 3 still gives an ok result holding "exitCode": 3.
        answer.AddMember("exitCode", outcome.exitCode, answer.GetAllocator());
        // Copied with the answer's allocator, since AddMember takes over the value it is given and
        // the outcome keeps its own.
        answer.AddMember("result", rapidjson::Value(outcome.result, answer.GetAllocator()), answer.GetAllocator());
        agent::McpServer::makeOkResult(answer, id, response);
    };
    return tool;
}

agent::ToolDefinition startSessionTool(agent::McpServer& server)
{
    agent::ToolDefinition tool;
    tool.name = "test_start_session";
    tool.description = "Starts the GDB session on the fake tvx-gdb-server; with run_child, then runs the fake "
                       "tvx-gdb on it before answering.";
    rapidjson::Document properties(rapidjson::kObjectType);
    properties.AddMember("run_child", agent::schemaProperty("boolean", "", properties.GetAllocator()),
        properties.GetAllocator());
    tool.inputSchema = agent::objectInputSchema(properties, {});
    tool.writes = true;
    tool.handler = [&server](const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& response) {
        Runner::Connection connection;
        connection.target = "T";
        connection.emuPort = "sim";
        rapidjson::Document info;
        Runner::RunOutcome outcome;
        if (!server.gdbRunner().launchSession(connection, true, info, outcome))
            return agent::McpServer::makeTextResult(id, outcome.error, true, response);
        // Only a JSON true asks for the run; a missing member, false, 1 or the string "true" all
        // leave just the launch.
        const auto runChild = arguments.FindMember("run_child");
        if (runChild != arguments.MemberEnd() && runChild->value.IsTrue())
        {
            // A fresh connection that names the session alone, without the target and emulator
            // port of the launch. The id can be read only now, after launchSession has succeeded.
            Runner::Connection session;
            session.sessionId = server.gdbRunner().sessionId();
            // On failure the response is already written, so nothing may follow. On success the
            // child's outcome is dropped and the session description is the answer.
            if (!runFakeClient(server, session, id, outcome, response))
                return;
        }
        agent::McpServer::makeOkResult(info, id, response);
    };
    return tool;
}

agent::ToolDefinition throwingTool()
{
    agent::ToolDefinition tool;
    tool.name = "test_throw";
    tool.description = "Throws.";
    tool.inputSchema = agent::emptyInputSchema();
    // Leaves the response untouched, so the caller has only the exception to go by.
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
    // StringRef keeps the pointer without copying the text, so names must outlive the schema, as
    // string literals do. The property comes by value because AddMember moves from it.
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
    // Swapped in because a rapidjson document cannot be copied by assignment. The other three
    // tools leave this field as it was constructed.
    tool.outputSchema.Swap(output);
    tool.handler = [](const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& response) {
        agent::McpServer::makeOkResult(arguments, id, response);
    };
    return tool;
}

} // namespace

agent::McpServer::ToolSetup testTools()
{
    // Captures nothing, so one setup can serve several servers: each call builds new definitions,
    // with the GDB handlers tied to the server passed in.
    return [](agent::McpServer& server) {
        server.addTool(runChildTool(server));
        server.addTool(startSessionTool(server));
        server.addTool(throwingTool());
        server.addTool(argumentsTool());
    };
}

} // namespace agent_test
