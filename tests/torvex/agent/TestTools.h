#pragma once

#include "torvex/agent/McpServer.h"

#include <string>

namespace agent_test {

// The test build's own tools, after the catalogue:
//   test_run_child  runs <toolsDirectory>/tvx-gdb (the fake of fake_tvx_gdb.py) through the subprocess
//                   runner with the server's canceller; {"exitCode", "output"} once it ends
//   test_throw      throws
//   test_arguments  typed properties (x integer, flag boolean, n number, s string, list array, o object,
//                   any untyped) on a closed schema; answers its arguments
agent::McpServer::ToolSetup testTools(const std::string& toolsDirectory);

} // namespace agent_test
