// The reading of tvx-cli's progress lines, fed the lines tvx-cli's own formatter writes.
#include "torvex/capi/ProgressLineReader.h"

#include "torvex/host/ProgressLines.h"

#include <cmath>
#include <gmock/gmock.h>
#include <limits>
#include <string>
#include <vector>

namespace
{

using capi::ProgressLineReader;
using capi::RunStatus;

// Checks how progress output turns into a run status: state, text, progress and error. Most input
// is built by this helper from the formatter of the writing side, so a change of the line format
// on one side shows up here; handwritten lines cover what the formatter does not produce. The
// reader keeps unfinished input between feed calls and writes into a status that the caller owns,
// so the tests choose where one read stops and the next begins. The last tests cover the plain
// text that is kept to explain a run that ended without a progress line for it.
std::string line(const std::string& text, double progress, const std::string& error = "")
{
    host::FeedbackElement element;
    element.text = text;
    element.error = error;
    element.progress = progress;
    return host::formatProgressLine(element);
}

// One row of the table: what is fed and the status expected afterwards. In these rows state 0 is
// idle, 1 running, 2 done and 3 failed.
struct ReaderCase
{
    // Becomes part of the test's name, so it must be unique in the table and hold no blanks or
    // punctuation.
    const char* name;
    // Each element is passed in a feed call of its own, so the split into elements matters as much
    // as the text.
    std::vector<std::string> reads;
    int state;
    std::string text;
    double progress; // NaN: a NaN is expected
    int errorCode;
    std::string errorText;
    bool ended;
};

class ReaderTable : public ::testing::TestWithParam<ReaderCase>
{
};

TEST_P(ReaderTable, EndsInTheExpectedStatus)
{
    const ReaderCase& row = GetParam();
    RunStatus status;
    // A text set beforehand shows that rows without an error leave the field alone, while failing
    // rows overwrite it.
    status.errorText = "earlier error";
    ProgressLineReader reader;
    for (const std::string& read : row.reads)
        reader.feed(read.data(), read.size(), status);
    EXPECT_EQ(status.state, row.state);
    EXPECT_EQ(status.text, row.text);
    // A NaN is unequal to itself, so the comparison in the other branch could not accept it.
    if (std::isnan(row.progress))
    {
        EXPECT_TRUE(std::isnan(status.progress)) << status.progress;
    }
    else
    {
        EXPECT_DOUBLE_EQ(status.progress, row.progress);
    }
    EXPECT_EQ(status.errorCode, row.errorCode);
    EXPECT_EQ(status.errorText, row.errorText);
    EXPECT_EQ(reader.ended(), row.ended);
}

const double kNan = std::numeric_limits<double>::quiet_NaN();

// A done text ends a run that is already running: alone it gives state 1, after another line state
// 2, and its prefix is enough. A failure sets the text to Failed and takes the progress its line
// carries (0.4), or keeps the former one (0.3) when the line has none. The end takes effect per
// read, not per line: an error in the same read as Done still turns 2 into 3, while one in the
// next read is ignored. In the percent row the text changes to Programming and the progress stays
// 0.2.
INSTANTIATE_TEST_SUITE_P(
    ProgressLines, ReaderTable,
    ::testing::Values(
        ReaderCase{"DoneWhileIdleOnlyStartsTheRun", {line("Done", 1)}, 1, "Done", 1, 0, "earlier error", false},
        ReaderCase{"DonePrefixWhileRunningEndsDone",
                   {line("AccessingTarget", 0.1), line("Done and verified", 1)},
                   2,
                   "Done and verified",
                   1,
                   0,
                   "earlier error",
                   true},
        ReaderCase{"ErrorTextKeepsItsLeadingBlank",
                   {line("Programming", 0.3), line("", 0.4, " msg")},
                   3,
                   "Failed",
                   0.4,
                   1,
                   " msg",
                   true},
        ReaderCase{"FinalFailureLineHasNoProgress",
                   {line("Programming", 0.3), host::formatFinalFailureLine("Time out")},
                   3,
                   "Failed",
                   0.3,
                   1,
                   "Time out",
                   true},
        ReaderCase{"ErrorWithoutColonIsUnknown", {line("Error", 0.2)}, 3, "Failed", 0.2, 1, "Unknown.", true},
        ReaderCase{"ErrorWhileIdleFails",
                   {host::formatFinalFailureLine("Invalid password.")},
                   3,
                   "Failed",
                   0,
                   1,
                   "Invalid password.",
                   true},
        ReaderCase{"ProgressFraction", {line("Programming", 0.35)}, 1, "Programming", 0.35, 0, "earlier error", false},
        ReaderCase{"ProgressOne",
                   {line("Programming", 0.35), line("Finalizing", 1)},
                   1,
                   "Finalizing",
                   1,
                   0,
                   "earlier error",
                   false},
        ReaderCase{
            "ProgressWithExponent", {"$Programming$ @1e-2@\n"}, 1, "Programming", 0.01, 0, "earlier error", false},
        ReaderCase{"ProgressNan", {line("Programming", kNan)}, 1, "Programming", kNan, 0, "earlier error", false},
        ReaderCase{"PercentIsIgnored",
                   {line("Erasing", 0.2), "$Programming$ @35%@\n"},
                   1,
                   "Programming",
                   0.2,
                   0,
                   "earlier error",
                   false},
        ReaderCase{"SingleDollarChangesNothing", {"$Programming\n"}, 0, "Idle", 0, 0, "earlier error", false},
        ReaderCase{"PlainLineChangesNothing",
                   {"LoadLibrary failed with error: x \n"},
                   0,
                   "Idle",
                   0,
                   0,
                   "earlier error",
                   false},
        ReaderCase{"ProgressWithoutStatusToken",
                   {line("Programming", 0.1), "@0.5@\n"},
                   1,
                   "Programming",
                   0.5,
                   0,
                   "earlier error",
                   false},
        ReaderCase{"CarriageReturnBeforeLineFeed",
                   {"$Programming$ @0.5@\r\n"},
                   1,
                   "Programming",
                   0.5,
                   0,
                   "earlier error",
                   false},
        ReaderCase{"ErrorAfterDoneInTheSameRead",
                   {line("Programming", 0.5), line("Done", 1) + line("", 1, "late")},
                   3,
                   "Failed",
                   1,
                   1,
                   "late",
                   true},
        ReaderCase{"LinesAfterTheEndingReadAreNotRead",
                   {line("Programming", 0.5), line("Done", 1), line("", 1, "late")},
                   2,
                   "Done",
                   1,
                   0,
                   "earlier error",
                   true},
        ReaderCase{"LastLineWithoutLineFeedWaits",
                   {line("Programming", 0.5), "$Done$ @1@"},
                   1,
                   "Programming",
                   0.5,
                   0,
                   "earlier error",
                   false},
        ReaderCase{"OverlongLineKeepsItsStart",
                   {"$Programming$ @0.5@" + std::string(200000, 'x') + "\n"},
                   1,
                   "Programming",
                   0.5,
                   0,
                   "earlier error",
                   false}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

TEST(ProgressLineReader, LineSplitAcrossReadsIsHandledOnceComplete)
{
    RunStatus status;
    ProgressLineReader reader;
    const std::string whole = line("Programming", 0.5) + line("Done", 1);
    // The cuts fall inside the status token, inside the number, before the line feed and inside
    // the next line's token.
    const std::vector<std::string> pieces = {"$Progra", "mming$ @0.", "5@", "\n$Do", "ne$ @1@\n"};
    std::string joined;
    for (const auto& piece : pieces)
        joined += piece;
    // Ties the handwritten pieces to the formatter; if the format changes, this stops the test
    // before the states below mislead.
    ASSERT_EQ(joined, whole);

    reader.feed(pieces[0].data(), pieces[0].size(), status);
    reader.feed(pieces[1].data(), pieces[1].size(), status);
    reader.feed(pieces[2].data(), pieces[2].size(), status);
    // Both tokens are complete by now, yet the line counts only once its line feed arrives with
    // the fourth piece, which also brings the start of the next line.
    EXPECT_EQ(status.state, 0);
    EXPECT_EQ(status.text, "Idle");
    reader.feed(pieces[3].data(), pieces[3].size(), status);
    EXPECT_EQ(status.state, 1);
    EXPECT_EQ(status.text, "Programming");
    EXPECT_DOUBLE_EQ(status.progress, 0.5);
    reader.feed(pieces[4].data(), pieces[4].size(), status);
    EXPECT_EQ(status.state, 2);
    EXPECT_TRUE(reader.ended());
}

TEST(ProgressLineReader, KeepsTheLastPlainLineForTheEndOfARun)
{
    RunStatus status;
    ProgressLineReader reader;
    // Plain lines stand before and after a progress line and a blank one; the last one is expected
    // with its trailing blank intact.
    const std::string output = "first plain\n" + line("Programming", 0.5) + "   \nLoadLibrary failed with error: x \n";
    reader.feed(output.data(), output.size(), status);
    EXPECT_EQ(reader.lastPlainLine(), "LoadLibrary failed with error: x ");

    // At the end of the output an unfinished line counts when it holds no token.
    const std::string unfinished = "Segmentation fault";
    reader.feed(unfinished.data(), unfinished.size(), status);
    // Without a line feed the text is still pending, and finish is what lets it replace the former
    // plain line.
    reader.finish();
    EXPECT_EQ(reader.lastPlainLine(), "Segmentation fault");

    // A fresh reader, so that no plain line from above can stand in for the expected one.
    ProgressLineReader cut;
    // The unfinished line already holds a complete status token, so it is not taken as plain text
    // and the line before it stands.
    const std::string cutLine = "plain\n$Done$ @1";
    cut.feed(cutLine.data(), cutLine.size(), status);
    cut.finish();
    EXPECT_EQ(cut.lastPlainLine(), "plain");
}

TEST(ProgressLineReader, TokensAreBetweenTheFirstTwoDelimiters)
{
    std::string token;
    EXPECT_TRUE(ProgressLineReader::getToken("$a$b$", '$', token));
    EXPECT_EQ(token, "a");
    // Two adjacent delimiters give an empty token that was found, which differs from the false
    // returned when the second delimiter is missing.
    EXPECT_TRUE(ProgressLineReader::getToken("x$$y", '$', token));
    EXPECT_EQ(token, "");
    EXPECT_FALSE(ProgressLineReader::getToken("$only one", '$', token));
    EXPECT_FALSE(ProgressLineReader::getToken("none", '@', token));
}

TEST(LastLine, KeepsTheLastLineThatIsNotBlank)
{
    capi::LastLine last;
    // The third line holds a blank and a tab; it counts as blank and leaves "two" in place.
    const std::string text = "one\ntwo\n \t\n";
    last.feed(text.data(), text.size());
    EXPECT_EQ(last.text(), "two");
    const std::string rest = "unfinished";
    last.feed(rest.data(), rest.size());
    // Text without a line feed is held back until finish, since a later feed could still extend
    // it.
    EXPECT_EQ(last.text(), "two");
    last.finish();
    EXPECT_EQ(last.text(), "unfinished");
}

} // namespace
