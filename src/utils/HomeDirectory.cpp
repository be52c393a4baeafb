#include "utils/HomeDirectory.h"

#include <cstdlib>

std::optional<boost::filesystem::path> findHomeDirectory()
{
    // A set HOME is authoritative, even when empty: the other variables belong to other platforms' shells.
    if (const char* home = std::getenv("HOME"))
        return boost::filesystem::path(home);
    if (const char* profile = std::getenv("USERPROFILE"))
        return boost::filesystem::path(profile);
    const char* drive = std::getenv("HOMEDRIVE");
    const char* homePath = std::getenv("HOMEPATH");
    if (drive && homePath)
        return boost::filesystem::path(drive) / homePath;
    return std::nullopt;
}
