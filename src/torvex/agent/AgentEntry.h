#pragma once

#include "torvex/agent/McpServer.h"

namespace agent {

// tvx-agent's whole run: the command line, then the usage, `register` or `mcp`; the exit status.
// `extraTools` adds tools to the MCP server after its catalogue (the test build's own).
int runAgent(int argc, char** argv, const McpServer::ToolSetup& extraTools = {});

} // namespace agent
