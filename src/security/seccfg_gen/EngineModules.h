#pragma once

#include <string>
#include <vector>

// One engine module as the interpreter receives it: its module name and its Lua source in Base64.
struct EngineModule
{
    std::string name;
    std::string base64Source;
};

// The generator engine's modules in the order they are preloaded.
const std::vector<EngineModule>& engineModules();
