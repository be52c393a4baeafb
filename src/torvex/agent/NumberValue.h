#pragma once

#include <rapidjson/document.h>

#include <cstdint>

namespace agent {

// An address or value argument of the GDB tools: a JSON integer from 0 to 4294967295, or a text that
// parseUnsignedText takes with that maximum ("0x1000", "4096"). Anything else (negative, larger, written
// with a fraction or an exponent, another JSON type) is false and leaves `out` unchanged.
bool parseNumberValue(const rapidjson::Value& value, uint32_t& out);

} // namespace agent
