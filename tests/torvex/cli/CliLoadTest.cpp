// The load command as a process against the fake engine: checks before the run, progress lines, the
// final record and the exit statuses.
#include "CliProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;

namespace {

// Runs load with a serial port and the given feedback texts. The environment is taken by value
// because the feedback entry is added to it, replacing one the caller may have set.
CliResult load(const std::vector<std::string>& feedback, bool printProgress = true, CliProcess::Environment environment = {})
{
    environment["TVX_FAKE_FEEDBACK"] = writeFeedbackFile(fakeStage().directory(), feedback);
    std::vector<std::string> arguments{"load", "--port=/dev/ttyUSB0"};
    if (printProgress)
        arguments.push_back("--print-progress");
    arguments.push_back("image.raz");
    return runCli(fakeStage().program(), arguments, std::move(environment));
}

// Passes the arguments as they are: unlike load(), it adds no port, package or feedback, so the
// caller must supply whatever the case needs.
CliResult loadWith(const std::vector<std::string>& arguments, CliProcess::Environment environment = {})
{
    std::vector<std::string> all{"load"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runCli(fakeStage().program(), all, std::move(environment));
}

} // namespace

// Each text shows one rule. Both separators become spaces, so "50$ @ 3" ends up with four spaces;
// a CR LF pair becomes one space; outer white space is cut; progress has six significant digits,
// 0.1234567 giving 0.123457, and whole values have no decimals.
TEST(CliLoad, ProgressLinesHaveTheFixedForm)
{
    const CliResult result = load({
        feedbackText("Erasing", 0.25),
        feedbackText("50$ @ 3", 0.5),
        feedbackText("  line one\r\nline two\n  ", 0.75),
        feedbackText("Programming", 0.1234567),
        feedbackText("Start", 0),
        feedbackText("Done", 1),
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "$Erasing$ @0.25@\n"
                          "$50    3$ @0.5@\n"
                          "$line one line two$ @0.75@\n"
                          "$Programming$ @0.123457@\n"
                          "$Start$ @0@\n"
                          "$Done$ @1@\n");
    EXPECT_EQ(result.err, "");
    // The order is part of the check: interface and port are set after the configurations are read
    // and before the action is prepared.
    EXPECT_EQ(result.calls, (std::vector<std::string>{"enable 16", "activate 0", "openFile image.raz ",
                                "getConfigurations", "setComInterface T serial", "setPort /dev/ttyUSB0",
                                "prepareAction program /dev/ttyUSB0", "performAction", "fed", "disable"}));
}

// The second element has progress 1 but another key, so it neither prints nor ends the run. The
// texts after it are unusable, a missing error member and a progress given as a string among them,
// and are passed over until the final record.
TEST(CliLoad, OnlyTheLeadingWellFormedElementsAct)
{
    const std::string first = R"({"key":"action_feedback","val":{"text":"first","progress":0.5,"error":""}})";
    const std::string otherKey = R"({"key":"other","val":{"text":"second","progress":1,"error":""}})";
    const CliResult result = load({
        "[" + first + "," + otherKey + "]",
        "not json",
        "{}",
        "[]",
        R"([{"key":"action_feedback","val":{"text":"no error member","progress":1}}])",
        R"([{"key":"action_feedback","val":{"text":"text","progress":"1","error":""}}])",
        feedbackText("Done", 1),
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "$first$ @0.5@\n$Done$ @1@\n");
}

// The link flag alone decides between 5 and 6, whether or not progress is printed. The error
// replaces the record's own text but keeps its progress, 0.4, and the record after it is not
// shown.
TEST(CliLoad, FinalErrorEndsTheRunWithSixOrFiveForLinkFailures)
{
    for (const bool link : {false, true})
    {
        for (const bool printProgress : {true, false})
        {
            const CliResult result = load({feedbackText("Erasing", 0.25), feedbackText("ignored", 0.4, "Timeout", link),
                                              feedbackText("after the end", 1)},
                printProgress);
            EXPECT_EQ(result.status, link ? 5 : 6);
            EXPECT_EQ(result.err, "Error: Timeout\n");
            EXPECT_EQ(result.out, printProgress ? "$Erasing$ @0.25@\n$Error:Timeout$ @0.4@\n" : "");
            EXPECT_TRUE(result.has("disable"));
        }
    }
}

TEST(CliLoad, PreparationFailureStatusFollowsTheActionStatus)
{
    // Pairs of action status and expected exit status: 1, 2 and 3 have their own exit status, and
    // 0 and 7 stand for the rest, which give 1.
    const std::vector<std::pair<int, int>> cases = {{1, 5}, {2, 6}, {3, 2}, {0, 1}, {7, 1}};
    for (const auto& [actionStatus, exitStatus] : cases)
    {
        SCOPED_TRACE(actionStatus);
        const CliResult result = load({}, true,
            {{"TVX_FAKE_PREPARE", "-1"}, {"TVX_FAKE_ACTION_STATUS", std::to_string(actionStatus)}});
        EXPECT_EQ(result.status, exitStatus);
        EXPECT_EQ(result.err, "Error: Fake failure.\n");
        EXPECT_EQ(result.out, "$Error:Fake failure.$\n");
        EXPECT_FALSE(result.has("performAction"));
        EXPECT_TRUE(result.has("disable"));
    }
    // Another result code changes the message, but the exit status still follows the action
    // status, here 1 giving 5.
    const CliResult quiet = load({}, false, {{"TVX_FAKE_PREPARE", "-6"}, {"TVX_FAKE_ACTION_STATUS", "1"}});
    EXPECT_EQ(quiet.status, 5);
    EXPECT_EQ(quiet.err, "Error: Action not enabled.\n");
    EXPECT_EQ(quiet.out, "");
}

// A refusal by performAction itself exits with 1, and the engine must still be disabled.
TEST(CliLoad, RefusedRunAnswersOne)
{
    const CliResult result = load({}, true, {{"TVX_FAKE_PERFORM", "-7"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: Invalid operation.\n");
    EXPECT_EQ(result.out, "$Error:Invalid operation.$\n");
    EXPECT_TRUE(result.has("disable"));
}

TEST(CliLoad, PackageAndPortChecks)
{
    struct Case
    {
        std::vector<std::string> arguments;
        CliProcess::Environment environment;
        int status;
        std::string error;
    };
    // The % marks where the port name goes; the texts must match to the letter, port spelling
    // included.
    const std::string jtag = "The raz file is for a JTAG target, but '%' is not a debug probe; name one such as "
                             "xds110, xds110-2w or xds2xx.";
    const std::string serial = "The raz file is for a serial target, but '%' is a debug probe; name the serial port "
                               "the target is connected to.";
    // The text is taken by value, so the template stays intact for the next case. It must contain
    // a %, since replacing at a position that was not found throws.
    const auto with = [](std::string text, const std::string& port) { return text.replace(text.find('%'), 1, port); };
    // The name checks need a real extension: "raz" has no dot, and the dot in "dir.raz/image"
    // belongs to the directory. Interface 1 accepts only probe names and 0 only names that are not
    // probes. XDS110, custom:probe and sim count as probes, while xd is too short to be one.
    const std::vector<Case> cases = {
        {{"--port=p"}, {}, 2, "Please specify binary file."},
        {{"--port=p", "image.hex"}, {}, 2, "Invalid raz file name."},
        {{"--port=p", "raz"}, {}, 2, "Invalid raz file name."},
        {{"--port=p", "dir.raz/image"}, {}, 2, "Invalid raz file name."},
        // A wrong passphrase is reported before a missing port; a missing port only after the package opened.
        {{"--passphrase=wrong", "image.raz"}, {{"TVX_FAKE_OPEN", "-2"}}, 2, "Invalid password."},
        {{"image.raz"}, {}, 2, "Please specify --port."},
        {{"--port=p", "image.raz"}, {{"TVX_FAKE_OPEN", "-1"}}, 1, "Fake failure."},
        {{"--port=p", "image.raz"}, {{"TVX_FAKE_CONFIGS_RESULT", "-1"}}, 1, "Fake failure."},
        {{"--port=p", "image.raz"}, {{"TVX_FAKE_CONFIGS", "-"}}, 1, "No configurations exist."},
        {{"--port=xd", "image.raz"}, {{"TVX_FAKE_INTERFACE", "1"}}, 2, with(jtag, "xd")},
        {{"--port=COM1", "image.raz"}, {{"TVX_FAKE_INTERFACE", "1"}}, 2, with(jtag, "COM1")},
        {{"--port=XDS110", "image.raz"}, {{"TVX_FAKE_INTERFACE", "0"}}, 2, with(serial, "XDS110")},
        {{"--port=custom:probe", "image.raz"}, {{"TVX_FAKE_INTERFACE", "0"}}, 2, with(serial, "custom:probe")},
        {{"--port=sim", "image.raz"}, {{"TVX_FAKE_INTERFACE", "0"}}, 2, with(serial, "sim")},
    };
    for (const auto& check : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(check.arguments));
        const CliResult result = loadWith(check.arguments, check.environment);
        EXPECT_EQ(result.status, check.status);
        EXPECT_EQ(result.err, "Error: " + check.error + "\n");
        // Every case must stop before preparation and still release the engine.
        EXPECT_FALSE(result.has("prepareAction"));
        EXPECT_TRUE(result.has("disable"));
    }

    // Confirms that a missing port is noticed only after the package was opened.
    const CliResult missingPort = loadWith({"image.raz"});
    EXPECT_TRUE(missingPort.has("openFile image.raz "));
}

TEST(CliLoad, MatchingPortsAndUpperCaseExtensionPass)
{
    struct Case
    {
        std::string port;
        std::string kind;
    };
    // The first four are probes with kind 1, the next two serial names with kind 0. Kind 2
    // restricts neither sort, so can0 and xds110 both pass.
    const std::vector<Case> cases = {{"XDS110", "1"}, {"xds2xx", "1"}, {"custom:probe", "1"}, {"sim", "1"},
        {"xd", "0"}, {"/dev/ttyS0", "0"}, {"can0", "2"}, {"xds110", "2"}};
    const std::string feedback = writeFeedbackFile(fakeStage().directory(), {feedbackText("Done", 1)});
    for (const auto& check : cases)
    {
        SCOPED_TRACE(check.port);
        const CliResult result = loadWith({"--port=" + check.port, "Image.RAZ"},
            {{"TVX_FAKE_INTERFACE", check.kind}, {"TVX_FAKE_FEEDBACK", feedback}});
        EXPECT_EQ(result.status, 0) << result.err;
        // The port must reach the engine in the spelling the user gave, although probe names are
        // recognised in either case.
        EXPECT_TRUE(result.has("prepareAction program " + check.port));
    }
    // When the interface kind cannot be read, no kind check is made.
    const CliResult unknownKind = loadWith({"--port=xds110", "image.raz"},
        {{"TVX_FAKE_INTERFACE_RESULT", "-1"}, {"TVX_FAKE_FEEDBACK", feedback}});
    EXPECT_EQ(unknownKind.status, 0);
}

// ALPHA comes before ZETA although it is listed later. Within ALPHA the first listed value, uart,
// wins over can, so the values are not sorted.
TEST(CliLoad, FirstConfigurationInKeyOrderIsSelected)
{
    const std::string feedback = writeFeedbackFile(fakeStage().directory(), {feedbackText("Done", 1)});
    const CliResult result = loadWith({"--port=COM1", "image.raz"},
        {{"TVX_FAKE_CONFIGS", "ZETA_serial,ALPHA_uart,ALPHA_can"}, {"TVX_FAKE_FEEDBACK", feedback}});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.has("setComInterface ALPHA uart"));
}

// Feeds the same broken texts twice: first with the run held open, where only the interrupt may
// end it, then followed by a good final record, which must still be recognised.
TEST(CliLoad, MalformedFeedbackNeverEndsTheWait)
{
    // Five thousand nested arrays test a parser that recurses for each level.
    std::string deep(5000, '[');
    deep += std::string(5000, ']');
    std::string huge = "[";
    for (int i = 0; i < 200000; ++i)
        huge += "{\"key\":\"x\"},";
    // The loop leaves a trailing comma, so one more element is needed before the bracket for the
    // text to be valid JSON. It is then refused for its elements, not its syntax.
    huge += "1]";
    std::string withNul = feedbackText("Done", 1);
    // Puts the zero byte just before the last character, inside the record.
    withNul.insert(withNul.size() - 1, std::string(1, '\0'));
    // Here a complete final record stands before the zero byte. Code that read the text only up to
    // that byte would take it as the end of the run.
    const std::string trailingNul = feedbackText("Done", 1) + std::string(1, '\0') + "garbage";
    // Several entries are a good final record with one thing wrong, such as a number as text, a
    // null error, a bare object instead of an array, or 1e400, which no double can hold. Accepting
    // any of those would end the run early.
    const std::vector<std::string> malformed = {
        deep,
        huge,
        withNul,
        trailingNul,
        feedbackText("Done", 1) + " trailing",
        R"([{"key":"action_feedback","val":{"text":1,"progress":1,"error":""}}])",
        R"([{"key":"action_feedback","val":{"text":"t","progress":1,"error":null}}])",
        R"([{"key":"action_feedback","val":{"text":"t","progress":true,"error":""}}])",
        R"([{"key":"action_feedback","val":[]}])",
        R"([{"key":["action_feedback"],"val":{"text":"t","progress":1,"error":""}}])",
        R"([["action_feedback",{"text":"t","progress":1,"error":""}]])",
        R"({"key":"action_feedback","val":{"text":"t","progress":1,"error":""}})",
        R"([{"key":"action_feedback","val":{"text":"t","progress":1e400,"error":""}}])",
        std::string("\xff\xfe[", 3),
        "",
    };
    // None of these ends the run: only the interrupt does.
    CliProcess process(fakeStage().program(), {"load", "--port=COM1", "--print-progress", "image.raz"},
        {{"TVX_FAKE_FEEDBACK", writeFeedbackFile(fakeStage().directory(), malformed)}, {"TVX_FAKE_RUN_HOLD", "1"}});
    ASSERT_TRUE(process.waitForCall("fed"));
    process.interrupt();
    const CliResult result = process.finish();
    EXPECT_EQ(result.status, 130);
    // Only the cancellation record appears, so none of the broken texts produced a progress line.
    EXPECT_EQ(result.out, "$Error:Cancelled by user.$\n");
    EXPECT_EQ(result.count("cancelAction"), 1);

    // Followed by a well-formed final record, the run ends well.
    std::vector<std::string> thenFinal = malformed;
    thenFinal.push_back(feedbackText("Done", 1));
    const CliResult ended = load(thenFinal);
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.out, "$Done$ @1@\n");
}

// Only the progress lines are cleaned. In "Lost $link@" and the newline after it each character
// becomes its own space, hence the double spaces, while the error output keeps the text as it
// came.
TEST(CliLoad, FeedbackTextsAreNeverEchoedWithSeparators)
{
    const CliResult result = load({feedbackText("a$b@c\r\n", 0.5), feedbackText("", 0.5, "Lost $link@\nnow", true)});
    EXPECT_EQ(result.status, 5);
    EXPECT_EQ(result.out, "$a b c$ @0.5@\n$Error:Lost  link  now$ @0.5@\n");
    EXPECT_THAT(result.err, HasSubstr("Error: Lost $link@\nnow"));
}
