#pragma once

#include "torvex/agent/McpServer.h"

#include <rapidjson/document.h>

#include <string>
#include <vector>

// The GDB and MCU tools of the catalogue, in catalogue order: run_gdb_script to backtrace, the mcu_* tools,
// and the GDB session tools. Their handlers reach the runner and the engine through the server.
namespace agent {

// run_gdb_script, symbol_address, symbol_list, where, backtrace.
std::vector<ToolDefinition> gdbScriptTools(McpServer& server);
// mcu_status … mcu_run_to.
std::vector<ToolDefinition> mcuTools(McpServer& server);
// gdb_session_start, gdb_session_status, gdb_session_stop.
std::vector<ToolDefinition> gdbSessionTools(McpServer& server);

// A handler of the GDB family, which reaches the runner and the engine through the server.
using ServerHandler = void (*)(McpServer& server, const rapidjson::Value& arguments, const rapidjson::Value& id,
    std::string& response);
ToolHandler bindTool(McpServer& server, ServerHandler handler);

// A tool of the GDB family: its definition with a closed schema of `properties` (taken over) and `required`.
ToolDefinition gdbToolDefinition(const char* name, std::string description, rapidjson::Document properties,
    const std::vector<std::string>& required, bool writes, ToolHandler handler);

} // namespace agent
