#include "utils/LuaLiteral.h"

#include <cstdio>

namespace {

enum class Spelling
{
    allDecimal,   // every control byte and DEL as a decimal escape
    namedNewlines // LF and CR by name, the other bytes below 32 decimal, DEL kept
};

std::string quoted(std::string_view text, Spelling spelling)
{
    std::string literal;
    literal.reserve(text.size() + 2);
    literal += '"';
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
        {
            literal += '\\';
            literal += c;
        }
        else if (spelling == Spelling::namedNewlines && c == '\n')
        {
            literal += "\\n";
        }
        else if (spelling == Spelling::namedNewlines && c == '\r')
        {
            literal += "\\r";
        }
        else if (byte < 0x20 || (byte == 0x7F && spelling == Spelling::allDecimal))
        {
            // Three digits, so a digit that follows cannot extend the escape.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03u", static_cast<unsigned>(byte));
            literal += escape;
        }
        else
        {
            literal += c;
        }
    }
    literal += '"';
    return literal;
}

} // namespace

std::string luaStringLiteral(std::string_view text)
{
    return quoted(text, Spelling::allDecimal);
}

std::string luaQuotedString(std::string_view text)
{
    return quoted(text, Spelling::namedNewlines);
}
