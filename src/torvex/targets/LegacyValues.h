#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Value forms of the legacy XML chip and target descriptions. Those documents come from packages, so
// every value that reaches the generated Lua is either a checked number or an escaped string literal.
namespace legacy {

// Starts the error of a chip or target description that does not load.
inline constexpr char kLoadFailurePrefix[] = "Unable to parse raz data. ";

// A Lua literal as legacy values carry them: a number in any Lua numeral form (decimal or hexadecimal,
// with fraction and exponent) with an optional "-", "true" or "false", or a table constructor of such
// values (nested braces, "," or ";" between items). Blanks around and between items are allowed.
bool isLuaLiteral(const std::string& value);

// Every character is a hexadecimal (decimal) digit; true for an empty text.
bool allHexDigits(const std::string& value);
bool allDecimalDigits(const std::string& value);

// "Invalid value for <element>."
std::string invalidValueMessage(const std::string& element);

// Reads `text` as formatted stream input reads an unsigned hexadecimal number: leading white space
// skipped, an optional "0x" taken, reading stops at the first non-digit. No digit gives 0; a number
// above `maxValue` gives `maxValue`.
uint32_t readHexNumber(const std::string& text, uint32_t maxValue = UINT32_MAX);

// The pieces of a ";"-separated list; empty pieces are dropped, the others kept as they stand.
std::vector<std::string> splitList(const std::string& list);

// Lower-case hexadecimal digits without leading zeros.
std::string lowerHex(uint32_t value);

} // namespace legacy
