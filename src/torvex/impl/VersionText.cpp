// Reading and comparing the version texts of the update check.
#include "torvex/impl/VersionText.h"

#include <boost/regex.hpp>

#include <climits>
#include <tuple>

namespace {

bool isCSpace(char c)
{
    // These are the blanks of the C locale, listed so that the host's locale has no say.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One "%d" conversion: blanks, an optional sign, at least one digit. False when nothing (or nothing in
// range) was read; the caller then stops like sscanf does.
bool readInt(const std::string& text, size_t& pos, int& value)
{
    while (pos < text.size() && isCSpace(text[pos]))
        ++pos;
    bool negative = false;
    // The digits must follow the sign directly: "-5" is read, "- 5" is not.
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
    {
        negative = text[pos] == '-';
        ++pos;
    }
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9')
        return false;
    long long magnitude = 0;
    bool inRange = true;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
    {
        // Digits past the range are still consumed but no longer added up, so a long run of them
        // cannot overflow the sum.
        if (inRange)
        {
            magnitude = magnitude * 10 + (text[pos] - '0');
            // One more than INT_MAX is let through for the negative side: "-2147483648" is
            // accepted, while "2147483648" fails the check below.
            if (magnitude > static_cast<long long>(INT_MAX) + 1)
                inRange = false;
        }
    }
    const long long signedValue = negative ? -magnitude : magnitude;
    if (!inRange || signedValue > INT_MAX || signedValue < INT_MIN)
        return false;
    value = static_cast<int>(signedValue);
    return true;
}

} // namespace

VersionNumbers readVersionNumbers(const std::string& text)
{
    VersionNumbers numbers;
    int* const fields[] = {&numbers.major, &numbers.minor, &numbers.patch, &numbers.build};
    const char separators[] = {'.', '.', '-'};
    size_t pos = 0;
    for (size_t i = 0; i < 4; ++i)
    {
        if (i > 0)
        {
            // A wrong separator ends the reading and keeps what came before: "1.2-3" gives 1, 2,
            // 0, 0, because a dot was due before the patch number.
            if (pos >= text.size() || text[pos] != separators[i - 1])
                break;
            ++pos;
        }
        int value = 0;
        if (!readInt(text, pos, value))
            break;
        *fields[i] = value;
    }
    return numbers;
}

bool isNewerVersion(const std::string& own, const std::string& candidate)
{
    const VersionNumbers a = readVersionNumbers(own);
    const VersionNumbers b = readVersionNumbers(candidate);
    // Fields compare as numbers, so 1.10.0 is newer than 1.9.9, and equal versions give false.
    return std::tie(b.major, b.minor, b.patch, b.build) > std::tie(a.major, a.minor, a.patch, a.build);
}

std::optional<std::string> extractVersion(const std::string& body)
{
    // Checked before the search, which bounds the backtracking a hostile or odd page can cause.
    if (body.size() > kMaxVersionBodySize)
        return std::nullopt;
    // Compiled once, on first use. From "<h2>Version: 4.5.6-7</h2>" the group takes "4.5.6-7".
    static const boost::regex pattern(
        R"(<h2>.*?version:?\s*([0-9.\-]+).*?</h2>)", boost::regex::ECMAScript | boost::regex::icase);
    boost::smatch match;
    if (!boost::regex_search(body, match, pattern, boost::match_not_dot_newline))
        return std::nullopt;
    return match[1].str();
}
