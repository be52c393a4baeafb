#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Fixed-width hexadecimal fields of the text image formats (Intel hex records, TI boot tables).

// The value of one hexadecimal digit (either letter case), or -1 for any other character.
int hexDigitValue(char c);

// Reads `count` characters from `position` as one hexadecimal number (either letter case). Every
// character must be a digit: signs, spaces and prefixes that strtoul would take are refused.
bool parseHexDigits(const std::string& text, size_t position, size_t count, uint32_t& value);

// `value` as exactly `width` digits with leading zeros (upper case unless `lowerCase`); digits above
// the width are dropped.
std::string hexDigits(uint32_t value, int width, bool lowerCase = false);

// Decodes `pairs` pairs of hexadecimal digits (either letter case) from `digits` into `bytes`, one byte a
// pair, and adds the bytes to `sum`. False when any of the characters is not a digit; `bytes` and `sum`
// then hold no meaningful values. The Intel hex reader's inner loop: sixteen pairs at a time where the
// processor has vector registers.
bool decodeHexPairs(const char* digits, size_t pairs, uint8_t* bytes, uint32_t& sum);

// Writes the `count` bytes as hexadecimal pairs (2 * count characters; upper case unless `lowerCase`) at
// `digits` and adds them to `sum`: the inner loop of the Intel hex writer and of the GDB server's memory
// replies, sixteen bytes at a time where there are vector registers.
void encodeHexPairs(const uint8_t* bytes, size_t count, char* digits, uint32_t& sum, bool lowerCase = false);
