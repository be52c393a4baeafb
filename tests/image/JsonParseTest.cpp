#include "image/JsonParse.h"

#include <gtest/gtest.h>

#include <string>

TEST(JsonParse, AcceptsDocumentsAndRejectsGarbage)
{
    struct Case
    {
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"a":[1,2,{"b":"x]}"}]})", true},
        {"[]", true},
        {"42", true},
        {"", false},
        {"{", false},
        {"{\"a\":}", false},
        {"[1,2]trailing", false},
        // Found by fuzzing: many digits and an exponent below the limit overflowed to infinity.
        {"[36,6668,666,66886360e266,6682616666666686666666666668666666886886866360e266,-6876361e266,668863699953995360e-208]", false},
        {"[-6876361e266, 1e308]", true},
    };
    for (const auto& c : cases)
    {
        rapidjson::Document d;
        EXPECT_EQ(parseJson(d, c.text), c.ok) << c.text;
        if (!c.ok)
        {
            EXPECT_TRUE(d.IsNull()) << c.text;
        }
    }
}

TEST(JsonParse, DepthLimit)
{
    auto nested = [](unsigned depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    rapidjson::Document d;
    EXPECT_TRUE(parseJson(d, nested(kMaxJsonDepth)));
    EXPECT_FALSE(parseJson(d, nested(kMaxJsonDepth + 1)));
    // Deep enough to overflow a recursive parser's stack: must simply not parse.
    EXPECT_FALSE(parseJson(d, nested(100000)));
    EXPECT_FALSE(parseJson(d, std::string(100000, '{')));
}

TEST(JsonParse, CallerChosenDepthLimit)
{
    auto nested = [](unsigned depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    rapidjson::Document d;
    EXPECT_TRUE(parseJson(d, nested(32), 32));
    EXPECT_FALSE(parseJson(d, nested(33), 32));
    EXPECT_TRUE(d.IsNull());
    // A bound above the system's own does not lift it.
    EXPECT_FALSE(parseJson(d, nested(kMaxJsonDepth + 1), kMaxJsonDepth + 10));
}

TEST(JsonParse, BracketsInsideStringsDoNotCount)
{
    const std::string text = "{\"s\":\"" + std::string(5000, '[') + "\\\"\"}";
    rapidjson::Document d;
    ASSERT_TRUE(parseJson(d, text));
    EXPECT_EQ(d["s"].GetStringLength(), 5001u);
}

TEST(JsonParse, StrictFormRefusesNulBytesAndInvalidUtf8)
{
    using namespace std::string_literals;
    struct Case
    {
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"a":"caf\u00e9","\u20ac":1})", true},
        {"{\"a\":\"caf\xc3\xa9\"}", true},
        // An escaped NUL is a character of the string, not the end of the text.
        {R"(["a\u0000b"])", true},
        {R"(["\ud83d\ude00"])", true},
        {"{\"a\":1}\0{\"b\":2}"s, false},
        {"[\"\xff\"]", false},
        {"[\"\xc3\"]", false},          // cut sequence at the end of a string
        {"[\"\xe2\x82\"]", false},      // cut inside a three-byte sequence
        {"[\"\xc0\xaf\"]", false},      // overlong
        {"[\"\xed\xa0\x80\"]", false},  // a surrogate written out
        {R"(["\udc00"])", false},       // a lone low surrogate, escaped
        {"{\"\xfe\":1}", false},        // a member name
        {"[1,2]", true},
    };
    for (const auto& c : cases)
    {
        rapidjson::Document d;
        EXPECT_EQ(parseStrictJson(d, c.text, 32), c.ok) << c.text;
        if (!c.ok)
        {
            EXPECT_TRUE(d.IsNull()) << c.text;
        }
    }
    rapidjson::Document d;
    EXPECT_TRUE(parseStrictJson(d, std::string(32, '[') + std::string(32, ']'), 32));
    EXPECT_FALSE(parseStrictJson(d, std::string(33, '[') + std::string(33, ']'), 32));
}

TEST(JsonParse, StrictFormTellsWhyItRefused)
{
    using namespace std::string_literals;
    const struct
    {
        std::string text;
        std::string why;
    } cases[] = {
        {"[1]\0"s, "the text holds a NUL byte"},
        {"[[[1]]]", "the text nests deeper than 2 levels"},
        {"[1,]", "Invalid value at offset 3"},
        {"[6682616666666686666666666668666666886886866360e266]", "the text holds a number out of range"},
        {"[\"\xff\"]", "the text holds a string that is not valid UTF-8"},
    };
    for (const auto& c : cases)
    {
        rapidjson::Document d;
        std::string why;
        EXPECT_FALSE(parseStrictJson(d, c.text, 2, &why)) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
}
