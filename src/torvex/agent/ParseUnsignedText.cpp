/*
 * Reads the whole text digit by digit in the base its prefix selects, and stores the result only
 * after the last check.
 */
#include "torvex/agent/ParseUnsignedText.h"

#include <limits>

namespace agent {

namespace {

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

bool parseUnsignedText(const std::string& text, uint64_t max, uint64_t& out)
{
    // "0x" alone counts as decimal here and then fails at the 'x'.
    const bool hexadecimal = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const unsigned base = hexadecimal ? 16 : 10;
    const std::size_t first = hexadecimal ? 2 : 0;
    if (text.size() <= first)
        return false;
    uint64_t value = 0;
    for (std::size_t i = first; i < text.size(); ++i)
    {
        const int digit = digitValue(text[i], base);
        if (digit < 0)
            return false;
        // Tests for overflow before multiplying: after 1844674407370955161 a decimal 5 still fits,
        // a 6 does not.
        if (value > (std::numeric_limits<uint64_t>::max() - uint64_t(digit)) / base)
            return false;
        value = value * base + uint64_t(digit);
    }
    if (value > max)
        return false;
    out = value;
    return true;
}

} // namespace agent
