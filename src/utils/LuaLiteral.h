#pragma once

#include <string>
#include <string_view>

// `text` as a double-quoted Lua string literal that reads back as exactly these bytes: quotes and
// backslashes are escaped, control characters written as decimal escapes, every other byte kept. Text
// without quotes, backslashes or control characters comes out as itself between two double quotes.
std::string luaStringLiteral(std::string_view text);

// The same literal in the spelling of the agent's recipes: a line feed as \n and a carriage return as \r,
// the other bytes below 32 as three decimal digits, DEL and the bytes from 128 copied.
std::string luaQuotedString(std::string_view text);
