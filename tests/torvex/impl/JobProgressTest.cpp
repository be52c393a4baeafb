// The progress records of a programming job, from loader reports, without an engine around them.
#include "torvex/impl/JobProgress.h"

#include "image/JsonParse.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// The two modes passed to onReport. For a stage change, mode 16 gives the bare stage name, such as
// Pinging, where mode 0 gives running text such as "Erasing flash: [A]".
constexpr std::int32_t kTool = 16;
constexpr std::int32_t kPerson = 0;

// The val object of one record, copied out so that it outlives the parsed document. The link stays
// unset when the record has no such member, which differs from a link that is false.
struct Record
{
    std::string text;
    double progress = -1;
    std::string error;
    std::optional<bool> link;
};

// The one action_feedback record of a record list; fails the test for anything else.
std::optional<Record> readRecord(const std::string& list)
{
    // An empty list is the normal sign that a report gave no record. It yields nullopt without
    // failing the test, so callers can check for either outcome.
    if (list.empty())
        return std::nullopt;
    rapidjson::Document document;
    EXPECT_TRUE(parseJson(document, list)) << list;
    EXPECT_TRUE(document.IsArray() && document.Size() == 1) << list;
    // EXPECT only notes a failure and runs on, so the shape is tested again here before
    // document[0] is read.
    if (!document.IsArray() || document.Size() != 1)
        return std::nullopt;
    const auto& element = document[0];
    EXPECT_EQ(std::string(element["key"].GetString()), "action_feedback");
    const auto& val = element["val"];
    Record record;
    // The length is passed along so that a NUL byte inside the string would not cut the text
    // short.
    record.text.assign(val["text"].GetString(), val["text"].GetStringLength());
    record.progress = val["progress"].GetDouble();
    record.error.assign(val["error"].GetString(), val["error"].GetStringLength());
    if (val.HasMember("link"))
        record.link = val["link"].GetBool();
    return record;
}

LoaderEvent event(std::int32_t type, const std::string& payload = "")
{
    return LoaderEvent(type, payload);
}

// Sends one report and reads the outcome back through the JSON parser, so each use also checks
// that the record list is well-formed.
std::optional<Record> report(JobProgress& job, std::int32_t mode, double fraction, int index, std::int32_t state,
    const LoaderEvent& e)
{
    return readRecord(job.onReport(mode, fraction, index, state, e));
}

// Checks the rounding function by itself and then as it shows in records, where the job adds
// limits of its own.
TEST(JobProgress, FractionsRiseToWholeHundredths)
{
    EXPECT_DOUBLE_EQ(roundUpToHundredths(0.5), 0.5);
    // Anything above a whole hundredth goes up to the next one, so 0.501 becomes 0.51, while 0.5
    // stays. The huge value must come back unchanged.
    EXPECT_DOUBLE_EQ(roundUpToHundredths(0.501), 0.51);
    EXPECT_DOUBLE_EQ(roundUpToHundredths(0.999), 1.0);
    EXPECT_DOUBLE_EQ(roundUpToHundredths(1e300), 1e300);

    JobProgress job;
    EXPECT_DOUBLE_EQ(report(job, kTool, 0.5, 0, JobProgress::Running, event(LoaderEvent::Info, R"({"info":"a"})"))->progress, 0.5);
    EXPECT_DOUBLE_EQ(report(job, kTool, 0.501, 0, JobProgress::Running, event(LoaderEvent::NoEvent))->progress, 0.51);
    // 0.999 rises to 1.0, but a running job is held at 0.99. Only the Completed report below
    // reaches 1.0, so a reader can take 1.0 as the end.
    EXPECT_DOUBLE_EQ(report(job, kTool, 0.999, 0, JobProgress::Running, event(LoaderEvent::NoEvent))->progress, 0.99);
    EXPECT_DOUBLE_EQ(report(job, kTool, 1.0, 0, JobProgress::Completed, event(LoaderEvent::NoEvent))->progress, 1.0);

    // A loader's impossible fractions still give records a JSON reader takes.
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    // JSON has no number for infinity or NaN. Negative infinity and NaN become 0.0, and positive
    // infinity falls under the 0.99 limit for running jobs.
    JobProgress odd;
    EXPECT_DOUBLE_EQ(report(odd, kTool, -kInfinity, 0, JobProgress::Running, event(LoaderEvent::NoEvent))->progress, 0.0);
    EXPECT_DOUBLE_EQ(report(odd, kTool, std::numeric_limits<double>::quiet_NaN(), 0, JobProgress::Running, event(LoaderEvent::NoEvent))->progress, 0.0);
    EXPECT_DOUBLE_EQ(report(odd, kTool, kInfinity, 0, JobProgress::Running, event(LoaderEvent::NoEvent))->progress, 0.99);
}

