#include "image/HexDigits.h"

namespace {

int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool parseHexDigits(const std::string& text, size_t position, size_t count, uint32_t& value)
{
    if (count == 0 || count > 8 || position > text.size() || text.size() - position < count)
        return false;
    uint32_t result = 0;
    for (size_t i = 0; i < count; ++i)
    {
        const int digit = digitValue(text[position + i]);
        if (digit < 0)
            return false;
        result = (result << 4) | static_cast<uint32_t>(digit);
    }
    value = result;
    return true;
}

std::string hexDigits(uint32_t value, int width, bool lowerCase)
{
    const char* digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string text(static_cast<size_t>(width), '0');
    for (int i = width - 1; i >= 0; --i)
    {
        text[static_cast<size_t>(i)] = digits[value & 0xF];
        value >>= 4;
    }
    return text;
}
