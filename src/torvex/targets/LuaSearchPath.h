#pragma once

#include <string>

// A Lua search path ("package.path" or "package.cpath") without its entries relative to the working
// directory ("./?.lua", "./?.so"): a file that happens to lie where a tool runs must not replace a
// configuration file or cjson.
std::string withoutRelativeSearchEntries(const std::string& searchPath);
