/*
 * Derives both locations from the running executable; the environment variable replaces only the
 * directory of the GDB tools, not the executable's path.
 */
#include "torvex/agent/ToolsDirectory.h"

#include <boost/dll/runtime_symbol_info.hpp>

#include <cstdlib>

namespace agent {

std::string executablePath()
{
    return boost::dll::program_location().string();
}

std::string toolsDirectory()
{
    const char* configured = std::getenv("TORVEX_GDB_TOOLS_DIR");
    if (configured && *configured)
        return configured;
    return boost::dll::program_location().parent_path().string();
}

} // namespace agent
