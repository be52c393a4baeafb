#pragma once

#include "torvex/agent/McpServer.h"

#include <rapidjson/document.h>

#include <string>

class Torvex;

// The installation and package tools that answer through the programming engine.
namespace agent {

// list_ports, list_targets, get_ccs_base_path, set_ccs_base_path and adapter_maintenance, in catalogue order.
void addEngineTools(McpServer& server, Torvex* engine);
// adapter_maintenance's row (AdapterMaintenance.cpp).
ToolDefinition adapterMaintenanceTool(Torvex* engine);
// verify_raz.
void addRazTool(McpServer& server, Torvex* engine);

// True when the path is not empty and holds the directory common/uscif; a file-system error while looking
// counts as not usable.
bool isUsableEmuPack(const std::string& path);
// The path components joined with one slash each.
std::string joinPath(const std::string& directory, const std::string& relative);

// A handler of the engine's tools; the engine is never null when it runs.
using EngineToolHandler = void (*)(Torvex& engine, const rapidjson::Value& arguments, const rapidjson::Value& id,
    std::string& reply);

// A catalogue row whose handler calls the engine; a server prepared without one (a test's) answers that the
// engine is not loaded.
ToolDefinition engineTool(const char* name, const char* description, rapidjson::Document inputSchema,
    rapidjson::Document outputSchema, bool writes, Torvex* engine, EngineToolHandler handler);

} // namespace agent
