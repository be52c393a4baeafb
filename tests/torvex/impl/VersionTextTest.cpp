// Reading and comparing version texts, and finding the version in the server's answer.
#include "torvex/impl/VersionText.h"

#include <gtest/gtest.h>

namespace {

TEST(VersionText, NewerOnlyWhenTheFirstDifferingFieldIsGreater)
{
    struct Case
    {
        const char* candidate;
        bool newer;
    };
    const Case cases[] = {
        {"2.6.0-3", true}, {"2.6", true}, {"2.5.1-2", true}, {"3", true}, {"2.5.2", true},
        {"2.5.1-1", false}, {"2.5.1", false}, {"2.5.0-9", false}, {"1.99.99-99", false},
        {"", false}, {"x", false}, {"2.5.1-1-9", false}, {"99999999999", false}, {"2.99999999999.0", false},
        {"-3.0", false}, {" 2.6", true}, {"2.6junk", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.candidate);
        EXPECT_EQ(isNewerVersion("2.5.1-1", c.candidate), c.newer);
    }
}

TEST(VersionText, FieldsOutsideTheIntegerRangeReadAsNotGiven)
{
    const VersionNumbers big = readVersionNumbers("1.2147483648.5-1");
    EXPECT_EQ(big.major, 1);
    EXPECT_EQ(big.minor, 0);
    EXPECT_EQ(big.patch, 0);
    const VersionNumbers edge = readVersionNumbers("2147483647.-2147483648.0-1");
    EXPECT_EQ(edge.major, 2147483647);
    EXPECT_EQ(edge.minor, -2147483648);
    EXPECT_EQ(edge.build, 1);
    const VersionNumbers huge = readVersionNumbers(std::string(5000, '9'));
    EXPECT_EQ(huge.major, 0);
}

TEST(VersionText, VersionFromTheAnswerBody)
{
    struct Case
    {
        std::string body;
        std::optional<std::string> version;
    };
    const std::string padded = "<h2>Version: 2.6.0-1</h2>";
    const Case cases[] = {
        {"<html><body><h2>VERSION: 2.6.0-3</h2></body></html>\n", "2.6.0-3"},
        {"<h2>Latest version 2.6</h2>", "2.6"},
        {"<h2>version:2.7.0-1 (beta)</h2><h2>version: 9</h2>", "2.7.0-1"},
        {"<h2>Version:\n2.6.0-1</h2>", "2.6.0-1"},
        {"<h2>Version: 2.6.0-1\n</h2>", std::nullopt},
        {"<h2>\nVersion: 2.6.0-1</h2>", std::nullopt},
        {"<h3>Version: 2.6.0-1</h3>", std::nullopt},
        {"", std::nullopt},
        {padded + std::string(kMaxVersionBodySize - padded.size(), ' '), "2.6.0-1"},
        {padded + std::string(kMaxVersionBodySize + 1 - padded.size(), ' '), std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.body.substr(0, 60));
        EXPECT_EQ(extractVersion(c.body), c.version);
    }
}

} // namespace
