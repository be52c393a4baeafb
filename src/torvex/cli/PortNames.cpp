/*
 * Recognises debug-probe ports from a lower-cased copy of the name: "XDS1" matches by its prefix,
 * while "sim1" does not, because "sim" must be the whole name.
 */
#include "torvex/cli/PortNames.h"

#include <cctype>

namespace cli {

bool isDebugProbe(const std::string& port)
{
    std::string lower;
    lower.reserve(port.size());
    for (const char c : port)
        lower += char(std::tolower(static_cast<unsigned char>(c)));
    return lower.rfind("xds", 0) == 0 || lower.rfind("custom:", 0) == 0 || lower == "sim";
}

} // namespace cli
