/*
 * Keeps the entries of a ";"-separated search path that begin with "/", in their order:
 * "./?.lua;/a/?.lua;;" becomes "/a/?.lua".
 */
#include "torvex/targets/LuaSearchPath.h"

#include <sstream>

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
