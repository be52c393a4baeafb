/*
 * Parses parameter text strictly, writing the output only on success; the period check builds on
 * the general parser.
 */
#include "kxserial/serial/plugin/ParameterText.h"

#include <charconv>

bool parseDecimalInt(const std::string& text, int& value)
{
    const char* first = text.data();
    const char* const last = text.data() + text.size();
    // from_chars takes a "-" but not a "+".
    if (first != last && *first == '+')
    {
        ++first;
        // Otherwise "+-5" would pass as -5 once the plus is skipped.
        if (first != last && (*first == '-' || *first == '+'))
            return false;
    }
    int parsed = 0;
    const auto [end, status] = std::from_chars(first, last, parsed, 10);
    // "12ms" stops at the "m", short of last; 2147483648 sets an out-of-range status.
    if (status != std::errc() || end != last)
        return false;
    value = parsed;
    return true;
}

bool parsePollPeriodMs(const std::string& text, int& periodMs)
{
    int parsed = 0;
    if (!parseDecimalInt(text, parsed) || parsed <= 0)
        return false;
    periodMs = parsed;
    return true;
}
