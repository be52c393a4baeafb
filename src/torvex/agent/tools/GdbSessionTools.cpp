// The GDB session tools: start the one kept tvx-gdb-server, report it with a probe of its target, stop it.
#include "torvex/agent/tools/GdbTools.h"

#include "image/JsonParse.h"
#include "torvex/agent/AgentJson.h"
#include "torvex/agent/ToolSchemas.h"
#include "torvex/agent/tools/GdbToolSupport.h"

#include <boost/format.hpp>

namespace agent {

namespace {

// Manages the single GDB session that stays up between calls. The session belongs to the server's
// gdbRunner; the handlers keep nothing between calls. Starting parses the connection and hands out
// a session_id, status reads the registered record and then runs a tiny script against it, and
// stopping reads the record before it ends the session. The record can vanish during a probe, so
// status looks it up again after a failure. gdbSessionTools binds the handlers to the server with
// bindTool and gdbToolDefinition.
constexpr int kStatusProbeTimeoutMs = 15000;

using Arguments = const rapidjson::Value&;
using Id = const rapidjson::Value&;

void toolGdbSessionStart(McpServer& server, Arguments arguments, Id id, std::string& response)
{
    GdbToolRunner::Connection connection;
    int timeoutMs = kDefaultGdbTimeoutMs;
    std::string message;
    if (!parseGdbConnection(arguments, server.engine(), connection, timeoutMs, message))
        return McpServer::makeArgumentError(id, message, response);
    // Must agree with the default that sessionStartProperties declares. A value that is not a
    // boolean is ignored and leaves the target running on attach.
    bool nonIntrusive = true;
    if (const rapidjson::Value* given = findMember(arguments, "non_intrusive"); given && given->IsBool())
        nonIntrusive = given->GetBool();

    rapidjson::Document info(rapidjson::kObjectType);
    GdbToolRunner::RunOutcome outcome;
    // On success info holds the session's record, which is both the source of the text and the
    // structured result. On failure info is left aside and a fresh object carries ok = false with
    // the run's diagnostics.
    if (!server.gdbRunner().launchSession(connection, nonIntrusive, info, outcome))
    {
        rapidjson::Document structured(rapidjson::kObjectType);
        structured.AddMember("ok", false, structured.GetAllocator());
        runDiagnosticsToJson(outcome, structured, structured.GetAllocator());
        return McpServer::makeToolResult(id, runOutcomeMessage(outcome), structured, true, response);
    }
    const std::string text =
        (boost::format("GDB session %1% serving %2% (%3%) on port %4%. Pass session_id to the mcu_* tools and "
                       "run_gdb_script; stop it with gdb_session_stop when done.") %
            textMember(info, "session_id") % connection.target % connection.emuPort % info["port"].GetInt())
            .str();
    McpServer::makeToolResult(id, text, info, false, response);
}

// Tells four cases apart: no session (active false, no error), a session that has ended (active
// and alive false), one that is registered but does not answer (active true, alive false), and one
// that answers, with its status. The second and third are returned as errors.
void toolGdbSessionStatus(McpServer& server, Arguments, Id id, std::string& response)
{
    GdbToolRunner& runner = server.gdbRunner();
    rapidjson::Document structured(rapidjson::kObjectType);
    auto& allocator = structured.GetAllocator();
    if (!runner.getSessionInfo(structured))
    {
        rapidjson::Document none(rapidjson::kObjectType);
        none.AddMember("active", false, none.GetAllocator());
        return McpServer::makeToolResult(id, "No GDB session is active.", none, false, response);
    }
    const std::string sessionId = textMember(structured, "session_id");
    const int port = structured["port"].GetInt();
    // Completes the record that getSessionInfo filled, so an ended session is still named in the
    // answer. Both callers return right after it; the members must be added once only, because
    // RapidJSON does not reject duplicate names.
    const auto answerEnded = [&](const std::string& ended) {
        structured.AddMember("active", false, allocator);
        structured.AddMember("alive", false, allocator);
        structured.AddMember("error", textValue(ended, allocator), allocator);
        McpServer::makeToolResult(id, ended, structured, true, response);
    };
    std::string ended;
    // Asked before the probe, so that a server already known to be gone is reported without
    // running a script against it.
    if (runner.checkSessionEnded(ended))
        return answerEnded(ended);

    // Only the session id is set: the probe goes to the running server and names no target or
    // debug probe of its own.
    GdbToolRunner::Connection session;
    session.sessionId = sessionId;
    GdbToolRunner::RunOutcome outcome;
    const bool alive = runner.runScript(session, "gdb.emit(gdb.status())\n", kStatusProbeTimeoutMs, outcome);
    // The run itself may find that the server has exited and drop the session: the session is then no
    // longer registered, and is reported as ended.
    rapidjson::Document stillActive;
    if (!alive && !runner.getSessionInfo(stillActive))
        return answerEnded(outcome.error);
    // From here on the session is known to be registered, so active is true whether or not the
    // probe succeeded.
    structured.AddMember("active", true, allocator);
    structured.AddMember("alive", alive, allocator);
    if (!alive)
    {
        runDiagnosticsToJson(outcome, structured, allocator);
        const std::string text = (boost::format("Session %1% is registered but its server did not answer. Stop it "
                                                "with gdb_session_stop and start a new one.\n%2%") %
                                     sessionId % runOutcomeMessage(outcome))
                                     .str();
        return McpServer::makeToolResult(id, text, structured, true, response);
    }
    // Copies the result into structured's allocator. AddMember takes over the value it is given,
    // and the original is needed once more for the text below.
    structured.AddMember("status", rapidjson::Value(outcome.result, allocator), allocator);
    const std::string text = (boost::format("Session %1% is serving on port %2%; target status: %3%") % sessionId %
                                 port % toCompactJson(outcome.result))
                                 .str();
    McpServer::makeToolResult(id, text, structured, false, response);
}

void toolGdbSessionStop(McpServer& server, Arguments, Id id, std::string& response)
{
    GdbToolRunner& runner = server.gdbRunner();
    rapidjson::Document info(rapidjson::kObjectType);
    // Read before the stop, since the record describes an active session and the id is wanted for
    // the answer. The return value is not needed: without a record the text below does without the
    // id.
    runner.getSessionInfo(info);
    rapidjson::Document structured(rapidjson::kObjectType);
    auto& allocator = structured.GetAllocator();
    if (!runner.stopSession())
    {
        structured.AddMember("ok", false, allocator);
        structured.AddMember("error", textValue(runner.lastError(), allocator), allocator);
        return McpServer::makeToolResult(id, runner.lastError(), structured, true, response);
    }
    structured.AddMember("stopped", true, allocator);
    const std::string sessionId = textMember(info, "session_id");
    // IsObject comes first because HasMember asserts on any other type. The id is added only when
    // the record had one, so no empty session_id is reported.
    if (info.IsObject() && info.HasMember("session_id"))
        structured.AddMember("session_id", textValue(sessionId, allocator), allocator);
    const std::string text =
        sessionId.empty()
            ? std::string("GDB session stopped; the server was terminated and the debug probe released.")
            : (boost::format("GDB session %1% stopped; the server was terminated and the debug probe released.") %
                  sessionId)
                  .str();
    McpServer::makeToolResult(id, text, structured, false, response);
}


// The properties of gdb_session_start. Which of them are required is not said here but in the list
// that gdbSessionTools passes with them: target and emu_port.
rapidjson::Document sessionStartProperties()
{
    rapidjson::Document properties(rapidjson::kObjectType);
    auto& allocator = properties.GetAllocator();
    const auto add = [&](const char* name, const char* type, const char* description) {
        // The name is stored as a pointer and not copied, so add must be given string literals or
        // other text that outlives the document.
        properties.AddMember(rapidjson::StringRef(name), schemaProperty(type, description, allocator), allocator);
    };
    add("target", "string", "Target configuration name from list_targets (e.g. '29H85xTU9,TU8-CPU1_JTAG').");
    add("emu_port", "string",
        "Debug probe port from list_ports: 'xds110', or 'xds110:<serial>' to pick one of several probes; 'sim' is "
        "the built-in simulator.");
    add("core", "integer", "C29 CPU to attach to initially (1, 2 or 3); omit for the target default. Excludes 'ap'.");
    add("ap", "integer",
        "Debug access port to attach through initially, passed to the server as <emu_port>:{\"ap\":N} (F29H85x: 0 "
        "HSM SEC-AP, 1 C29 SEC-AP, 2 CPU1, 4 CPU2, 5 CPU3). Excludes 'core'.");
    add("non_intrusive", "boolean",
        "Attach without halting the target (default true). Set false only when the target must be halted on "
        "attach.");
    // Possible only after the add above has created the property, as operator[] asserts on a
    // missing member.
    properties["non_intrusive"].AddMember("default", true, allocator);
    return properties;
}

} // namespace

// Builds the three rows. Start and stop are marked as writing because they take and release the
// probe; status is marked as reading. Status and stop take no arguments, as there is only one
// session to mean, and pass an empty object of properties.
std::vector<ToolDefinition> gdbSessionTools(McpServer& server)
{
    std::vector<ToolDefinition> tools;
    tools.push_back(gdbToolDefinition("gdb_session_start",
        "Start a persistent GDB server session for workflows that span several tool calls (halt -> inspect -> "
        "resume): the server keeps the probe attached between calls, so a halt and the selected core persist. "
        "Breakpoints last one call: set one and run to it within one run_gdb_script, or use mcu_run_to. Returns the "
        "session_id to pass to the mcu_* tools and run_gdb_script. One session at a time; the server is terminated "
        "by gdb_session_stop and on shutdown. The session occupies the debug probe until stopped.",
        sessionStartProperties(), {"target", "emu_port"}, true, bindTool(server, toolGdbSessionStart)));

    tools.push_back(gdbToolDefinition("gdb_session_status",
        "Report the active GDB session (id, port, target) and probe it for its live target status. Read-only; "
        "reports that no session is active rather than failing.",
        rapidjson::Document(rapidjson::kObjectType), {}, false, bindTool(server, toolGdbSessionStatus)));
    tools.push_back(gdbToolDefinition("gdb_session_stop",
        "Stop the active GDB session: the managed tvx-gdb-server exits, the debug probe is released, and the "
        "session_id becomes invalid. The probe releases a halted target, which then runs.",
        rapidjson::Document(rapidjson::kObjectType), {}, true, bindTool(server, toolGdbSessionStop)));
    return tools;
}

} // namespace agent
