#pragma once

#include <string>

namespace agent {

// The running executable's own path, the target of /proc/self/exe; throws when it cannot be read.
std::string executablePath();
// The directory that holds tvx-gdb and tvx-gdb-server: TORVEX_GDB_TOOLS_DIR when it is set and not empty,
// used unchanged, else the executable's directory. Worked out anew at every call; throws when the
// executable's path cannot be read.
std::string toolsDirectory();

} // namespace agent
