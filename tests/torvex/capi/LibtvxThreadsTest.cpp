// The library from several threads and over many runs: status calls meanwhile, a run replaced by the next,
// a session closed during a run, and no descriptor or child left behind.
#include "LibtvxTestSupport.h"

#include <atomic>
#include <gmock/gmock.h>
#include <thread>

namespace
{

using namespace libtvx_test;

// Runs the library's C interface against child processes under load: polled from a second thread,
// replaced in mid-run, closed or unloaded during a run, and repeated a hundred times. A test
// initializes the library, sets the variables that tell the coming child what to do, calls program
// and then compares the status with what that child was told to send. The variables must be in
// place when program starts the child. The process's own children and descriptors are then
// counted, which shows what a run left behind.
TEST(LibtvxThreads, StatusCallsFromAnotherThreadDuringRuns)
{
    FakeEngineStage stage;
    LoadedLibtvx& tvx = stage.tvx();
    ASSERT_EQ(tvx.initialize(), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::atomic<bool> sawBadState{false};
    std::thread poller(
        [&]
        {
            char text[64];
            while (!stop)
            {
                // The values start outside the accepted ranges, so a call that fills nothing in is
                // caught by the check below as well.
                int state = -1;
                int busy = -1;
                double progress = -1;
                tvx.getStatus(&state, &progress, text, sizeof(text));
                tvx.getProgressInfo(&busy, &progress, text, sizeof(text));
                tvx.getErrorDescription(1, text, sizeof(text));
                if (state < 0 || state > 3 || busy < 0 || busy > 1)
                    sawBadState = true;
                ++calls;
            }
        });
    std::vector<std::string> feedback;
    // Steps 1 to 19 give 0.05 to 0.95, and the closing line brings the run to twenty feedback
    // lines.
    for (int step = 1; step < 20; ++step)
        feedback.push_back(feedbackText("Programming", step / 20.0));
    feedback.push_back(feedbackText("Done", 1));
    {
        const ScopedEnvironment environment(stage.runEnvironment(feedback));
        for (int run = 0; run < 3; ++run)
        {
            EXPECT_EQ(tvx.program(kPackage, run == 1 ? "secret" : "", nullptr, kPort, 1), 0);
            EXPECT_EQ(statusOf(tvx).state, 2);
        }
        // Without waiting: the other thread sees it end.
        ASSERT_EQ(tvx.program(kPackage, "", nullptr, kPort, 0), 0);
        EXPECT_EQ(waitForEnd(tvx).state, 2);
    }
    // The poller uses locals of this test by reference and calls into the library, so it is joined
    // before close and before they go out of scope.
    stop = true;
    poller.join();
    // Without one finished round of polling the bad-state check would prove nothing.
    EXPECT_GT(calls.load(), 0);
    EXPECT_FALSE(sawBadState);
    EXPECT_EQ(tvx.close(), 0);
}

// A run held after its first line: the fake engine waits, tvx-cli with it.
class HeldRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(tvx.initialize(), 0);
        const ScopedEnvironment environment(stage.runEnvironment({feedbackText("Programming", 0.5)}, true));
        ASSERT_EQ(tvx.program(kPackage, "", nullptr, kPort, 0), 0);
        // The first line's text shows that the child is up and its output is being read; the child
        // list is looked at after that. On a timeout the last status comes back and the assertions
        // stop the test.
        const Status status = waitForStatus(tvx, [](const Status& s) { return s.text == "Programming"; });
        ASSERT_EQ(status.state, 1);
        const auto children = cliChildren();
        ASSERT_EQ(children.size(), 1u);
        child = children.front();
    }

    FakeEngineStage stage;
    // Refers into stage, so it must stay declared after it: members are initialized in the order
    // of declaration.
    LoadedLibtvx& tvx = stage.tvx();
    pid_t child = -1;
};

TEST_F(HeldRun, SecondProgramEndsTheFirstRunAndReportsOnlyItsOwn)
{
    const ScopedEnvironment environment(stage.runEnvironment({feedbackText("Erasing", 0.2), feedbackText("Done", 1)}));
    EXPECT_EQ(tvx.program(kPackage, "", nullptr, kPort, 1), 0);
    EXPECT_FALSE(isChild(child)) << "the first child was killed and reaped";
    const Status status = statusOf(tvx);
    EXPECT_EQ(status.state, 2);
    EXPECT_EQ(status.text, "Done");
    EXPECT_EQ(status.progress, 1.0);
    EXPECT_EQ(status.code, 0) << errorDescription(tvx, 1);
    EXPECT_THAT(cliChildren(), ::testing::IsEmpty());
}