TEST(JobProgress, MemoryProgrammedReportsAreThinnedOut)
{
    JobProgress job;
    const LoaderEvent programmed = event(LoaderEvent::SomeMemoryProgrammed, R"({"address":0,"length":4})");
    std::vector<double> shown;
    // A report of this type is shown only when it lies more than 0.05 above the last one shown.
    // After 0.10, 0.12 is dropped and 0.16 passes; 0.20 is only 0.04 above 0.16 and is dropped
    // too.
    for (double fraction : {0.10, 0.12, 0.16, 0.20})
        if (auto record = report(job, kTool, fraction, 0, JobProgress::Running, programmed))
            shown.push_back(record->progress);
    EXPECT_EQ(shown, (std::vector<double>{0.10, 0.16}));
    // The last fraction is that of the last record shown, not of the dropped 0.20. Small steps
    // therefore add up until one is shown, instead of each being measured against the one before.
    EXPECT_DOUBLE_EQ(job.lastFraction(), 0.16);
    EXPECT_EQ(job.stage(), StageProgramming);
}

// What leavesAsIs answers agrees with what a report then does: true only for reports that give no record
// and change nothing, whatever the order in which the loader's thread asks.
TEST(JobProgress, LeavesAsIsOnlyWhereAReportWouldChangeNothing)
{
    // The asks and the reports are interleaved on one job, because the answer depends on the last
    // fraction shown. Asking must not move that fraction itself.
    JobProgress job;
    const LoaderEvent programmed = event(LoaderEvent::SomeMemoryProgrammed, R"({"address":0,"length":4})");
    EXPECT_FALSE(job.leavesAsIs(0.01, programmed)) << "before the first report the loader count is unknown";
    ASSERT_TRUE(report(job, kTool, 0.10, 0, JobProgress::Running, programmed));
    EXPECT_TRUE(job.leavesAsIs(0.12, programmed));
    // 0.15 is exactly 0.05 above 0.10 and is still left out. In the next check 0.151 is raised to
    // 0.16 first, which puts it over the limit.
    EXPECT_TRUE(job.leavesAsIs(0.15, programmed));
    EXPECT_FALSE(job.leavesAsIs(0.151, programmed)) << "0.16 once raised to hundredths";
    // Thinning covers the memory-programmed type only; a NoEvent report with the same fraction
    // gives a record.
    EXPECT_FALSE(job.leavesAsIs(0.12, event(LoaderEvent::NoEvent)));
    EXPECT_FALSE(job.leavesAsIs(0.12, event(LoaderEvent::SomeMemoryProgrammed, R"({"error":"late"})")))
        << "a payload that names a reason is the engine's to read";
    EXPECT_FALSE(job.leavesAsIs(0.12, event(LoaderEvent::SomeMemoryProgrammed, R"({"\u0065rror":"late"})")));
    EXPECT_FALSE(report(job, kTool, 0.12, 0, JobProgress::Running, programmed));
    ASSERT_TRUE(report(job, kTool, 0.16, 0, JobProgress::Running, programmed));
    // The baseline is now 0.16, so 0.21 is still within 0.05 and 0.22 is the first hundredth to be
    // shown.
    EXPECT_TRUE(job.leavesAsIs(0.21, programmed));
    EXPECT_FALSE(job.leavesAsIs(0.22, programmed));

    // The banner counts as the first report even though it does not end the job. It leaves the
    // baseline at 0.0, so 0.05 is still thinned out.
    JobProgress withBanner;
    withBanner.expectBanner();
    ASSERT_TRUE(report(withBanner, kTool, 0.0, 0, JobProgress::Completed, event(LoaderEvent::Info, R"({"info":"hi"})")));
    EXPECT_TRUE(withBanner.leavesAsIs(0.05, programmed)) << "the banner was the first report";
}

