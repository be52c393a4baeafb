// Ctrl-C during a load, sent by pid to the tvx-cli process: the engine call that fits the phase, exit 130,
// and the immediate end on a second interrupt or outside a run.
#include "CliProcess.h"

#include <gtest/gtest.h>

namespace {

// Progress printing is on, so a cancelled run must also show its closing record on standard
// output.
const std::vector<std::string> kLoad = {"load", "--port=COM1", "--print-progress", "image.raz"};

} // namespace

// The fake holds prepareAction until it is told to stop and then returns a failure. The interrupt
// must win over that failure: the text is the cancellation and the status is 130.
TEST(CliInterrupt, DuringPreparationStopsTheActionOnce)
{
    CliProcess process(fakeStage().program(), kLoad, {{"TVX_FAKE_PREPARE_BLOCK", "stop"}, {"TVX_FAKE_PREPARE", "-1"}});
    // The signal is sent only once the call is logged; sent earlier, it would hit another phase.
    ASSERT_TRUE(process.waitForCall("prepareAction"));
    process.interrupt();
    const CliResult result = process.finish();
    EXPECT_EQ(result.status, 130);
    EXPECT_EQ(result.out, "$Error:Cancelled by user.$\n");
    EXPECT_EQ(result.err, "Error: Cancelled by user.\n");
    EXPECT_EQ(result.count("stopAction"), 1);
    EXPECT_EQ(result.count("cancelAction"), 0);
    EXPECT_FALSE(result.has("performAction"));
    EXPECT_EQ(result.count("disable"), 1);
}

// The fake keeps the run open after its feedback, so only the interrupt can end it. Waiting for
// "fed" places the signal after the progress line, and cancelAction is now expected instead of
// stopAction.
TEST(CliInterrupt, DuringTheRunCancelsTheActionOnce)
{
    const std::string feedback = writeFeedbackFile(fakeStage().directory(), {feedbackText("Erasing", 0.25)});
    CliProcess process(fakeStage().program(), kLoad, {{"TVX_FAKE_FEEDBACK", feedback}, {"TVX_FAKE_RUN_HOLD", "1"}});
    ASSERT_TRUE(process.waitForCall("fed"));
    process.interrupt();
    const CliResult result = process.finish();
    EXPECT_EQ(result.status, 130);
    EXPECT_EQ(result.out, "$Erasing$ @0.25@\n$Error:Cancelled by user.$\n");
    EXPECT_EQ(result.err, "Error: Cancelled by user.\n");
    EXPECT_EQ(result.count("cancelAction"), 1);
    EXPECT_EQ(result.count("stopAction"), 0);
    EXPECT_EQ(result.count("disable"), 1);
}

TEST(CliInterrupt, WithoutProgressOnlyTheStatusTells)
{
    CliProcess process(fakeStage().program(), {"load", "--port=COM1", "image.raz"}, {{"TVX_FAKE_RUN_HOLD", "1"}});
    ASSERT_TRUE(process.waitForCall("fed"));
    process.interrupt();
    const CliResult result = process.finish();
    EXPECT_EQ(result.status, 130);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: Cancelled by user.\n");
}

TEST(CliInterrupt, SecondInterruptEndsTheProcessAtOnce)
{
    // The engine does not give up preparing when asked to stop.
    CliProcess process(fakeStage().program(), kLoad, {{"TVX_FAKE_PREPARE_BLOCK", "ignore"}});
    ASSERT_TRUE(process.waitForCall("prepareAction"));
    process.interrupt();
    // The second signal must wait until the first was acted on, because two pending signals of the
    // same kind can merge into one. The process then ends without a message and without disabling
    // the engine.
    ASSERT_TRUE(process.waitForCall("stopAction"));
    process.interrupt();
    const CliResult result = process.finish();
    EXPECT_EQ(result.status, 130);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.count("stopAction"), 1);
    EXPECT_FALSE(result.has("disable"));
}

// No action exists yet, so a single interrupt is enough to end the process, again without output
// or engine shutdown.
TEST(CliInterrupt, WhileThePackageOpensEndsTheProcessAtOnce)
{
    CliProcess process(fakeStage().program(), kLoad, {{"TVX_FAKE_OPEN_BLOCK", "1"}});
    ASSERT_TRUE(process.waitForCall("openFile"));
    process.interrupt();
    const CliResult result = process.finish();
    EXPECT_EQ(result.status, 130);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(result.has("disable"));
    EXPECT_FALSE(result.has("prepareAction"));
}
