// The connection arguments of the GDB tools, their time limit, the body of the script tools and the shapes
// of GDB run results.
#include "torvex/agent/tools/GdbToolSupport.h"

#include "image/JsonParse.h"
#include "torvex/agent/AgentJson.h"
#include "torvex/agent/FileArgument.h"
#include "torvex/agent/ToolSchemas.h"
#include "torvex/impl/Torvex.h"

#include <boost/format.hpp>

namespace agent {

namespace {

// One row of the table that gdbToolInputSchema turns into schema properties. `name` is stored in
// the schema by reference, so it has to be a string with static lifetime, as the literals below
// are.
struct ConnectionProperty
{
    const char* name;
    const char* type;
    const char* description;
};

// The rows appear in the schema in this order. Each name has to match the key that
// parseGdbConnection looks up, and nothing but the spelling ties the two together: a row renamed
// here alone would advertise an argument that the parser never reads.
const ConnectionProperty kConnectionProperties[] = {
    {"target", "string",
        "Target configuration name from list_targets (e.g. '29H85xTU9,TU8-CPU1_JTAG', "
        "'28P650DK9,DK8,DK7,DK6,SK7,SK6_JTAG'). Required unless 'session_id' or 'port' is given."},
    {"emu_port", "string",
        "Debug probe port from list_ports: 'xds110', or 'xds110:<serial>' to pick one of several probes; 'sim' is "
        "the built-in simulator (no probe or EmuPack). Required together with 'target'."},
    {"session_id", "string",
        "Session id from gdb_session_start; the call then runs against that server instead of spawning one."},
    {"port", "integer",
        "TCP port of a GDB server that is already listening (e.g. one the user started); an alternative to "
        "'target'/'emu_port' and 'session_id'. The call attaches in that server's mode: one started without "
        "--non-intrusive halts a running target when the call connects, read-only calls included."},
    {"core", "integer",
        "C29 CPU to attach to (1, 2 or 3); omit for the target default. Only used when the call spawns its own "
        "server; excludes 'ap'."},
    {"ap", "integer",
        "Debug access port to attach through, passed to the server as <emu_port>:{\"ap\":N} (F29H85x: 0 HSM "
        "SEC-AP, 1 C29 SEC-AP, 2 CPU1, 4 CPU2, 5 CPU3). Only used when the call spawns its own server; excludes "
        "'core'."},
    {"lau_size", "integer",
        "Least-addressable-unit size in bytes (C28x 2, C29x 1). Inferred from the target when omitted; pass it "
        "only to override."},
    {"elf", "string",
        "Path of the application's ELF file (the compiler's .out). With it a script reaches the target by name: "
        "gdb.symbol(name), gdb.read_symbol(path) and gdb.write_symbol(path, value) for a variable, a member or an "
        "element, and gdb.where() for the position of a stopped target. A file built with debug information also "
        "adds pc_file, pc_line and the watch_* position fields to the status."},
    {"timeout_ms", "integer", "Bound on the whole call in milliseconds (default 60000)."},
};

// The member name is kept as a pointer, so callers pass literals. `allocator` has to be that of
// the document `object` belongs to, or the member could outlive its memory.
void addText(rapidjson::Value& object, const char* name, const std::string& text,
    rapidjson::Document::AllocatorType& allocator)
{
    object.AddMember(rapidjson::StringRef(name), textValue(text, allocator), allocator);
}

} // namespace

// The null test lets callers hand in a findMember result as it is, so an absent argument and one
// of the wrong type fail alike. rapidjson keeps 5.0 as a double and 2^63 as unsigned only, so both
// give false.
bool isSigned64(const rapidjson::Value* value)
{
    return value && value->IsInt64();
}

void gdbToolInputSchema(rapidjson::Value& properties, rapidjson::Document::AllocatorType& allocator)
{
    for (const ConnectionProperty& property : kConnectionProperties)
    {
        rapidjson::Value schema = schemaProperty(property.type, property.description, allocator);
        // The advertised default is the same constant parseGdbConnection starts from, so the
        // schema and the behaviour change together.
        if (std::string(property.name) == "timeout_ms")
            schema.AddMember("default", kDefaultGdbTimeoutMs, allocator);
        properties.AddMember(rapidjson::StringRef(property.name), schema, allocator);
    }
}

// Leaves `timeoutMs` as it was when the argument is absent or refused, and writes `message` only
// on a refusal.
bool parseTimeoutArg(const rapidjson::Value& arguments, int& timeoutMs, std::string& message)
{
    const rapidjson::Value* timeout = findMember(arguments, "timeout_ms");
    if (!timeout)
        return true;
    if (!isSigned64(timeout))
    {
        message = "'timeout_ms' must be an integer.";
        return false;
    }
    // The range is tested on the 64-bit value, before it is narrowed: 4294968296 would turn into
    // 1000 as a 32-bit int and pass a later test. Both bounds are accepted, so 1000 and 600000
    // pass and 999 does not.
    const int64_t value = timeout->GetInt64();
    if (value < kMinGdbTimeoutMs || value > kMaxGdbTimeoutMs)
    {
        message = (boost::format("'timeout_ms' must be between %1% and %2%.") % kMinGdbTimeoutMs % kMaxGdbTimeoutMs)
                      .str();
        return false;
    }
    timeoutMs = int(value);
    return true;
}

// The checks run in a fixed order, and the first that fails ends the parse. `connection` may be
// partly filled by then, so it has a meaning only when the result is true. The reset at the start
// keeps values of an earlier use out of this one.
bool parseGdbConnection(const rapidjson::Value& arguments, Torvex* engine, GdbToolRunner::Connection& connection,
    int& timeoutMs, std::string& message)
{
    connection = GdbToolRunner::Connection{};
    timeoutMs = kDefaultGdbTimeoutMs;
    const rapidjson::Value* target = findMember(arguments, "target");
    const rapidjson::Value* emuPort = findMember(arguments, "emu_port");
    const rapidjson::Value* sessionId = findMember(arguments, "session_id");
    // The three types are checked together before any of them is read as text, so the textOf calls
    // below see only strings.
    const std::pair<const char*, const rapidjson::Value*> texts[] = {
        {"target", target}, {"emu_port", emuPort}, {"session_id", sessionId}};
    for (const auto& [name, value] : texts)
    {
        if (value && !value->IsString())
        {
            message = (boost::format("'%1%' must be a string.") % name).str();
            return false;
        }
    }
    if (target)
        connection.target = textOf(*target);
    if (emuPort)
        connection.emuPort = textOf(*emuPort);
    if (sessionId)
    {
        connection.sessionId = textOf(*sessionId);
        // An empty id would leave the field looking as if no session had been named, so it is
        // refused here instead of being taken for an absent argument.
        if (connection.sessionId.empty())
        {
            message = "'session_id' is empty; pass the id gdb_session_start returned, or omit it.";
            return false;
        }
    }
    const rapidjson::Value* port = findMember(arguments, "port");
    // 'target' and 'emu_port' count as one way, since they name a server together. 'port' with
    // 'emu_port' gives 2 and is refused; 'target' alone gives 1 and passes this test. A count of 0
    // passes too and leaves the fields that name a server at their defaults.
    const int ways = (sessionId ? 1 : 0) + (port ? 1 : 0) + (target || emuPort ? 1 : 0);
    if (ways > 1)
    {
        message = "Pass one of 'session_id', 'port', or 'target' with 'emu_port': each names the server the call "
                  "runs against.";
        return false;
    }
    if (port)
    {
        if (!isSigned64(port))
        {
            message = "'port' must be an integer.";
            return false;
        }
        if (port->GetInt64() < 1 || port->GetInt64() > 65535)
        {
            message = "'port' must be between 1 and 65535.";
            return false;
        }
        connection.port = int(port->GetInt64());
    }
    if (const rapidjson::Value* core = findMember(arguments, "core"))
    {
        if (!isSigned64(core) || core->GetInt64() < 1 || core->GetInt64() > 3)
        {
            message = "'core' must be 1, 2 or 3.";
            return false;
        }
        connection.core = int(core->GetInt64());
    }
    if (const rapidjson::Value* ap = findMember(arguments, "ap"))
    {
        constexpr int kLargestAccessPort = 255;
        if (!isSigned64(ap) || ap->GetInt64() < 0 || ap->GetInt64() > kLargestAccessPort)
        {
            message = (boost::format("'ap' must be an access port number from 0 to %1%.") % kLargestAccessPort).str();
            return false;
        }
        connection.ap = int(ap->GetInt64());
    }
    // The test reads the parsed fields, not the arguments, so it relies on a fresh Connection
    // holding a `core` below 1 and an `ap` below 0. Zero cannot stand for an absent 'ap', because
    // 0 is a valid access port.
    if (connection.core >= 1 && connection.ap >= 0)
    {
        message = "'core' and 'ap' both select what the server attaches to; pass one of them. 'core' names a CPU "
                  "and lets the target script choose its access port, 'ap' names the port directly (the security "
                  "access ports have no core number).";
        return false;
    }
    if (const rapidjson::Value* lauSize = findMember(arguments, "lau_size"))
    {
        if (!isSigned64(lauSize) || (lauSize->GetInt64() != 1 && lauSize->GetInt64() != 2))
        {
            message = "'lau_size' must be 1 or 2 bytes.";
            return false;
        }
        connection.lauSize = int(lauSize->GetInt64());
    }
    if (const rapidjson::Value* elf = findMember(arguments, "elf"))
    {
        if (!elf->IsString())
        {
            message = "'elf' must be the path of the application's ELF file.";
            return false;
        }
        connection.elf = textOf(*elf);
        // An empty text means the path was accepted, so `message` serves as both the verdict and
        // the error. After an accepted path it is empty again.
        message = fileArgumentRefusal("elf", connection.elf,
            "Pass the path of the application's ELF file (the compiler's .out).");
        if (!message.empty())
            return false;
    }
    if (!parseTimeoutArg(arguments, timeoutMs, message))
        return false;
    std::string ccsBasePath;
    // The setting is optional: without an engine, or when getSetting returns anything but 0, the
    // field keeps its default and the parse still succeeds.
    if (engine && engine->getSetting("ccs-base-path", ccsBasePath) == 0)
        connection.ccsBasePath = ccsBasePath;
    return true;
}

void runDiagnosticsToJson(const GdbToolRunner::RunOutcome& outcome, rapidjson::Value& object,
    rapidjson::Document::AllocatorType& allocator)
{
    // A timeout takes precedence, so a run that timed out reports no exit code even if it has one.
    // A run with neither gets neither member.
    if (outcome.timedOut)
        object.AddMember("timed_out", true, allocator);
    else if (outcome.hasExitCode)
        object.AddMember("exit_code", outcome.exitCode, allocator);
    const std::pair<const char*, const std::string*> texts[] = {{"layer", &outcome.layer},
        {"exit_meaning", &outcome.exitMeaning}, {"command", &outcome.command}, {"traceback", &outcome.traceback},
        {"error", &outcome.error}, {"diagnostics", &outcome.diagnostics}};
    for (const auto& [name, text] : texts)
    {
        if (!text->empty())
            addText(object, name, *text, allocator);
    }
}

std::string runOutcomeMessage(const GdbToolRunner::RunOutcome& outcome)
{
    // Without diagnostics the error stands alone, with no blank line trailing it.
    if (outcome.diagnostics.empty())
        return outcome.error;
    return outcome.error + "\n\n" + outcome.diagnostics;
}

// `hint` goes only into the readable text, after a space; the structured part does not carry it.
// Error "E", diagnostics "D" and hint "H" give "E", a blank line, then "D H".
void makeRunFailureResult(const GdbToolRunner::RunOutcome& outcome, const std::string& hint,
    const rapidjson::Value& id, std::string& response)
{
    rapidjson::Document structured(rapidjson::kObjectType);
    structured.AddMember("ok", false, structured.GetAllocator());
    runDiagnosticsToJson(outcome, structured, structured.GetAllocator());
    std::string text = runOutcomeMessage(outcome);
    if (!hint.empty())
        text += " " + hint;
    McpServer::makeToolResult(id, text, structured, true, response);
}

// Parses the connection, runs the script within the time limit and turns the outcome into one of
// two result shapes. A refused argument ends the call before the runner is reached, so the target
// has not been touched by then.
void runScriptTool(McpServer& server, const rapidjson::Value& arguments, const std::string& script,
    const rapidjson::Value& id, std::string& response, const ResultPostProcess& postProcess)
{
    GdbToolRunner::Connection connection;
    int timeoutMs = kDefaultGdbTimeoutMs;
    std::string message;
    if (!parseGdbConnection(arguments, server.engine(), connection, timeoutMs, message))
        return McpServer::makeArgumentError(id, message, response);

    GdbToolRunner::RunOutcome outcome;
    const bool succeeded = server.gdbRunner().runScript(connection, script, timeoutMs, outcome);
    // The rewrite has to come before the result is copied into `structured` and printed as text,
    // so that both show the same values. It gets the result's own allocator because the value
    // still belongs to that document.
    if (succeeded && postProcess && !outcome.result.IsNull())
        postProcess(outcome.result, outcome.result.GetAllocator());

    rapidjson::Document structured(rapidjson::kObjectType);
    auto& allocator = structured.GetAllocator();
    structured.AddMember("ok", succeeded, allocator);
    const bool emitted = !outcome.result.IsNull();
    // This is a deep copy made with the new document's allocator. Moving the value instead would
    // empty `outcome.result`, which the success text below still prints. A script that emitted a
    // value before it failed keeps that value beside "ok": false.
    if (emitted)
        structured.AddMember("result", rapidjson::Value(outcome.result, allocator), allocator);
    if (!succeeded)
    {
        runDiagnosticsToJson(outcome, structured, allocator);
        return McpServer::makeToolResult(id, runOutcomeMessage(outcome), structured, true, response);
    }
    structured.AddMember("exit_code", outcome.exitCode, allocator);
    if (!outcome.diagnostics.empty())
        addText(structured, "diagnostics", outcome.diagnostics, allocator);
    // A script that emitted nothing answers "OK." and has no "result" member.
    McpServer::makeToolResult(id, emitted ? toCompactJson(outcome.result) : "OK.", structured, false, response);
}

} // namespace agent
