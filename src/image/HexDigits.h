#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Fixed-width hexadecimal fields of the text image formats (Intel hex records, TI boot tables).

// Reads `count` characters from `position` as one hexadecimal number (either letter case). Every
// character must be a digit: signs, spaces and prefixes that strtoul would take are refused.
bool parseHexDigits(const std::string& text, size_t position, size_t count, uint32_t& value);

// `value` as exactly `width` digits with leading zeros (upper case unless `lowerCase`); digits above
// the width are dropped.
std::string hexDigits(uint32_t value, int width, bool lowerCase = false);
