// The two spellings of a Lua string literal: each one's exact text, and every byte value read back
// unchanged by the Lua interpreter.
#include "utils/LuaLiteral.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <memory>
#include <string>

namespace {

// What the interpreter makes of `literal` as the value of an expression; "<error: ...>" when it fails.
std::string readBack(const std::string& literal)
{
    // The state is closed on every return path, after the returned text has been copied out of it.
    // It opens no standard libraries, so a literal that escaped its quotes and called os.exit
    // would give an error text here instead of ending the test process.
    std::unique_ptr<lua_State, decltype(&lua_close)> state(luaL_newstate(), &lua_close);
    const std::string chunk = "return " + literal;
    if (luaL_loadbuffer(state.get(), chunk.data(), chunk.size(), "literal") != LUA_OK ||
        lua_pcall(state.get(), 0, 1, 0) != LUA_OK)
        return std::string("<error: ") + lua_tostring(state.get(), -1) + ">";
    // Lua reports the length because the text may hold zero bytes; a string built from the pointer
    // alone would stop at the first one.
    std::size_t length = 0;
    const char* text = lua_tolstring(state.get(), -1, &length);
    return text ? std::string(text, length) : "<not a text>";
}

std::string everyByte()
{
    std::string bytes;
    // The counter is an int, since an eight-bit one could not reach 256 and the loop would not
    // end.
    for (int value = 0; value < 256; ++value)
        bytes += static_cast<char>(value);
    return bytes;
}

TEST(LuaLiteral, TheStringLiteralWritesEveryControlByteAndDelInDecimal)
{
    EXPECT_EQ(luaStringLiteral("plain"), "\"plain\"");
    EXPECT_EQ(luaStringLiteral("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // The C++ literal is split before the 1, or \0 and 1 would be read as a single octal escape.
    // The explicit size 6 keeps the zero byte.
    EXPECT_EQ(luaStringLiteral(std::string("\n\r\t\x7F\0" "1", 6)), "\"\\010\\013\\009\\127\\0001\"");
    EXPECT_EQ(luaStringLiteral("\xC3\xA9"), "\"\xC3\xA9\"");
}

TEST(LuaLiteral, TheQuotedStringNamesLineFeedAndCarriageReturnAndCopiesDelAndHighBytes)
{
    EXPECT_EQ(luaQuotedString(""), "\"\"");
    EXPECT_EQ(luaQuotedString("PC"), "\"PC\"");
    EXPECT_EQ(luaQuotedString("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(luaQuotedString("\n\r\t"), "\"\\n\\r\\009\"");
    EXPECT_EQ(luaQuotedString(std::string("\0" "7", 2)), "\"\\0007\"") << "three digits: a digit after stays a digit";
    EXPECT_EQ(luaQuotedString("\x7F\x80\xFF"), "\"\x7F\x80\xFF\"");
}

TEST(LuaLiteral, BothSpellingsReadBackAsEveryByteValue)
{
    const std::string bytes = everyByte();
    EXPECT_EQ(readBack(luaStringLiteral(bytes)), bytes);
    EXPECT_EQ(readBack(luaQuotedString(bytes)), bytes);
    const std::string breakout = "\"); os.exit(3) --\n]]";
    EXPECT_EQ(readBack(luaQuotedString(breakout)), breakout);
}

} // namespace
