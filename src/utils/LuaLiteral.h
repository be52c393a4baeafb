#pragma once

#include <string>
#include <string_view>

// `text` as a double-quoted Lua string literal that reads back as exactly these bytes: quotes and
// backslashes are escaped, control characters written as decimal escapes, every other byte kept. Text
// without quotes, backslashes or control characters comes out as itself between two double quotes.
std::string luaStringLiteral(std::string_view text);