// One loader report with the stage and the two texts expected right after it. Steps build on each
// other, so their order in a list matters.
struct WalkStep
{
    int index;
    std::int32_t type;
    std::string payload;
    std::int32_t stage;     // after the report
    std::string toolText;   // mode 16
    std::string personText; // mode 0
};

// Feeds the same reports to two jobs, one per mode, since each job keeps its own stage and text
// state. The fraction stays at 0.3 throughout, so stages and texts can come only from the events
// and the loader index. Each step must give a record, and none may carry an error or a true link.
void walk(const std::vector<WalkStep>& steps)
{
    JobProgress tool;
    JobProgress person;
    for (const auto& step : steps)
    {
        const auto toolRecord = report(tool, kTool, 0.3, step.index, JobProgress::Running, event(step.type, step.payload));
        const auto personRecord =
            report(person, kPerson, 0.3, step.index, JobProgress::Running, event(step.type, step.payload));
        ASSERT_TRUE(toolRecord && personRecord) << step.type;
        EXPECT_EQ(tool.stage(), step.stage) << step.type;
        EXPECT_EQ(toolRecord->text, step.toolText) << step.type;
        EXPECT_EQ(personRecord->text, step.personText) << step.type;
        EXPECT_EQ(toolRecord->error, "");
        EXPECT_EQ(personRecord->link, false);
    }
}

TEST(JobProgress, OneLoaderStageWalk)
{
    // Index 0 from the start means a single loader. The erase report that comes before a
    // connection leaves the stage at Pinging, while the same type after the connection moves it to
    // ErasingFlash. The words "Erasing flash: " open only the first erase text; the later one adds
    // just [B][C].
    walk({
        {0, LoaderEvent::SomeFlashErased, R"({"sectors":["A"]})", StagePinging, "Pinging", "Erasing flash: [A]"},
        {0, LoaderEvent::ConnectionEstablished, "", StageAccessingTarget, "AccessingTarget",
            "Connection for stage #1 established.\n"},
        {0, LoaderEvent::TargetIdentified, R"({"id":"0x1F","rev":2})", StageAccessingTarget, "AccessingTarget",
            "Target identified:\n- Chip ID: 0x1F\n- Chip Revision: 2\n"},
        {0, LoaderEvent::SomeFlashErased, R"({"sectors":["B","C"]})", StageErasingFlash, "ErasingFlash", "[B][C]"},
        {0, LoaderEvent::FlashEraseCompleted, "", StageProgramming, "Programming", "\n"},
        {0, LoaderEvent::MemoryProgrammingCompleted, "", StageFinalizing, "Finalizing", "Completed download stage #1.\n"},
        {0, LoaderEvent::ApplicationLaunched, "", StageDone, "Done", "Programming complete.\n"},
    });
}

TEST(JobProgress, TwoLoaderStageWalk)
{
    // The index counts down to 0, so index 1 is shown as stage #1 and index 0 as stage #2. While
    // index 1 reports, the stage stays at DownloadingKernel whatever the event. The switch to
    // index 0 brings the stages of the target itself. An erase without sectors still prints its
    // opening words.
    walk({
        {1, LoaderEvent::ConnectionEstablished, "", StageDownloadingKernel, "DownloadingKernel",
            "Connection for stage #1 established.\n"},
        {1, LoaderEvent::SomeFlashErased, R"({"sectors":[]})", StageDownloadingKernel, "DownloadingKernel",
            "Erasing flash: "},
        {1, LoaderEvent::MemoryProgrammingCompleted, "", StageDownloadingKernel, "DownloadingKernel",
            "Completed download stage #1.\n"},
        {0, LoaderEvent::ConnectionEstablished, "", StageAccessingTarget, "AccessingTarget",
            "Connection for stage #2 established.\n"},
        {0, LoaderEvent::SecurityProbed, R"({"attributes":["locked","zone1"]})", StageAccessingTarget,
            "AccessingTarget", "Security probed:\n- locked\n- zone1\n"},
        {0, LoaderEvent::FlashApiIdentified, R"({"id":"2.1"})", StageAccessingTarget, "AccessingTarget",
            "Programming using flash API version 2.1.\n"},
        {0, LoaderEvent::AccessAuthorized, "", StageAccessingTarget, "AccessingTarget", "Access authorized.\n"},
    });
}

