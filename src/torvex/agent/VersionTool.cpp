// The version tool: the agent's and the engine's versions and where this installation keeps its programs,
// so that an assistant can build command lines for what no tool covers.
#include "torvex/agent/McpServer.h"

#include "torvex/agent/AgentJson.h"
#include "torvex/agent/ToolSchemas.h"
#include "torvex/agent/ToolsDirectory.h"
#include "torvex/host/ToolVersion.h"
#include "torvex/impl/Torvex.h"

#include <boost/format.hpp>

#include <array>
#include <filesystem>

namespace agent {

namespace {

// The four program names here are the ones toolVersion looks up, so a change to its list belongs
// in this text too.
const char* const kVersionDescription =
    "Report the tvx-agent and underlying Torvex implementation versions, and where this Torvex installation keeps "
    "its executables: the absolute path of tvx-cli, tvx-gdb, tvx-gdb-server and tvx-server. Use it to build a "
    "command line for what no tool exposes -- raz authoring and signing ('tvx-cli dared...'), programming, and "
    "open-ended tvx-gdb debugging. The executables are not necessarily on PATH (on macOS they sit inside the "
    "application bundle), so ask here instead of assuming a location.";

// Describes the structured result that toolVersion builds; the member names in both functions have
// to stay the same. The tools array is assembled by hand because arraySchemaProperty gives its
// items no properties. Everything comes from one allocator, so the nested values can be moved into
// each other without copies.
rapidjson::Document versionOutputSchema()
{
    rapidjson::Document schema(rapidjson::kObjectType);
    auto& allocator = schema.GetAllocator();
    rapidjson::Value itemProperties(rapidjson::kObjectType);
    itemProperties.AddMember("name", schemaProperty("string", "Executable base name, e.g. 'tvx-cli'.", allocator),
        allocator);
    itemProperties.AddMember("path", schemaProperty("string", "Absolute path of the executable.", allocator),
        allocator);
    itemProperties.AddMember("present",
        schemaProperty("boolean", "True when the executable exists at that path.", allocator), allocator);
    // The schema of one array element: an object with name, path and present.
    rapidjson::Value item(rapidjson::kObjectType);
    item.AddMember("type", "object", allocator);
    item.AddMember("properties", itemProperties, allocator);
    rapidjson::Value tools(rapidjson::kObjectType);
    tools.AddMember("type", "array", allocator);
    tools.AddMember("items", item, allocator);

    rapidjson::Value properties(rapidjson::kObjectType);
    properties.AddMember("agentVersion", schemaProperty("string", "tvx-agent version.", allocator), allocator);
    properties.AddMember("implementationVersion",
        schemaProperty("string", "Torvex implementation version.", allocator), allocator);
    properties.AddMember("agentExecutable",
        schemaProperty("string", "Absolute path of the running tvx-agent.", allocator), allocator);
    properties.AddMember("installDir",
        schemaProperty("string", "Directory this Torvex installation's executables live in.", allocator), allocator);
    properties.AddMember("tools", tools, allocator);
    schema.AddMember("type", "object", allocator);
    schema.AddMember("properties", properties, allocator);
    return schema;
}

// A regular file, links followed; anything else, or an error, is no executable.
bool isPresent(const std::string& path)
{
    // The overload with an error code does not throw, so a dangling link or an unreadable
    // directory simply gives false.
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

} // namespace

ToolDefinition McpServer::versionTool()
{
    ToolDefinition tool;
    tool.name = "version";
    tool.description = kVersionDescription;
    tool.inputSchema = emptyInputSchema();
    tool.outputSchema = versionOutputSchema();
    // The lambda holds a plain pointer to the server, so the definition must not be called after
    // the server is gone.
    tool.handler = [this](const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& reply) {
        toolVersion(arguments, id, reply);
    };
    return tool;
}

void McpServer::toolVersion(const rapidjson::Value&, const rapidjson::Value& id, std::string& reply)
{
    // Stays empty without an engine; the call still succeeds and reports an empty implementation
    // version.
    std::string engineVersion;
    if (mEngine)
        mEngine->getVersion(engineVersion);
    // Throws when the path cannot be read, and so may toolsDirectory below; runTool then turns the
    // exception into the tool's answer.
    const std::string agentPath = executablePath();
    // Taken from the executable even when TORVEX_GDB_TOOLS_DIR is set, so the two directories can
    // differ.
    const std::string installDir = std::filesystem::path(agentPath).parent_path().string();
    const std::string gdbToolsDir = toolsDirectory();

    rapidjson::Document structured(rapidjson::kObjectType);
    auto& allocator = structured.GetAllocator();
    // The version constant is referenced without a copy, while the values worked out in this call
    // are copied into the document.
    structured.AddMember("agentVersion", rapidjson::StringRef(host::kToolVersion), allocator);
    structured.AddMember("implementationVersion", textValue(engineVersion, allocator), allocator);
    structured.AddMember("agentExecutable", textValue(agentPath, allocator), allocator);
    structured.AddMember("installDir", textValue(installDir, allocator), allocator);

    // The text repeats the structured data for a client that shows only text, so a new field
    // usually needs a line in both.
    std::string text = (boost::format("tvx-agent %1%, Torvex implementation %2%") % host::kToolVersion % engineVersion)
                           .str() +
                       "\nInstall directory: " + installDir + "\ntvx-agent: " + agentPath;
    bool missing = false;
    rapidjson::Value tools(rapidjson::kArrayType);
    const std::array<const char*, 4> names{"tvx-cli", "tvx-gdb", "tvx-gdb-server", "tvx-server"};
    // Each name becomes a std::string so that the comparisons below compare characters, not
    // pointers.
    for (const std::string name : names)
    {
        // Only these two follow the override. With the agent in /opt/tvx/bin and
        // TORVEX_GDB_TOOLS_DIR=/opt/gdb, tvx-gdb is looked up as /opt/gdb/tvx-gdb and tvx-cli as
        // /opt/tvx/bin/tvx-cli.
        const bool gdbTool = name == "tvx-gdb" || name == "tvx-gdb-server";
        const std::string path = (std::filesystem::path(gdbTool ? gdbToolsDir : installDir) / name).string();
        // A program that is not there stays in the list with the path where it was expected.
        const bool present = isPresent(path);
        rapidjson::Value entry(rapidjson::kObjectType);
        entry.AddMember("name", textValue(name, allocator), allocator);
        entry.AddMember("path", textValue(path, allocator), allocator);
        entry.AddMember("present", present, allocator);
        tools.PushBack(entry, allocator);
        text += "\n" + name + ": " + path;
        if (!present)
        {
            text += " (not installed)";
            missing = true;
        }
    }
    structured.AddMember("tools", tools, allocator);
    text += "\nThese executables are not necessarily on PATH: run them by the absolute path above.";
    // Added once after the loop, however many programs are missing.
    if (missing)
        text += " An executable marked 'not installed' is missing from this installation, so a command line that "
                "needs it cannot run.";
    // Missing programs change the flags and the text, but the call ends in the same kind of
    // result.
    makeToolResult(id, text, structured, false, reply);
}

} // namespace agent
