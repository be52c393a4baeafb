#pragma once

#include "torvex/agent/McpServer.h"

#include <string>

namespace agent_test {

// The test build's own tools, after the catalogue. The GDB ones go through the server's GDB tool runner, so
// they find their programs in its tools directory (TORVEX_GDB_TOOLS_DIR):
//   test_run_child      runs tvx-gdb (the sleeping fake of fake_tvx_gdb.py) against a nominal port;
//                       {"exitCode", "result"} once it ends
//   test_start_session  starts the GDB session (tvx-gdb-server: the runner tests' fake server) and answers
//                       its description; with "run_child" true, first runs tvx-gdb on the new session
//   test_throw          throws
//   test_arguments      typed properties (x integer, flag boolean, n number, s string, list array, o object,
//                       any untyped) on a closed schema; answers its arguments
agent::McpServer::ToolSetup testTools();

} // namespace agent_test
