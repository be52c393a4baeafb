/*
 * Checks the text protocol that reports progress, and the rule that tells debug probes from other
 * ports. Feedback arrives as a JSON array, is read into elements, and each element is written as
 * one line with $ around the text and @ around the progress. The sanitizer keeps those two signs
 * and line breaks out of the text, so a line can be split again without escapes.
 */
#include "torvex/cli/PortNames.h"
#include "torvex/host/ProgressLines.h"

#include <gtest/gtest.h>

using namespace cli;
using namespace host;

TEST(ProgressLines, SanitizerRemovesSeparatorsAndLineBreaks)
{
    // Each $ or @ becomes a space, and so does a CR LF pair as a whole; LF CR is two breaks and
    // gives two spaces. The ends are trimmed after that, which is why "$@" ends up empty. A tab
    // inside the text stays.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"50$ @ 3", "50    3"},
        {"  padded\t", "padded"},
        {"a\r\nb", "a b"},
        {"a\n\rb", "a  b"},
        {"\r\n\r\n", ""},
        {"$@", ""},
        {"in\tside", "in\tside"},
        {"\v\fx\v\f", "x"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(sanitizeProgressText(input), expected) << input;
}

TEST(ProgressLines, ProgressValueUsesTheDefaultStreamForm)
{
    // Six significant digits, with an exponent for very small and large values: 0.1234567 is
    // rounded to 0.123457. A negative value is passed on as it is.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0"}, {0.25, "0.25"}, {1.0, "1"}, {0.1234567, "0.123457"}, {0.4, "0.4"}, {1e-7, "1e-07"}, {-0.5, "-0.5"},
        {123456789.0, "1.23457e+08"}};
    for (const auto& [progress, text] : cases)
    {
        FeedbackElement element;
        element.text = "t";
        element.progress = progress;
        EXPECT_EQ(formatProgressLine(element), "$t$ @" + text + "@\n");
    }
}

TEST(ProgressLines, ErrorTakesThePlaceOfTheText)
{
    // The error goes through the same sanitizer as the text, and "Programming" does not appear at
    // all.
    FeedbackElement element{"Programming", "Time\r\nout", 0.4, true};
    EXPECT_EQ(formatProgressLine(element), "$Error:Time out$ @0.4@\n");
    // The closing failure line carries no progress field.
    EXPECT_EQ(formatFinalFailureLine("Cancelled by user."), "$Error:Cancelled by user.$\n");
    EXPECT_EQ(formatFinalFailureLine(" a$b "), "$Error:a b$\n");
}

TEST(ProgressLines, ReaderTakesLeadingWellFormedElements)
{
    // Reading stops at the first element with another key, so "d" is dropped although it is well
    // formed itself.
    const auto elements = readFeedbackElements(
        R"(  [{"key":"action_feedback","val":{"text":"a","progress":0,"error":"","link":true}},)"
        R"({"key":"action_feedback","val":{"text":"b","progress":1,"error":"e","link":1}},)"
        R"({"key":"other","val":{"text":"c","progress":1,"error":""}},)"
        R"({"key":"action_feedback","val":{"text":"d","progress":1,"error":""}}])");
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(elements[0].text, "a");
    EXPECT_TRUE(elements[0].link);
    EXPECT_FALSE(elements[0].isFinal());
    EXPECT_EQ(elements[1].error, "e");
    EXPECT_FALSE(elements[1].link); // only the boolean true counts
    EXPECT_TRUE(elements[1].isFinal());
}

TEST(ProgressLines, FinalMeansProgressExactlyOneOrAnError)
{
    EXPECT_TRUE((FeedbackElement{"", "", 1.0, false}).isFinal());
    EXPECT_FALSE((FeedbackElement{"", "", 0.9999999, false}).isFinal());
    EXPECT_TRUE((FeedbackElement{"", "x", 0.2, false}).isFinal());
    // Integer and exponent forms of the number are read alike.
    const auto integer = readFeedbackElements(R"([{"key":"action_feedback","val":{"text":"","progress":1,"error":""}}])");
    const auto exponent = readFeedbackElements(R"([{"key":"action_feedback","val":{"text":"","progress":1e0,"error":""}}])");
    ASSERT_EQ(integer.size(), 1u);
    ASSERT_EQ(exponent.size(), 1u);
    EXPECT_TRUE(integer[0].isFinal());
    EXPECT_TRUE(exponent[0].isFinal());
}

TEST(ProgressLines, EscapedNulInsideAStringIsKept)
{
    const auto elements =
        readFeedbackElements(R"([{"key":"action_feedback","val":{"text":"a\u0000b","progress":0.5,"error":""}}])");
    ASSERT_EQ(elements.size(), 1u);
    // The length is given because a string built from the literal alone would end at the NUL.
    EXPECT_EQ(elements[0].text, std::string("a\0b", 3));
}

TEST(PortNames, DebugProbesByName)
{
    // Case is ignored. A name counts by its start for xds and custom: but only as a whole for sim,
    // so simulator below is no probe.
    for (const char* probe : {"xds110", "XDS110", "xds110-2w", "Xds2xx", "custom:probe", "CUSTOM:x", "sim", "SIM"})
        EXPECT_TRUE(isDebugProbe(probe)) << probe;
    // The colon belongs to the custom prefix, and a leading blank is not skipped.
    for (const char* port : {"xd", "COM1", "/dev/ttyS0", "simulator", "custom", "can0", "", " xds110"})
        EXPECT_FALSE(isDebugProbe(port)) << port;
}
