// The installation tools over the engine: the connection ports and probes, the target catalogue and the
// EmuPack path (ccs-base-path) that JTAG needs. adapter_maintenance is in AdapterMaintenance.cpp.
#include "torvex/agent/tools/EngineTools.h"

#include "torvex/agent/AgentJson.h"
#include "torvex/agent/ToolSchemas.h"
#include "image/JsonParse.h"
#include "torvex/impl/Torvex.h"

#include <filesystem>

namespace agent {

namespace {

// Answers requests about the installation by asking the programming engine and turning its reply
// into two forms at once, a text for reading and a structured JSON value. addEngineTools registers
// the rows; engineTool wraps a handler so that it runs with an engine or is answered without one.
// The two listing tools parse the engine's JSON and check its shape before they read it, because
// the text building afterwards takes members for granted. The two path tools share one engine
// setting and judge the directory with isUsableEmuPack at the time of the call.
const char* const kCcsBasePath = "ccs-base-path";

const char* const kListPortsDescription =
    "Detect connection ports Torvex can use to reach a target: serial ports (always) and connected TI JTAG debug "
    "probes with their serial numbers (XDS110, XDS100, XDS2xx). JTAG detection requires an EmuPack; if none is "
    "configured, use set_ccs_base_path first.";
// The ID splits at the joining underscore: 29H850TU-CPU1_UART is the device name 29H850TU-CPU1 and
// the option UART. toolListTargets prints the two parts apart, so the caller has to join them as
// described here.
const char* const kListTargetsDescription =
    "List the target devices Torvex can program, grouped by device name. Each option reports its communication "
    "interface (serial / can / jtag) so it need not be guessed from the name (e.g. CBL-247.5 is a CAN "
    "bootloader). The --target ID passed to dared / dared-cp / load is the device name and an option joined by "
    "an underscore, e.g. 2808_30MHz or 29H850TU-CPU1_UART. JTAG options appear only when an EmuPack is "
    "configured (see set_ccs_base_path).";
const char* const kGetCcsBasePathDescription =
    "Return the configured TI EmuPack path (ccs-base-path) used for JTAG programming, and whether JTAG "
    "functionality is currently available.";
const char* const kSetCcsBasePathDescription =
    "Set the TI EmuPack path (ccs-base-path) that enables JTAG programming and probe detection. Takes effect "
    "immediately (no restart) and persists across sessions.";

// False for an absent member as well as for one of another type; an empty string passes.
bool isTextMember(const rapidjson::Value& object, const char* name)
{
    const rapidjson::Value* member = findMember(object, name);
    return member && member->IsString();
}

// A member that, when present, has the type the tool's text and output schema rely on.
bool absentOr(const rapidjson::Value& object, const char* name, bool (rapidjson::Value::*is)() const)
{
    const rapidjson::Value* member = findMember(object, name);
    // Presence alone triggers the type check, so a member given as JSON null is refused like any
    // other wrong type: "jtagAvailable": null fails IsBool, while leaving the member out passes.
    return !member || (member->*is)();
}

// An empty array passes, since no element contradicts the rule.
bool isTextArray(const rapidjson::Value& value)
{
    if (!value.IsArray())
        return false;
    for (const auto& element : value.GetArray())
        if (!element.IsString())
            return false;
    return true;
}

// The engine's port description as the text below reads it; anything else is reported as unparsable.
bool isPortDescription(const rapidjson::Value& answer)
{
    const rapidjson::Value* ports = findMember(answer, "ports");
    // The null test has to come first: the later conditions dereference ports. jtagAvailable and
    // ccsBasePath are not read for the text, but they go out in the structured result, where
    // portsOutputSchema promises their types.
    if (!ports || !ports->IsArray() || !absentOr(answer, "jtagAvailable", &rapidjson::Value::IsBool) ||
        !absentOr(answer, "ccsBasePath", &rapidjson::Value::IsString))
        return false;
    if (const rapidjson::Value* notes = findMember(answer, "notes"); notes && !isTextArray(*notes))
        return false;
    for (const auto& port : ports->GetArray())
    {
        // interface and port are mandatory because toolListPorts prints them for each port without
        // asking; serialNumber and name may be missing and are then left out of the line.
        if (!isTextMember(port, "interface") || !isTextMember(port, "port") ||
            !absentOr(port, "serialNumber", &rapidjson::Value::IsString) ||
            !absentOr(port, "name", &rapidjson::Value::IsString))
            return false;
        // toolListPorts calls Size() on the options, which RapidJSON allows on arrays only, so the
        // type must be settled here.
        if (const rapidjson::Value* options = findMember(port, "portOptions"); options && !isTextArray(*options))
            return false;
    }
    return true;
}

// Accepts the catalogue only in the form toolListTargets walks without further checks: each target
// has a name and an options array, and each option has its own name and interface. Empty arrays
// pass at both levels. The count is optional and is not compared with the number of options.
bool isTargetCatalogue(const rapidjson::Value& answer)
{
    const rapidjson::Value* targets = findMember(answer, "targets");
    if (!targets || !targets->IsArray() || !absentOr(answer, "count", &rapidjson::Value::IsInt64))
        return false;
    for (const auto& target : targets->GetArray())
    {
        const rapidjson::Value* options = findMember(target, "options");
        if (!isTextMember(target, "name") || !options || !options->IsArray())
            return false;
        for (const auto& option : options->GetArray())
            if (!isTextMember(option, "option") || !isTextMember(option, "interface"))
                return false;
    }
    return true;
}

// Parses and checks the engine's answer before reading it, then sends the whole parsed document
// along as the structured result. Members that the check does not know therefore still reach the
// caller, though they are missing from the text.
void toolListPorts(Torvex& engine, const rapidjson::Value&, const rapidjson::Value& id, std::string& reply)
{
    // The engine always reports what it found; its result code tells nothing more.
    std::string json;
    engine.getPortInfo(json);
    rapidjson::Document answer;
    if (!parseJson(answer, json) || !isPortDescription(answer))
    {
        McpServer::makeTextResult(id, "Failed to parse port detection result.", true, reply);
        return;
    }

    // operator[] on a missing member is an assertion failure in RapidJSON, not a null;
    // isPortDescription has established that the member exists and is an array.
    const rapidjson::Value& ports = answer["ports"];
    // Finding no port is a normal answer and not a tool error; notes from the engine may still
    // follow and explain it.
    std::string text = ports.Empty() ? "No connection ports detected." : "Detected ports:";
    for (const auto& port : ports.GetArray())
    {
        // A port with interface "serial", port "COM3" and name "USB UART" gives the line "  -
        // [serial] COM3  USB UART"; with a serial number, that comes in parentheses before the
        // name.
        text += "\n  - [" + textMember(port, "interface") + "] " + textMember(port, "port");
        if (isTextMember(port, "serialNumber"))
            text += "  (serial " + textMember(port, "serialNumber") + ")";
        if (isTextMember(port, "name"))
            text += "  " + textMember(port, "name");
        // A single option is the only way to reach the port: not worth a line.
        const rapidjson::Value* options = findMember(port, "portOptions");
        if (options && options->Size() > 1)
            text += "\n      port options: " + joinStrings(*options, ", ");
    }
    if (const rapidjson::Value* notes = findMember(answer, "notes"))
        for (const auto& note : notes->GetArray())
            text += "\nNote: " + textOf(note);
    McpServer::makeToolResult(id, text, answer, false, reply);
}

void toolListTargets(Torvex& engine, const rapidjson::Value&, const rapidjson::Value& id, std::string& reply)
{
    std::string json;
    // Unlike the port query, the result code counts here: anything but 0 is answered as an error
    // with the engine's last error text, and the JSON is not looked at.
    if (engine.getConfigurationTargets(json) != 0)
    {
        McpServer::makeTextResult(id, "No targets available: " + engine.getLastError(), true, reply);
        return;
    }
    rapidjson::Document answer;
    if (!parseJson(answer, json) || !isTargetCatalogue(answer))
    {
        McpServer::makeTextResult(id, "Failed to parse target catalog.", true, reply);
        return;
    }
    std::string text = "Available targets (--target=<name>_<option>; each option's interface in brackets):";
    for (const auto& target : answer["targets"].GetArray())
    {
        // A target "29H850TU-CPU1" with the option "UART" on the interface "serial" reads
        // "29H850TU-CPU1: UART[serial]". A target whose options array is empty keeps its line,
        // ending at the colon.
        text += "\n  " + textMember(target, "name") + ":";
        for (const auto& option : target["options"].GetArray())
            text += " " + textMember(option, "option") + "[" + textMember(option, "interface") + "]";
    }
    McpServer::makeToolResult(id, text, answer, false, reply);
}

// Builds the structured answer that the get and set tools have in common, so both match
// ccsBasePathOutputSchema. An unset path is given as an empty string and not left out.
rapidjson::Document ccsBasePathResult(const std::string& path, bool usable)
{
    rapidjson::Document structured(rapidjson::kObjectType);
    // Values added to a document must come from its own allocator. The allocator moves out with
    // the returned document, so the strings made by textValue stay valid for the caller.
    auto& allocator = structured.GetAllocator();
    structured.AddMember("ccsBasePath", textValue(path, allocator), allocator);
    structured.AddMember("jtagAvailable", usable, allocator);
    return structured;
}

void toolGetCcsBasePath(Torvex& engine, const rapidjson::Value&, const rapidjson::Value& id, std::string& reply)
{
    // A failed read leaves the path empty, which reads as unset.
    std::string path;
    engine.getSetting(kCcsBasePath, path);
    // The directory is looked up on each call and the verdict is not stored with the setting: a
    // pack that was deleted after it was set is reported as unusable from then on.
    const bool usable = isUsableEmuPack(path);
    std::string text;
    if (path.empty())
        text = "ccs-base-path is not set. JTAG programming is disabled; set it with set_ccs_base_path.";
    else
    {
        // A path that fails the check is still shown and is not an error, so that the caller can
        // see which value needs replacing.
        text = "ccs-base-path = " + path;
        if (!usable)
            text += " (warning: no common/uscif directory found; JTAG may not work)";
    }
    McpServer::makeToolResult(id, text, ccsBasePathResult(path, usable), false, reply);
}

// Stores the path first and judges it afterwards. A directory that does not look like an EmuPack
// is therefore kept and reported with a warning text, not refused; only a failed write is an
// error.
void toolSetCcsBasePath(Torvex& engine, const rapidjson::Value& arguments, const rapidjson::Value& id,
    std::string& reply)
{
    // The argument check has refused a path of another type already.
    const rapidjson::Value* given = findMember(arguments, "path");
    if (!given || !given->IsString())
    {
        McpServer::makeTextResult(id, "set_ccs_base_path requires a string 'path'.", true, reply);
        return;
    }
    const std::string path = textOf(*given);
    if (engine.setSetting(kCcsBasePath, path) != 0)
    {
        McpServer::makeTextResult(id, "Failed to set ccs-base-path: " + engine.getLastError(), true, reply);
        return;
    }
    const bool usable = isUsableEmuPack(path);
    std::string text;
    // The empty case must be tested before the fallback: isUsableEmuPack is false for an empty
    // path too, and clearing the setting would otherwise be described as a bad directory.
    if (path.empty())
        text = "Cleared ccs-base-path; JTAG programming is now disabled.";
    else if (usable)
        text = "ccs-base-path set to " + path + ". JTAG programming and probe detection are enabled.";
    else
        text = "ccs-base-path set to " + path + ", but it does not look like a TI EmuPack (no common/uscif "
               "directory). JTAG detection will not work until a valid EmuPack path is provided.";
    McpServer::makeToolResult(id, text, ccsBasePathResult(path, usable), false, reply);
}

// Describes the members that isPortDescription checks in the engine's answer. Change the two
// together, since the answer is passed on as it was parsed.
rapidjson::Document portsOutputSchema()
{
    rapidjson::Document properties(rapidjson::kObjectType);
    auto& allocator = properties.GetAllocator();
    properties.AddMember("ports", arraySchemaProperty("object", allocator), allocator);
    properties.AddMember("jtagAvailable",
        schemaProperty("boolean", "True when a TI EmuPack is configured so JTAG probes can be detected.", allocator),
        allocator);
    properties.AddMember("ccsBasePath",
        schemaProperty("string", "The configured EmuPack path (ccs-base-path), empty if unset.", allocator),
        allocator);
    properties.AddMember("notes", arraySchemaProperty("string", allocator), allocator);
    return objectOutputSchema(properties);
}

// Mirrors isTargetCatalogue: the count is declared as an integer here and held to a 64-bit integer
// there.
rapidjson::Document targetsOutputSchema()
{
    rapidjson::Document properties(rapidjson::kObjectType);
    auto& allocator = properties.GetAllocator();
    properties.AddMember("targets", arraySchemaProperty("object", allocator), allocator);
    properties.AddMember("count",
        schemaProperty("integer", "Total number of target IDs across all devices.", allocator), allocator);
    return objectOutputSchema(properties);
}

// The members are the same for reading and for setting the path; only the wording differs, which
// is why the callers pass it in.
rapidjson::Document ccsBasePathOutputSchema(const char* pathDescription, const char* usableDescription)
{
    rapidjson::Document properties(rapidjson::kObjectType);
    auto& allocator = properties.GetAllocator();
    properties.AddMember("ccsBasePath", schemaProperty("string", pathDescription, allocator), allocator);
    properties.AddMember("jtagAvailable", schemaProperty("boolean", usableDescription, allocator), allocator);
    return objectOutputSchema(properties);
}

rapidjson::Document setCcsBasePathInputSchema()
{
    rapidjson::Document properties(rapidjson::kObjectType);
    auto& allocator = properties.GetAllocator();
    properties.AddMember("path",
        schemaProperty("string",
            "Absolute path to a TI EmuPack 'ccs_base' directory (from a standalone EmuPack, or inside a Code "
            "Composer Studio / UniFlash install). An empty string clears the setting.",
            allocator),
        allocator);
    // Required means that the member must be present, not that it must hold text: "" is a valid
    // argument and clears the setting.
    return objectInputSchema(properties, {"path"});
}

} // namespace

// Adds the slash only where the directory does not end in one: "/opt/emu" and "/opt/emu/" both
// give "/opt/emu/common/uscif". An empty directory yields "/common/uscif", a path from the root,
// so callers must deal with an empty one beforehand.
std::string joinPath(const std::string& directory, const std::string& relative)
{
    if (!directory.empty() && directory.back() == '/')
        return directory + relative;
    return directory + "/" + relative;
}

bool isUsableEmuPack(const std::string& path)
{
    // Without this test an unset path would be joined to "/common/uscif" and looked up from the
    // root of the file system.
    if (path.empty())
        return false;
    std::error_code error;
    // The overload with an error code returns false on failure where the other one throws, so an
    // unreadable or missing path simply counts as unusable. The code itself is not needed.
    return std::filesystem::is_directory(joinPath(path, "common/uscif"), error);
}

// Fills a row and wraps the handler. Both schemas are moved in, as RapidJSON documents cannot be
// copied by assignment.
ToolDefinition engineTool(const char* name, const char* description, rapidjson::Document inputSchema,
    rapidjson::Document outputSchema, bool writes, Torvex* engine, EngineToolHandler handler)
{
    ToolDefinition tool;
    tool.name = name;
    tool.description = description;
    tool.inputSchema = std::move(inputSchema);
    tool.outputSchema = std::move(outputSchema);
    tool.writes = writes;
    // The lambda keeps the bare engine pointer, so the engine must outlive the tool. A null
    // pointer is tested at the call and not at registration: the tools stay in the catalogue
    // without an engine, and the handlers can take a reference.
    tool.handler = [engine, handler](const rapidjson::Value& arguments, const rapidjson::Value& id,
                       std::string& reply) {
        if (engine)
            handler(*engine, arguments, id, reply);
        else
            McpServer::makeTextResult(id, "The programming engine is not loaded.", true, reply);
    };
    return tool;
}

// Registers the rows in the order in which the header lists them. Of the four built here only
// set_ccs_base_path is marked as writing; the row of adapter_maintenance brings its own flag.
void addEngineTools(McpServer& server, Torvex* engine)
{
    server.addTool(engineTool("list_ports", kListPortsDescription, emptyInputSchema(), portsOutputSchema(), false,
        engine, toolListPorts));
    server.addTool(engineTool("list_targets", kListTargetsDescription, emptyInputSchema(), targetsOutputSchema(),
        false, engine, toolListTargets));
    server.addTool(engineTool("get_ccs_base_path", kGetCcsBasePathDescription, emptyInputSchema(),
        ccsBasePathOutputSchema("The configured EmuPack path, empty if unset.", "True when the path is a usable EmuPack."),
        false, engine, toolGetCcsBasePath));
    server.addTool(engineTool("set_ccs_base_path", kSetCcsBasePathDescription, setCcsBasePathInputSchema(),
        ccsBasePathOutputSchema("The stored path.", "True when the path was accepted as a usable EmuPack."), true,
        engine, toolSetCcsBasePath));
    server.addTool(adapterMaintenanceTool(engine));
}

} // namespace agent