TEST(JobProgress, InfoGuardOfTheToolTexts)
{
    // The guard puts "Info: " before texts that could be mistaken for the Done or Error: marks. A
    // leading blank, as in " Error: x", or the signs around $Done@ do not hide a mark. Lower-case
    // error: and a Done inside a sentence pass unchanged.
    const struct
    {
        std::string info;
        std::string shown;
    } cases[] = {
        {"Done", "Info: Done"},
        {" Error: x", "Info:  Error: x"},
        {"error: x", "error: x"},
        {"Not Done yet", "Not Done yet"},
        {"$Done@\r\n", "Info: $Done@\r\n"},
        {"Error:", "Info: Error:"},
    };
    for (const auto& c : cases)
    {
        // The function is checked directly first, then through a whole report, which shows that
        // Info events in mode 16 pass through it.
        EXPECT_EQ(guardInfoText(c.info), c.shown) << c.info;
        JobProgress job;
        std::string payload = std::string(R"({"info":)") + "\"" + c.info + "\"}";
        // JSON escapes for the line breaks of the case above.
        for (std::size_t at = payload.find('\r'); at != std::string::npos; at = payload.find('\r'))
            payload.replace(at, 1, "\\r");
        // The replacement is a backslash and a letter, with no real line break in it, so searching
        // again from the start comes to an end.
        for (std::size_t at = payload.find('\n'); at != std::string::npos; at = payload.find('\n'))
            payload.replace(at, 1, "\\n");
        const auto record = report(job, kTool, 0.2, 0, JobProgress::Running, event(LoaderEvent::Info, payload));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->text, c.shown);
        EXPECT_EQ(record->error, "");
    }
}

// An ErrorOccurred event while the state is Running is only a warning. It must leave the error
// field empty and the job open, since a filled error field marks the end.
TEST(JobProgress, AWarningWhileRunningIsTextNotError)
{
    for (std::int32_t mode : {kTool, kPerson})
    {
        JobProgress job;
        report(job, mode, 0.1, 0, JobProgress::Running, event(LoaderEvent::ConnectionEstablished));
        const auto warning = report(job, mode, 0.2, 0, JobProgress::Running,
            event(LoaderEvent::ErrorOccurred, R"({"error":"Unsupported chip revision.","link":true})"));
        ASSERT_TRUE(warning);
        EXPECT_EQ(warning->error, "");
        // Mode 0 ends the message with a line break, while mode 16 gives it bare.
        EXPECT_EQ(warning->text, mode == kTool ? "Unsupported chip revision." : "Unsupported chip revision.\n");
        EXPECT_EQ(job.stage(), StageAccessingTarget);
        // The reason begins with "Error:", so mode 16 puts the guard's "Info: " in front. Mode 0
        // shows the event name and the raw payload instead.
        const auto nak = report(job, mode, 0.2, 0, JobProgress::Running,
            event(LoaderEvent::NegativeAcknowledge, R"({"error":"Error: refused"})"));
        ASSERT_TRUE(nak);
        EXPECT_EQ(nak->error, "");
        EXPECT_EQ(nak->text, mode == kTool ? "Info: Error: refused"
                                           : "NegativeAcknowledge: {\"error\":\"Error: refused\"}\n");
        EXPECT_FALSE(job.ended());
    }
}

