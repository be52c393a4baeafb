#pragma once

#include "torvex/agent/McpServer.h"

#include <rapidjson/document.h>

#include <string>
#include <vector>

// The GDB and MCU tools of the catalogue, in catalogue order: run_gdb_script to backtrace, the mcu_* tools,
// and the GDB session tools. Their handlers reach the runner and the engine through the server.
namespace agent {

std::vector<ToolDefinition> gdbScriptTools(McpServer& server);

// A tool of the GDB family: its definition with a closed schema of `properties` (taken over) and `required`.
ToolDefinition gdbToolDefinition(const char* name, std::string description, rapidjson::Document properties,
    const std::vector<std::string>& required, bool writes, ToolHandler handler);

} // namespace agent
