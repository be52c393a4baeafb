#include "torvex/targets/LegacyValues.h"

#include <boost/format.hpp>
#include <boost/tokenizer.hpp>

#include <cctype>

namespace legacy {

namespace {

bool isDecimalDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

int hexDigitValue(char c)
{
    if (isDecimalDigit(c))
        return c - '0';
    return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// "-"? ( "0x" hex+ | digits ( "." digits* )? | "." digits+ ); no "+", which Lua has no operator for.
bool isLuaNumber(const std::string& number)
{
    size_t i = 0;
    if (i < number.size() && number[i] == '-')
        ++i;
    if (number.size() - i > 2 && number[i] == '0' && (number[i + 1] == 'x' || number[i + 1] == 'X'))
        return allHexDigits(number.substr(i + 2));
    size_t integerDigits = 0;
    while (i < number.size() && isDecimalDigit(number[i]))
    {
        ++i;
        ++integerDigits;
    }
    size_t fractionDigits = 0;
    if (i < number.size() && number[i] == '.')
    {
        ++i;
        while (i < number.size() && isDecimalDigit(number[i]))
        {
            ++i;
            ++fractionDigits;
        }
    }
    return i == number.size() && integerDigits + fractionDigits > 0;
}

} // namespace

bool isLuaNumberOrBoolean(const std::string& value)
{
    const size_t first = value.find_first_not_of(' ');
    if (first == std::string::npos)
        return false;
    const std::string core = value.substr(first, value.find_last_not_of(' ') + 1 - first);
    return core == "true" || core == "false" || isLuaNumber(core);
}

bool allHexDigits(const std::string& value)
{
    for (const char c : value)
    {
        if (!isHexDigit(c))
            return false;
    }
    return true;
}

bool allDecimalDigits(const std::string& value)
{
    for (const char c : value)
    {
        if (!isDecimalDigit(c))
            return false;
    }
    return true;
}

std::string invalidValueMessage(const std::string& element)
{
    return "Invalid value for " + element + ".";
}

uint32_t readHexNumber(const std::string& text, uint32_t maxValue)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X'))
        i += 2;
    uint64_t value = 0;
    for (; i < text.size() && isHexDigit(text[i]); ++i)
    {
        if (value <= maxValue)
            value = value * 16 + static_cast<uint64_t>(hexDigitValue(text[i]));
    }
    return value > maxValue ? maxValue : static_cast<uint32_t>(value);
}

std::vector<std::string> splitList(const std::string& list)
{
    const boost::char_separator<char> separator(";");
    const boost::tokenizer<boost::char_separator<char>> pieces(list, separator);
    return std::vector<std::string>(pieces.begin(), pieces.end());
}

std::string lowerHex(uint32_t value)
{
    return (boost::format("%x") % value).str();
}

} // namespace legacy