TEST(JobProgress, UnreadablePayloadsGiveNoRecordWhileRunning)
{
    for (std::int32_t mode : {kTool, kPerson})
    {
        JobProgress job;
        // onReport is called directly here to compare the raw result, an empty string. The stage
        // must also stay at Idle, so an unreadable report leaves no trace.
        EXPECT_EQ(job.onReport(mode, 0.1, 0, JobProgress::Running, event(LoaderEvent::ErrorOccurred, "not json")), "");
        EXPECT_EQ(job.stage(), StageIdle);
    }
    JobProgress person;
    // The payload is valid JSON but an array, not an object with members to read, so it is treated
    // like an unreadable one.
    EXPECT_EQ(person.onReport(kPerson, 0.1, 0, JobProgress::Running, event(LoaderEvent::TargetIdentified, "[1]")), "");
}

// The last report of a job and what its final record must hold. toolError is the mode 16 wording;
// mode 0 adds a line break to it.
struct FinalCase
{
    const char* name;
    std::int32_t state;
    std::int32_t type;
    std::string payload;
    std::string toolError; // empty: completion
    bool link;
};

TEST(JobProgress, EveryEndingGivesOneFinalRecord)
{
    // A failure takes its reason from the payload's error or info. If that is missing, empty or
    // unreadable, a fixed sentence stands in, because an ending must give a record even where a
    // running job would give none. A cancel ignores the payload, so the "x" does not appear.
    const FinalCase cases[] = {
        {"launched", JobProgress::Completed, LoaderEvent::ApplicationLaunched, "", "", false},
        {"empty image", JobProgress::Completed, LoaderEvent::NoEvent, "", "", false},
        {"nak", JobProgress::Failed, LoaderEvent::NegativeAcknowledge,
            R"({"error":"Negative acknowledge 'x' for service 0x7."})", "Negative acknowledge 'x' for service 0x7.", false},
        {"info", JobProgress::Failed, LoaderEvent::Info, R"({"info":"Chip not supported."})", "Chip not supported.", false},
        {"no event", JobProgress::Failed, LoaderEvent::NoEvent, "", "The loader stopped without giving a reason.", false},
        {"not json", JobProgress::Failed, LoaderEvent::ErrorOccurred, "{broken",
            "The loader stopped without giving a reason.", false},
        {"empty error", JobProgress::Failed, LoaderEvent::ErrorOccurred, R"({"error":""})",
            "The loader stopped without giving a reason.", false},
        {"canceled", JobProgress::Canceled, LoaderEvent::ErrorOccurred, R"({"error":"x"})", "Cancelled.", false},
        {"link", JobProgress::Failed, LoaderEvent::ErrorOccurred, R"({"error":"Timeout.","link":true})", "Timeout.", true},
    };
    for (const auto& c : cases)
        for (std::int32_t mode : {kTool, kPerson})
        {
            JobProgress job;
            // A running report comes first, with 0.999, which would round to 1.0. Both it and a
            // failing final record must stay below 1.0, so that only completion shows a full bar.
            const auto before = report(job, mode, 0.999, 0, JobProgress::Running, event(LoaderEvent::NoEvent));
            ASSERT_TRUE(before);
            EXPECT_LT(before->progress, 1.0);
            const auto final = report(job, mode, 0.999, 0, c.state, event(c.type, c.payload));
            ASSERT_TRUE(final) << c.name;
            EXPECT_TRUE(job.ended());
            if (c.toolError.empty())
            {
                EXPECT_DOUBLE_EQ(final->progress, 1.0) << c.name;
                EXPECT_EQ(final->error, "") << c.name;
                EXPECT_EQ(job.stage(), StageDone);
            }
            else
            {
                EXPECT_LT(final->progress, 1.0) << c.name;
                EXPECT_EQ(final->error, mode == kTool ? c.toolError : c.toolError + "\n") << c.name;
                EXPECT_EQ(job.stage(), StageError);
            }
            EXPECT_EQ(final->link, c.link) << c.name;
            // Once ended, a job answers even a Completed report with an empty string, so a late
            // report cannot turn a failure into a success.
            EXPECT_EQ(job.onReport(mode, 1.0, 0, JobProgress::Completed, event(LoaderEvent::NoEvent)), "")
                << "nothing follows the final record";
        }
}

