#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Lower-case hexadecimal without leading zeros or prefix, independent of any stream's format flags.
inline std::string hexText(uint32_t value)
{
    char text[9];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}
