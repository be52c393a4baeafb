#include "utils/LuaLiteral.h"

#include <cstdio>

std::string luaStringLiteral(std::string_view text)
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
        else if (byte < 0x20 || byte == 0x7F)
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