TEST(JobProgress, AFailureWithoutReasonTakesTheLastWarning)
{
    JobProgress job;
    // The warning is shown as text but also remembered. When the failure below brings no reason,
    // the remembered one fills the error field.
    report(job, kTool, 0.1, 1, JobProgress::Running, event(LoaderEvent::ErrorOccurred, R"({"error":"Weak signal."})"));
    const auto final = report(job, kTool, 0.2, 1, JobProgress::Failed, event(LoaderEvent::NoEvent));
    ASSERT_TRUE(final);
    EXPECT_EQ(final->error, "Weak signal.");
}

TEST(JobProgress, AnEarlierLoaderEndsTheJobOnlyByFailing)
{
    JobProgress job;
    // Index 1 means another loader follows, so its Completed report is one step of the job:
    // progress stays below 1.0 despite a fraction of 1.0.
    const auto first = report(job, kTool, 1.0, 1, JobProgress::Completed, event(LoaderEvent::MemoryProgrammingCompleted));
    ASSERT_TRUE(first);
    EXPECT_LT(first->progress, 1.0);
    EXPECT_FALSE(job.ended());
    // A cancel ends the job at any index, here still at 1, with its own final record.
    const auto stopped = report(job, kTool, 0.6, 1, JobProgress::Canceled, event(LoaderEvent::NoEvent));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->error, "Cancelled.");
}

TEST(JobProgress, TheBannerReportIsNoEnding)
{
    JobProgress job;
    // After expectBanner the first Completed report is taken as the banner. Without the call, a
    // Completed report at index 0 would end the job.
    job.expectBanner();
    const auto banner = report(job, kPerson, 0.0, 0, JobProgress::Completed, event(LoaderEvent::Info, R"({"info":"B\n"})"));
    ASSERT_TRUE(banner);
    // The first line break belongs to the banner, the second is the one mode 0 adds. The next
    // Completed report is then the real ending.
    EXPECT_EQ(banner->text, "B\n\n");
    EXPECT_FALSE(job.ended());
    EXPECT_DOUBLE_EQ(report(job, kPerson, 1.0, 0, JobProgress::Completed, event(LoaderEvent::NoEvent))->progress, 1.0);

    JobProgress failing;
    failing.expectBanner();
    report(failing, kTool, 0.0, 0, JobProgress::Completed, event(LoaderEvent::Info, R"({"info":"B\n"})"));
    // Unlike an earlier warning, the banner's text is not remembered, so a failure without a
    // reason falls back to the fixed sentence.
    EXPECT_EQ(report(failing, kTool, 0.1, 0, JobProgress::Failed, event(LoaderEvent::NoEvent))->error,
        "The loader stopped without giving a reason.")
        << "the banner is no reason";
}

TEST(JobProgress, ControlBytesAndQuotesStayValidJson)
{
    for (std::int32_t mode : {kTool, kPerson})
    {
        JobProgress job;
        // The payload holds escaped control characters, a quote and a backslash. They are
        // unescaped, written into the record and parsed again, and must come out as the same
        // bytes.
        const auto record = report(job, mode, 0.1, 0, JobProgress::Running,
            event(LoaderEvent::Info, R"({"info":"a\u0001\"b\\\u001f"})"));
        ASSERT_TRUE(record);
        // In C++ a \x escape takes in every hex digit after it. Here each one is followed by a
        // backslash or the closing quote, which a changed literal must keep: \x01 directly before
        // b would be read as \x01b.
        EXPECT_EQ(record->text, mode == kTool ? "a\x01\"b\\\x1f" : "a\x01\"b\\\x1f\n");
        // Bytes that are no UTF-8 still give JSON: they are replaced.
        const auto raw = report(job, mode, 0.2, 0, JobProgress::Failed,
            event(LoaderEvent::ErrorOccurred, std::string("{\"error\":\"x\xff\"}")));
        ASSERT_TRUE(raw);
        // Only the leading x is compared, which leaves open what the invalid byte is replaced
        // with.
        EXPECT_EQ(raw->error.substr(0, 1), "x");
    }
}

} // namespace
