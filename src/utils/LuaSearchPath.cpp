#include "utils/LuaSearchPath.h"

#include <lua.hpp>

#include <sstream>

#include <dlfcn.h>

std::string withoutRelativeSearchEntries(const std::string& searchPath)
{
    std::string kept;
    std::istringstream entries(searchPath);
    std::string entry;
    while (std::getline(entries, entry, ';'))
    {
        if (entry.empty() || entry.front() != '/')
            continue;
        if (!kept.empty())
            kept += ';';
        kept += entry;
    }
    return kept;
}

void exposeLuaApiToModules()
{
    static const bool exposed = [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&lua_newstate), &info) == 0 || !info.dli_fname)
            return false;
        // Already loaded: this only widens its scope (the handle is kept for the life of the process).
        return dlopen(info.dli_fname, RTLD_LAZY | RTLD_GLOBAL | RTLD_NOLOAD) != nullptr;
    }();
    (void)exposed;
}
