#pragma once

#include <dlfcn.h>

#include <fstream>
#include <sstream>
#include <string>

// Reaches the test plug-ins that the factories load, to read their counters.
namespace plugin_test {

inline const std::string kPluginDir = std::string(TVX_BIN_DIR) + "/plugins";

// The plug-in file as the factory maps it (same file, so the same loaded object).
inline void* pluginHandle(const std::string& fileName)
{
    return dlopen((kPluginDir + "/" + fileName).c_str(), RTLD_LAZY);
}

inline int counter(const std::string& fileName, const char* name)
{
    void* handle = pluginHandle(fileName);
    if (!handle)
        return -1000;
    auto function = reinterpret_cast<int (*)()>(dlsym(handle, name));
    return function ? function() : -2000;
}

inline bool isMapped(const std::string& fileName)
{
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("/" + fileName) != std::string::npos;
}

} // namespace plugin_test
