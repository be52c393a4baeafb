#pragma once

#include <string>

// A Lua search path ("package.path" or "package.cpath") without its entries relative to the working
// directory ("./?.lua", "./?.so"): a file that happens to lie where a tool runs must not replace a
// configuration file or cjson.
std::string withoutRelativeSearchEntries(const std::string& searchPath);

// Makes the Lua API of the interpreter library this code uses visible to Lua C modules loaded later
// (cjson's module links no Lua library of its own). A host that opened our shared library with local
// scope would otherwise leave the module's Lua symbols unresolved, and `require` would fail.
void exposeLuaApiToModules();
