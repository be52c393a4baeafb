/*
 * Checks and converts the text values of legacy descriptions. Literals meant for unquoted use in
 * Lua go through LiteralGrammar, which walks the text once from left to right with a single
 * position and no backtracking over consumed characters. The digit checks and readHexNumber handle
 * bare numbers, and splitList cuts lists into pieces for them. Bad input is reported by a false
 * result or a limited number rather than by an exception of their own.
 */
#include "torvex/targets/LegacyValues.h"

#include "image/HexDigits.h"

#include <boost/format.hpp>
#include <boost/tokenizer.hpp>

#include <cctype>
#include <string_view>

namespace legacy {

namespace {

bool isDecimalDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c)
{
    // The cast is needed because isxdigit is undefined for negative values, which a plain char
    // above 0x7F can have.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// A recursive-descent check of the Lua literals legacy values carry. Nothing is evaluated: a text passes
// only when Lua would read it as these literals and nothing else (no names, operators, calls or comments).
class LiteralGrammar
{
public:
    explicit LiteralGrammar(const std::string& text) : mText(text) {}

    bool wholeTextIsValue()
    {
        // The position must reach the very end: "1 2" is refused because "2" is left over after
        // the first value.
        skipBlanks();
        if (!value(0))
            return false;
        skipBlanks();
        return mPosition == mText.size();
    }

private:
    // Deeper tables than any legacy field needs are refused before the Lua parser's own limit is reached.
    static constexpr unsigned kMaxTableDepth = 16;

    bool atEnd() const { return mPosition >= mText.size(); }
    // The '\0' given at the end matches no symbol of the grammar, so callers can test the next
    // character without a bounds check.
    char peek() const { return atEnd() ? '\0' : mText[mPosition]; }

    static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
    static bool isNameCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

    void skipBlanks()
    {
        while (!atEnd() && isBlank(peek()))
            ++mPosition;
    }

    bool value(unsigned depth)
    {
        // A failed keyword leaves the position alone, so the next alternative starts at the same
        // character. A number may fail halfway, which does no harm as it is the last alternative
        // and its failure refuses the whole text.
        if (peek() == '{')
            return table(depth + 1);
        return keyword("true") || keyword("false") || number();
    }

    bool keyword(const char* word)
    {
        const std::string_view expected(word);
        if (mText.compare(mPosition, expected.size(), expected) != 0)
            return false;
        const size_t end = mPosition + expected.size();
        // The word must end here: "true1" or "true_x" would be a name to Lua.
        if (end < mText.size() && isNameCharacter(mText[end]))
            return false;
        mPosition = end;
        return true;
    }

    // '{' [ value { (',' | ';') value } [',' | ';'] ] '}'
    bool table(unsigned depth)
    {
        // The outermost table has depth 1, so sixteen nested levels pass and a seventeenth is
        // refused, which also bounds the recursion.
        if (depth > kMaxTableDepth)
            return false;
        ++mPosition;
        skipBlanks();
        // "{1,2;}" passes, as a separator may come before the brace. "{,}" fails because a value
        // must come first, and "{1 2}" because no separator follows the 1. A missing brace ends in
        // a failed value, so the loop cannot run on.
        while (peek() != '}')
        {
            if (!value(depth))
                return false;
            skipBlanks();
            if (peek() == ',' || peek() == ';')
            {
                ++mPosition;
                skipBlanks();
            }
            else if (peek() != '}')
                return false;
        }
        ++mPosition;
        return true;
    }

    size_t digits(bool hexadecimal)
    {
        const size_t start = mPosition;
        while (!atEnd() && (hexadecimal ? isHexDigit(peek()) : isDecimalDigit(peek())))
            ++mPosition;
        return mPosition - start;
    }

    // "-"? then decimal: (D+ ("." D*)? | "." D+) ([eE] [+-]? D+)?
    //      or hexadecimal: "0" [xX] (H+ ("." H*)? | "." H+) ([pP] [+-]? D+)?
    // No "+" sign in front (Lua has no unary plus) and one "-" at most ("--" starts a comment).
    bool number()
    {
        // No blank may follow the sign, so "- 5" is refused.
        if (peek() == '-')
            ++mPosition;
        const bool hexadecimal =
            peek() == '0' && mPosition + 1 < mText.size() && (mText[mPosition + 1] == 'x' || mText[mPosition + 1] == 'X');
        if (hexadecimal)
            mPosition += 2;
        // Digits on both sides of the point are counted together: ".5" and "5." pass with one
        // digit, while "." and "0x" have none and fail.
        size_t mantissaDigits = digits(hexadecimal);
        if (peek() == '.')
        {
            ++mPosition;
            mantissaDigits += digits(hexadecimal);
        }
        if (mantissaDigits == 0)
            return false;
        const char exponent = static_cast<char>(std::tolower(static_cast<unsigned char>(peek())));
        // In a hexadecimal numeral "e" was already taken as a digit, so the exponent letter is
        // "p". Exponent digits are decimal in both forms: "0x1F.8p-2" reads 1F, 8, then -2.
        if (exponent == (hexadecimal ? 'p' : 'e'))
        {
            ++mPosition;
            if (peek() == '+' || peek() == '-')
                ++mPosition;
            if (digits(false) == 0)
                return false;
        }
        // "1x" or "1.2.3" is no numeral Lua reads.
        return atEnd() || !(isNameCharacter(peek()) || peek() == '.');
    }

    // Refers to the caller's string, which must outlive the checker; isLuaLiteral uses it within
    // one expression.
    const std::string& mText;
    // Stays at or below the text's length, as each step forward follows a test of the characters
    // passed.
    size_t mPosition = 0;
};

} // namespace

bool isLuaLiteral(const std::string& value)
{
    return LiteralGrammar(value).wholeTextIsValue();
}

bool allHexDigits(const std::string& value)
{
    // Digits alone count, so "0x10" and "-1" are refused.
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
    // Needs both characters; "0x" with nothing behind it is taken as a prefix and gives 0.
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X'))
        i += 2;
    uint64_t value = 0;
    for (; i < text.size() && isHexDigit(text[i]); ++i)
    {
        // Growth stops once the limit is passed, so the 64-bit value cannot overflow however long
        // the text is. With a limit of 0xFFFF, "123456" reaches 0x12345, ignores the 6 and returns
        // 0xFFFF.
        if (value <= maxValue)
            value = value * 16 + static_cast<uint64_t>(hexDigitValue(text[i]));
    }
    return value > maxValue ? maxValue : static_cast<uint32_t>(value);
}

std::vector<std::string> splitList(const std::string& list)
{
    // Blanks are no separators: "1; 2" gives "1" and " 2", which isLuaLiteral accepts but
    // allHexDigits refuses.
    const boost::char_separator<char> separator(";");
    const boost::tokenizer<boost::char_separator<char>> pieces(list, separator);
    return std::vector<std::string>(pieces.begin(), pieces.end());
}

std::string lowerHex(uint32_t value)
{
    // 255 gives "ff" and 0 gives "0".
    return (boost::format("%x") % value).str();
}

} // namespace legacy