TEST_F(HeldRun, SecondProgramWithoutWait)
{
    const ScopedEnvironment environment(
        stage.runEnvironment({feedbackText("Done", 1)}, false, {{"TVX_FAKE_OPEN", "-2"}}));
    EXPECT_EQ(tvx.program(kPackage, "", nullptr, kPort, 0), 0);
    // Checked before waiting for the new run, so the former child must be gone by the time program
    // returns.
    EXPECT_FALSE(isChild(child));
    const Status status = waitForEnd(tvx);
    EXPECT_EQ(status.state, 3);
    EXPECT_EQ(errorDescription(tvx, 1), "Invalid password.");
}

TEST_F(HeldRun, CloseKillsAndReapsTheChildAndKeepsTheState)
{
    EXPECT_EQ(tvx.close(), 0);
    EXPECT_FALSE(isChild(child)) << "no zombie is left in /proc";
    const Status status = statusOf(tvx);
    // A run ended by close is not turned into a failure: state, text and progress stay as the last
    // line read left them.
    EXPECT_EQ(status.state, 1);
    EXPECT_EQ(status.text, "Programming");
    EXPECT_EQ(status.progress, 0.5);
    // Closing again, or with no run, does nothing more.
    EXPECT_EQ(tvx.close(), 0);
    EXPECT_EQ(statusOf(tvx).state, 1);
}

TEST_F(HeldRun, UnloadingKillsAndReapsTheChild)
{
    tvx.unload();
    EXPECT_FALSE(isChild(child));
}

// Runs that end every way, with and without passphrase files, leave no descriptor, child or file behind.
TEST(LibtvxThreads, HundredRunsLeakNoDescriptor)
{
    StandInStage stage;
    LoadedLibtvx& tvx = stage.tvx();
    ASSERT_EQ(tvx.initialize(), 0);
    const std::string temporary = makeScratchDirectory("libtvx-tmp-");
    // Nothing here creates this file, so a held script waits until its process is killed.
    const std::string release = stage.directory() + "/never";
    const auto done = stage.script({"out $Programming$ @0.5@", "out $Done$ @1@"});
    const auto failed = stage.script({"err no port", "exit 5"});
    const auto held = stage.script({"out $Programming$ @0.5@", "wait-for " + release});
    const ScopedEnvironment tmpdir({{"TMPDIR", temporary}});

    const auto cycle = [&](int run)
    {
        switch (run % 4)
        {
        case 0:
        {
            const ScopedEnvironment environment(done);
            // Runs 0, 8, 16 and so on pass a passphrase, runs 4, 12 and so on an empty one.
            EXPECT_EQ(tvx.program(kPackage, run % 8 == 0 ? "secret" : "", nullptr, "COM3", 1), 0);
            break;
        }
        case 1:
        {
            const ScopedEnvironment environment(failed);
            EXPECT_EQ(tvx.program(kPackage, "secret", nullptr, "COM3", 1), 1);
            break;
        }
        case 2:
        {
            // Left running: the next program ends it.
            const ScopedEnvironment environment(held);
            EXPECT_EQ(tvx.program(kPackage, "secret", nullptr, "COM3", 0), 0);
            // Waits for the running state, so that the next cycle meets a run in progress.
            waitForStatus(tvx, [](const Status& status) { return status.state == 1; });
            break;
        }
        default:
        {
            const ScopedEnvironment environment(held);
            EXPECT_EQ(tvx.program(kPackage, "", nullptr, "COM3", 0), 0);
            EXPECT_EQ(tvx.close(), 0);
            break;
        }
        }
    };
    // One pass through the four branches first, so that what the process opens once is part of the
    // baseline. Both loops end in the branch that closes its run (3 % 4 and 99 % 4 are 3), which
    // makes the two counts comparable.
    for (int run = 0; run < 4; ++run)
        cycle(run);
    const int descriptors = openDescriptors();
    for (int run = 0; run < 100; ++run)
        cycle(run);
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_THAT(cliChildren(), ::testing::IsEmpty());
    EXPECT_THAT(filesLeftInTemporary(temporary), ::testing::IsEmpty());
    std::filesystem::remove_all(temporary);
}

} // namespace
