// The script, symbol and frame tools: run_gdb_script, symbol_address, symbol_list, where and backtrace.
#include "torvex/agent/tools/GdbTools.h"

#include "torvex/agent/AgentJson.h"
#include "torvex/agent/FileArgument.h"
#include "torvex/agent/ToolSchemas.h"
#include "torvex/agent/ToolTexts.h"
#include "torvex/agent/tools/GdbToolSupport.h"

#include <boost/format.hpp>

namespace agent {

namespace {

// Serves scripts, symbol lookups and stack positions through the server. gdbScriptTools builds a
// row for each tool with its input schema, and bindTool ties the row's handler to the server. A
// handler checks its own arguments first and, when it refuses one, answers at once without
// starting a run. The symbol tools hand a file to the server's runner directly; where and
// backtrace are small Lua recipes that go through runScriptTool, the same way a caller's own
// script takes. The limits told in the schemas are enforced again in the handlers.
constexpr int kDefaultSymbolLimit = 100;
// The description of 'limit' in gdbScriptTools spells out this bound and the default as plain
// text, so a change here has to be repeated there.
constexpr int kLargestSymbolLimit = 500;
constexpr int kDefaultFrames = 16;
// The schema text of max_frames is formatted from this constant and kDefaultFrames, and follows a
// change by itself.
constexpr int kLargestFrames = 64;

using Arguments = const rapidjson::Value&;
using Id = const rapidjson::Value&;

std::string runGdbScriptDescription()
{
    // The first piece is made a std::string because two literals cannot be joined with +; with a
    // string on the left, the rest is appended to it.
    return std::string("Run an inline Lua 5.4 script against an attached MCU; gdb.emit(value) sets the result. "
                       "Attaches non-intrusively; the script may halt, reset or write the target. It also has "
                       "Lua's io and os: it can touch this host's files and run commands. ") +
           kLiveSystemSafetyNote +
           "API (tables are 1-based; width is bytes per value, default 1): gdb.read_memory(addr, n, width) -> "
           "table; gdb.write_memory(addr, values, width); gdb.read_register(name or number) -> integer; "
           "gdb.write_register(name or number, value); gdb.registers() -> {name = number}; gdb.status() -> table "
           "with state, core, ap; gdb.remote_command(cmd) -> string, e.g. 'halt', 'set core 2'; "
           "gdb.set_breakpoint(addr); gdb.clear_breakpoint(addr); gdb.set_watchpoint(addr, bytes, "
           "'write'|'read'|'access')/clear_watchpoint (F29H85x; C28x with ERAD); after a watch stop status() has "
           "watch_address; the halted PC lags the access; gdb.run_to(addr, timeout_ms) -> reached; gdb.step(), "
           "restart(), async_cont(), interrupt() -> boolean; gdb.is_running(): this script's run is outstanding; "
           "gdb.cont(timeout_ms) blocks until a stop (0: forever; a timeout leaves the run outstanding until "
           "interrupt()); remote_command('resume') leaves it running. " +
           kC28xAddressNote +
           " Errors: step, restart, async_cont, interrupt and cont return false; the other calls raise a Lua error "
           "(pcall catches it). Extras: 'fmt' % {a, b} as string.format; sleep(seconds); print logs. Recipes: "
           "\"require 'status_29h85x'\" runs a script from <install>/scripts (also watch_, watchwrite_, inspect_, "
           "peripherals_, runto_29h85x; status_28x, watch_28x and security_<device> for C28x; security_ resets the "
           "device). Calls take 2-3 s on hardware; batch reads.";
}

const char* const kSymbolAddressDescription =
    "Address of one symbol in an ELF file, read from its symbol table. Returns name, address, size, is_function "
    "and is_global. Addresses and sizes count the addressable units of the target, which are 16-bit words on C28x, "
    "so they read as the .map file lists them -- pass the address straight to mcu_read_memory. Where the file "
    "carries debug information, a variable also reports its 'type', its 'encoding' (signed, unsigned, float, bool, "
    "pointer, aggregate) and the 'elements' of an array, and a function its 'file' and 'line'. Use symbol_list to "
    "find a name.";
const char* const kSymbolListDescription =
    "Symbols of an ELF file, sorted by name, read from its symbol table. Use it to find what a variable or function "
    "is called before reading it with symbol_address and mcu_read_memory.";
const char* const kWhereDescription =
    "Where the target stands, read-only: the program counter, the function and the offset into it from the symbol "
    "table of 'elf', and the source file and line from its debug information. Returns 'state' as well, because the "
    "position of a running target is only the instruction it had reached. Use it after mcu_halt, after a run that "
    "mcu_run_to ended, or on a target that stopped by itself.";
// backtrace_error in this text is the key that the recipe in toolBacktrace sets; rename both or
// neither.
const char* const kBacktraceDescription =
    "Call frames of the target, read-only: the innermost frame first, each with the program counter, the frame "
    "address, and the function, source file and line read from 'elf'. The fields of a frame other than the "
    "innermost name the call it returns to. Halt the target with mcu_halt first, because the frames of a running "
    "target change while they are read. The walk ends at the startup code, and where 'elf' describes no frame for "
    "an address. An interrupt does not end the walk: the frames of the interrupted code follow the handler's. A "
    "walk that ends before the startup code, such as at an address no function covers or at max_frames, reports "
    "the frames it reached and the reason in backtrace_error.";

const char* const kFileDescription = "Path of the ELF file to read: the compiler's .out of the image on the target.";
const char* const kSymbolTimeoutDescription = "Bound on the run (default 60000).";

// The message of an error a gdb.* call raised, without the position of the recipe's line that Lua puts
// before it: the assistant gets tvx-gdb's own words.
const char* const kErrorMessage =
    "local function message(e) return (tostring(e):gsub('^script:%d+: ', '')) end\n";

// Reads the state outside pcall, so a failure there fails the whole script, while a failure to
// find the position still returns the state together with position_error. On success the fields of
// gdb.where are copied into the same flat table as the state.
const std::string kWhereRecipe = std::string(kErrorMessage) +
    "local w = {state = gdb.status().state}\n"
    "local ok, position = pcall(gdb.where)\n"
    "if ok then\n"
    "  for key, value in pairs(position) do w[key] = value end\n"
    "else\n"
    "  w.position_error = message(position)\n"
    "end\n"
    "gdb.emit(w)\n";

// StringRef stores the pointer to the name without copying it, so the name must live as long as
// the document; the callers pass string literals.
void addProperty(rapidjson::Document& properties, const char* name, const char* type, const std::string& description)
{
    auto& allocator = properties.GetAllocator();
    properties.AddMember(rapidjson::StringRef(name), schemaProperty(type, description, allocator), allocator);
}

// Call it after addProperty for the same name: operator[] asserts on a member that does not exist.
// The value is a schema hint for the caller, and the handler has to apply the same default itself.
template <typename Value>
void addDefault(rapidjson::Document& properties, const char* name, Value value)
{
    properties[name].AddMember("default", value, properties.GetAllocator());
}

// The properties that select the connection, in a document of their own so that where can use them
// unchanged and backtrace can add to them.
rapidjson::Document connectionProperties()
{
    rapidjson::Document properties(rapidjson::kObjectType);
    gdbToolInputSchema(properties, properties.GetAllocator());
    return properties;
}

// The file and time limit of the symbol tools; false when the call is already answered.
bool parseSymbolArgs(Arguments arguments, std::string& file, int& timeoutMs, Id id, std::string& response)
{
    const rapidjson::Value* given = findMember(arguments, "file");
    if (!given || !given->IsString())
    {
        McpServer::makeArgumentError(id,
            "Provide 'file': the path of the ELF file (the compiler's .out) whose symbol table is to be read.",
            response);
        return false;
    }
    file = textOf(*given);
    // An empty message means that the file is accepted; any other text is the refusal and goes to
    // the caller as it is.
    std::string message = fileArgumentRefusal("file", file, "Pass the path of the ELF file (the compiler's .out).");
    if (!message.empty())
    {
        McpServer::makeArgumentError(id, message, response);
        return false;
    }
    // The default has to be in place before the parse, which is told only whether the argument is
    // acceptable and starts from this value.
    timeoutMs = kDefaultGdbTimeoutMs;
    if (!parseTimeoutArg(arguments, timeoutMs, message))
    {
        McpServer::makeArgumentError(id, message, response);
        return false;
    }
    return true;
}

// Passes the caller's Lua on unchanged. Only its presence, type and length are checked here;
// connection and time limit stay in the arguments for runScriptTool.
void toolRunGdbScript(McpServer& server, Arguments arguments, Id id, std::string& response)
{
    const rapidjson::Value* script = findMember(arguments, "script");
    if (!script || !script->IsString())
        return McpServer::makeArgumentError(id,
            "run_gdb_script requires 'script' (inline Lua; pass the value to return to gdb.emit).", response);
    // An empty script gets its own message, because the one above would tell a caller who did pass
    // 'script' that it is missing.
    if (script->GetStringLength() == 0)
        return McpServer::makeArgumentError(id, "run_gdb_script requires a non-empty 'script'.", response);
    runScriptTool(server, arguments, textOf(*script), id, response);
}

// Checks the file and time limit, then the name, and only then starts the lookup. A failed run is
// answered with a hint to symbol_list, since a misspelt name is an ordinary cause.
void toolSymbolAddress(McpServer& server, Arguments arguments, Id id, std::string& response)
{
    std::string file;
    int timeoutMs = 0;
    if (!parseSymbolArgs(arguments, file, timeoutMs, id, response))
        return;
    const rapidjson::Value* name = findMember(arguments, "name");
    if (!name || !name->IsString())
        return McpServer::makeArgumentError(id,
            "symbol_address requires 'name': the symbol to look up, as the .map file spells it.", response);
    GdbToolRunner::RunOutcome outcome;
    if (!server.gdbRunner().lookupSymbol(file, textOf(*name), timeoutMs, outcome))
        return makeRunFailureResult(outcome,
            "Use symbol_list with a 'filter' to find the name, and check that the file is the image on the target.",
            id, response);
    // A default-constructed value is JSON null, the answer when the result carries no "symbol". It
    // is static and const, so calls can share it.
    static const rapidjson::Value kNone;
    const rapidjson::Value* symbol = findMember(outcome.result, "symbol");
    // The symbol is taken out of its wrapper, so the caller finds name and address at the top
    // level.
    McpServer::makeOkResult(symbol ? *symbol : kNone, id, response);
}

void toolSymbolList(McpServer& server, Arguments arguments, Id id, std::string& response)
{
    std::string file;
    int timeoutMs = 0;
    if (!parseSymbolArgs(arguments, file, timeoutMs, id, response))
        return;
    const std::string filter = textMember(arguments, "filter");
    const rapidjson::Value* local = findMember(arguments, "include_local");
    // Anything but a true boolean counts as false: a missing member, or the string "true", leaves
    // the local symbols out.
    const bool includeLocal = local && local->IsBool() && local->GetBool();
    int limit = kDefaultSymbolLimit;
    if (const rapidjson::Value* given = findMember(arguments, "limit"))
    {
        if (!isSigned64(given))
            return McpServer::makeArgumentError(id, "'limit' must be an integer.", response);
        // The range is tested on the 64-bit value, before the cast below. 4294967297 would become
        // 1 if it were narrowed to a 32-bit int first; here it is refused. Values outside 1 to 500
        // are refused and not clamped, so 0 and 501 are errors.
        if (given->GetInt64() < 1 || given->GetInt64() > kLargestSymbolLimit)
            return McpServer::makeArgumentError(id,
                (boost::format("'limit' must be between 1 and %1%.") % kLargestSymbolLimit).str(), response);
        limit = int(given->GetInt64());
    }
    GdbToolRunner::RunOutcome outcome;
    if (!server.gdbRunner().listSymbols(file, filter, includeLocal, limit, timeoutMs, outcome))
        return makeRunFailureResult(outcome, "", id, response);
    McpServer::makeOkResult(outcome.result, id, response);
}

// Insists on 'elf' and then runs the fixed recipe. The path is not read here: it stays in the
// arguments, which runScriptTool receives whole.
void toolWhere(McpServer& server, Arguments arguments, Id id, std::string& response)
{
    const rapidjson::Value* elf = findMember(arguments, "elf");
    if (!elf || !elf->IsString())
        return McpServer::makeArgumentError(id,
            "where requires 'elf': the path of the application's ELF file, which the function and the source "
            "position are read from.",
            response);
    runScriptTool(server, arguments, kWhereRecipe, id, response);
}

void toolBacktrace(McpServer& server, Arguments arguments, Id id, std::string& response)
{
    const rapidjson::Value* elf = findMember(arguments, "elf");
    if (!elf || !elf->IsString())
        return McpServer::makeArgumentError(id,
            "backtrace requires 'elf': the path of the application's ELF file, which the frames, the function "
            "names and the source positions are read from.",
            response);
    // Kept in 64 bits from the argument to the recipe, so no narrowing is involved; the check
    // below holds a given value to 1 to 64.
    int64_t frames = kDefaultFrames;
    if (const rapidjson::Value* given = findMember(arguments, "max_frames"))
    {
        if (!isSigned64(given))
            return McpServer::makeArgumentError(id, "'max_frames' must be an integer.", response);
        if (given->GetInt64() < 1 || given->GetInt64() > kLargestFrames)
            return McpServer::makeArgumentError(id,
                (boost::format("'max_frames' must be between 1 and %1%.") % kLargestFrames).str(), response);
        frames = given->GetInt64();
    }
    // The number is the only part put into the Lua text, and it is a checked integer, so the
    // recipe keeps its shape: with 16 the call reads pcall(gdb.backtrace, 16). On success pcall
    // yields the frames and a reason; a nil reason leaves backtrace_error out of the table. On
    // failure the second result is the error, which is why message is applied to the variable
    // named frames.
    const std::string recipe = std::string(kErrorMessage) +
                               "local r = {state = gdb.status().state}\n"
                               "local ok, frames, reason = pcall(gdb.backtrace, " +
                               std::to_string(frames) +
                               ")\n"
                               "if ok then\n"
                               "  r.frames = frames\n"
                               "  r.backtrace_error = reason\n"
                               "else\n"
                               "  r.backtrace_error = message(frames)\n"
                               "end\n"
                               "gdb.emit(r)\n";
    runScriptTool(server, arguments, recipe, id, response);
}


} // namespace

// Adapts a handler that wants the server to the signature of a tool row. The server is captured by
// reference, so it must outlive the returned handler; the handler itself is captured by value.
ToolHandler bindTool(McpServer& server, ServerHandler handler)
{
    return [&server, handler](Arguments arguments, Id id, std::string& response) {
        handler(server, arguments, id, response);
    };
}

// Assembles a row for the GDB tools, in the session file too. It sets no output schema, unlike
// engineTool, and expects the bare properties: the object around them and the list of required
// names are added here.
ToolDefinition gdbToolDefinition(const char* name, std::string description, rapidjson::Document properties,
    const std::vector<std::string>& required, bool writes, ToolHandler handler)
{
    ToolDefinition tool;
    tool.name = name;
    tool.description = std::move(description);
    tool.inputSchema = objectInputSchema(properties, required);
    tool.handler = std::move(handler);
    tool.writes = writes;
    return tool;
}

// Builds the rows in catalogue order. Each property document is complete before it is moved into
// gdbToolDefinition and must not be used after that. Only run_gdb_script is marked as writing,
// since its Lua can change the target; the recipes and symbol lookups are marked as reading.
std::vector<ToolDefinition> gdbScriptTools(McpServer& server)
{
    std::vector<ToolDefinition> tools;

    rapidjson::Document script(rapidjson::kObjectType);
    addProperty(script, "script", "string",
        "Inline Lua 5.4 source run against the gdb.* API in this tool's description. Pass the value the call "
        "should return to gdb.emit(value).");
    // Adds the connection properties behind 'script' in the same document, using that document's
    // allocator, which has to own whatever is added.
    gdbToolInputSchema(script, script.GetAllocator());
    tools.push_back(gdbToolDefinition("run_gdb_script", runGdbScriptDescription(), std::move(script), {"script"},
        true, bindTool(server, toolRunGdbScript)));

    rapidjson::Document address(rapidjson::kObjectType);
    addProperty(address, "file", "string", kFileDescription);
    addProperty(address, "name", "string", "The symbol to look up, spelled as the .map file does.");
    addProperty(address, "timeout_ms", "integer", kSymbolTimeoutDescription);
    tools.push_back(gdbToolDefinition("symbol_address", kSymbolAddressDescription, std::move(address),
        {"file", "name"}, false, bindTool(server, toolSymbolAddress)));

    rapidjson::Document list(rapidjson::kObjectType);
    addProperty(list, "file", "string", kFileDescription);
    addProperty(list, "filter", "string",
        "Keep only the symbols whose name holds this text (a substring, case-sensitive); omitted lists all of "
        "them.");
    addProperty(list, "include_local", "boolean",
        "List the local symbols too (default false); a C29 image holds over a thousand compiler-generated ones.");
    // Matches toolSymbolList, where an absent include_local is taken as false.
    addDefault(list, "include_local", false);
    addProperty(list, "limit", "integer",
        "How many symbols to return, 1 to 500 (default 100); the result reports the total that matched and "
        "whether it was truncated.");
    addDefault(list, "limit", kDefaultSymbolLimit);
    addProperty(list, "timeout_ms", "integer", kSymbolTimeoutDescription);
    tools.push_back(gdbToolDefinition("symbol_list", kSymbolListDescription, std::move(list), {"file"}, false,
        bindTool(server, toolSymbolList)));

    tools.push_back(gdbToolDefinition("where", kWhereDescription, connectionProperties(), {"elf"}, false,
        bindTool(server, toolWhere)));

    // The connection properties come first and max_frames is added to them; where uses the same
    // set without the addition.
    rapidjson::Document backtrace = connectionProperties();
    addProperty(backtrace, "max_frames", "integer",
        (boost::format("How many frames to walk at most, 1 to %1% (default %2%).") % kLargestFrames % kDefaultFrames)
            .str());
    addDefault(backtrace, "max_frames", kDefaultFrames);
    tools.push_back(gdbToolDefinition("backtrace", kBacktraceDescription, std::move(backtrace), {"elf"}, false,
        bindTool(server, toolBacktrace)));
    return tools;
}

} // namespace agent
