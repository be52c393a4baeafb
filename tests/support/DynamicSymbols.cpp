/*
 * Runs nm in a shell and collects the third field of each output line into a set.
 */
#include "support/DynamicSymbols.h"

#include <array>
#include <cstdio>
#include <sstream>

std::set<std::string> definedDynamicSymbols(const std::string& file)
{
    std::set<std::string> names;
    FILE* pipe = popen(("nm -D --defined-only '" + file + "'").c_str(), "r");
    if (!pipe)
        return names;
    std::array<char, 512> line{};
    while (fgets(line.data(), int(line.size()), pipe))
    {
        std::istringstream fields(line.data());
        std::string address, kind, name;
        // A line with fewer than three fields adds nothing.
        if (fields >> address >> kind >> name)
            names.insert(name);
    }
    pclose(pipe);
    return names;
}
