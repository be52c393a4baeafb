#pragma once

#include <cstdint>
#include <string>

namespace agent {

// An unsigned number given as text: "0x" or "0X" and one or more hexadecimal digits, or one or more
// decimal digits (leading zeros allowed). Anything else (empty, a sign, a blank, "0x" alone, more than 64
// bits, above `max`) is false and leaves `out` unchanged.
bool parseUnsignedText(const std::string& text, uint64_t max, uint64_t& out);

} // namespace agent
