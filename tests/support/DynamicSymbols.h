#pragma once

#include <set>
#include <string>

// The names that a shared object defines in its dynamic symbol table, as `nm -D --defined-only` lists
// them: what a host can look up in it. Empty when nm cannot be run.
std::set<std::string> definedDynamicSymbols(const std::string& file);
