/*
 * Converts a decimal or 0x-prefixed number by hand, digit by digit, and checks for overflow before
 * every step.
 */
#include "tvx-gdb/launcher/UnsignedText.h"

#include <limits>

namespace
{

int digitValue(char c, unsigned base)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool parseUnsignedText(const std::string& text, unsigned long long maximum, unsigned long long& value)
{
    // "0x" alone is not taken as hexadecimal and fails at its x as a decimal digit.
    const bool hexadecimal = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const unsigned base = hexadecimal ? 16 : 10;
    const std::size_t first = hexadecimal ? 2 : 0;
    if (text.size() <= first)
        return false;
    constexpr unsigned long long kLargest = std::numeric_limits<unsigned long long>::max();
    unsigned long long number = 0;
    for (std::size_t i = first; i < text.size(); ++i)
    {
        const int digit = digitValue(text[i], base);
        if (digit < 0)
            return false;
        // Tested before multiplying, which would wrap round: after 1844674407370955161 a decimal 5
        // still fits 64 bits, and a 6 is refused.
        if (number > (kLargest - static_cast<unsigned>(digit)) / base)
            return false;
        number = number * base + static_cast<unsigned>(digit);
    }
    if (number > maximum)
        return false;
    value = number;
    return true;
}
