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
