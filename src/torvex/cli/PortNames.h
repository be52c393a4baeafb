#pragma once

#include <string>

namespace cli {

// Debug-probe port names: "xds..." and "custom:..." in any case, and "sim".
bool isDebugProbe(const std::string& port);

} // namespace cli
