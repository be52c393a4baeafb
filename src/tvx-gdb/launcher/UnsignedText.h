#pragma once

#include <string>

// Reads `text` as an unsigned number: decimal digits only (leading zeros allowed), or "0x"/"0X" followed by
// one or more hexadecimal digits; no sign, no blank, not empty. True with `value` set when the number fits
// 64 bits and does not exceed `maximum`; false, `value` untouched, otherwise. Shared by the GDB tools for the
// addresses, process ids and values their users type.
bool parseUnsignedText(const std::string& text, unsigned long long maximum, unsigned long long& value);
