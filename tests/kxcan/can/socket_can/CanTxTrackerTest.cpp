// CanTxTracker alone: when confirmations wait for echoes, how an echo confirms, and when the sender is
// stopped, with "now" given by each step.
#include "kxcan/can/socket_can/CanTxTracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Clock = CanTxTracker::Clock;
using MessagePtr = boost::shared_ptr<CanMessage>;

// The hour added to the clock's epoch puts a default time_point far before step 0, well outside
// the 200 ms and 1 s limits that the cases probe.
Clock::time_point at(long long ms)
{
    return Clock::time_point{} + std::chrono::hours(1) + std::chrono::milliseconds(ms);
}

// The length comes from the data, so an empty list gives a frame of length 0 and copies nothing.
// The copy has no bound of its own: the data must fit into mData.
MessagePtr frame(unsigned int id, std::vector<unsigned char> data, bool extended = false)
{
    auto message = CanMessage::getSharedInstance(id, unsigned(data.size()), extended);
    std::copy(data.begin(), data.end(), message->mData);
    return message;
}

// One step of a tracker's life: "add", "echo", "check", "removeLast" or "clear" of frame `frame` at `ms`.
struct Step
{
    std::string operation;
    long long ms;
    // Left null for check, removeLast and clear, which do not read it.
    MessagePtr message;
    int expected; // add: the flag; check: the result; echo: how many were confirmed
};

struct TrackerCase
{
    std::string name;
    std::vector<Step> steps;
    // Compared with size() after the last step. Frames confirmed at once count too, as they keep a
    // record until an echo removes it.
    std::size_t recordsLeft;
};

// The three frames differ in identifier and byte, so no echo of one can match another. A case that
// needs an equal but separate frame builds it with frame().
const MessagePtr kA = frame(0x100, {1});
const MessagePtr kB = frame(0x101, {2});
const MessagePtr kC = frame(0x102, {3});

// For add, 1 means that the frame has to wait for its echo. For check, 0 lets the sender go on, 1
// reports a full tracker and 2 reports that outdated records were dropped. The drop takes younger
// records along: at 1001 ms the frame added at 10 ms is only 991 ms old and goes too, so the next
// check gives 0.
std::vector<TrackerCase> trackerCases()
{
    // In the fourth case the echo at 10 ms matches nothing but still counts as a sign of echoes,
    // so kB at 20 ms need not wait. At 300 ms that echo is 290 ms old and kC waits. The echo of kC
    // then removes three records but reports two, because kB was confirmed before.
    std::vector<TrackerCase> cases{
        {"a fresh tracker waits for the first echo", {{"check", 0, {}, 0}, {"add", 0, kA, 1}}, 1},
        {"frames soon after an echo are confirmed at once",
            {{"echo", 0, kC, 0}, {"add", 50, kA, 0}, {"add", 50, kB, 0}}, 2},
        {"an echo older than 200 ms makes frames wait", {{"echo", 0, kC, 0}, {"add", 201, kA, 1}}, 1},
        {"an echo of the third confirms the waiting ones up to it",
            {{"add", 0, kA, 1}, {"echo", 10, frame(0x7FF, {0}), 0}, {"add", 20, kB, 0}, {"add", 300, kC, 1},
                {"echo", 310, kC, 2}},
            0},
        {"an echo matching nothing removes nothing", {{"add", 0, kA, 1}, {"echo", 5, kB, 0}, {"add", 100, kC, 0}}, 2},
        {"an echo equal to two records removes up to the older",
            {{"add", 0, kA, 1}, {"add", 1, frame(0x100, {1}), 1}, {"echo", 2, kA, 1}}, 1},
        {"one record 1.001 s old drops all", {{"add", 0, kA, 1}, {"add", 10, kB, 1}, {"check", 1001, {}, 2},
                                                 {"check", 1001, {}, 0}},
            0},
        {"one record exactly 1 s old stays", {{"add", 0, kA, 1}, {"check", 1000, {}, 0}}, 1},
        {"removeLast on an empty tracker does nothing", {{"removeLast", 0, {}, 0}, {"check", 0, {}, 0}}, 0},
        {"removeLast drops the newest", {{"add", 0, kA, 1}, {"add", 0, kB, 1}, {"removeLast", 0, {}, 0},
                                            {"echo", 1, kB, 0}},
            1},
        {"clear forgets the last echo", {{"echo", 0, kA, 0}, {"clear", 1, {}, 0}, {"add", 2, kA, 1}}, 1},
    };
    TrackerCase full{"32 outstanding frames stop the sender", {}, 32};
    for (int i = 0; i < 31; ++i)
        full.steps.push_back({"add", i, kA, 1});
    // With 31 records the sender may go on; the 32nd stops it. The second check gives 1 again
    // since a full tracker keeps its records, the oldest being only 42 ms old.
    full.steps.push_back({"check", 40, {}, 0});
    full.steps.push_back({"add", 40, kA, 1});
    full.steps.push_back({"check", 41, {}, 1});
    full.steps.push_back({"check", 42, {}, 1});
    cases.push_back(full);
    return cases;
}

} // namespace

TEST(CanTxTracker, FollowsEachCase)
{
    for (const auto& testCase : trackerCases())
    {
        SCOPED_TRACE(testCase.name);
        CanTxTracker tracker;
        for (std::size_t i = 0; i < testCase.steps.size(); ++i)
        {
            const auto& step = testCase.steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + " " + step.operation);
            if (step.operation == "add")
                EXPECT_EQ(tracker.add(step.message, at(step.ms)), step.expected != 0);
            else if (step.operation == "check")
                EXPECT_EQ(tracker.checkWrite(at(step.ms)), step.expected);
            else if (step.operation == "echo")
            {
                // A new list for each echo, so the count covers this step alone.
                std::vector<MessagePtr> confirmed;
                tracker.acknowledge(step.message, at(step.ms), confirmed);
                EXPECT_EQ(confirmed.size(), std::size_t(step.expected));
            }
            else if (step.operation == "removeLast")
                tracker.removeLast();
            else if (step.operation == "clear")
                tracker.clear();
        }
        EXPECT_EQ(tracker.size(), testCase.recordsLeft);
    }
}

TEST(CanTxTracker, ConfirmsTheWaitingFramesOldestFirst)
{
    CanTxTracker tracker;
    EXPECT_TRUE(tracker.add(kA, at(0)));
    std::vector<MessagePtr> confirmed;
    // This echo matches no record and only starts the 200 ms window: kB, 1 ms later, is confirmed
    // at once, while kC, 399 ms later, waits.
    tracker.acknowledge(frame(0x555, {}), at(1), confirmed);
    EXPECT_FALSE(tracker.add(kB, at(2)));
    EXPECT_TRUE(tracker.add(kC, at(400)));
    // The echo is a separate object with the content of kC. The pointer comparisons below show
    // that the sender gets back the frame it added, not the echo.
    tracker.acknowledge(frame(0x102, {3}), at(401), confirmed);
    ASSERT_EQ(confirmed.size(), 2u);
    EXPECT_EQ(confirmed[0], kA);
    EXPECT_EQ(confirmed[1], kC);
    EXPECT_EQ(tracker.size(), 0u);
}

TEST(CanTxTracker, MatchesIdentifierKindLengthAndBytes)
{
    struct MatchCase
    {
        MessagePtr a;
        MessagePtr b;
        bool matches;
    };
    // Each refused pair of two frames differs in one property only, so a failing case index names
    // the property that is not compared. A null message does not match even an empty frame.
    const std::vector<MatchCase> cases{
        {frame(0x123, {1, 2}), frame(0x123, {1, 2}), true},
        {frame(0x123, {1, 2}), frame(0x123, {1, 2}, true), false},
        {frame(0x123, {1, 2}), frame(0x123, {1, 2, 3}), false},
        {frame(0x123, {1, 2}), frame(0x123, {1, 3}), false},
        {frame(0x123, {1, 2}), frame(0x124, {1, 2}), false},
        {frame(0x123, {}), frame(0x123, {}), true},
        {frame(0x123, {}), MessagePtr(), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(CanTxTracker::matches(cases[i].a, cases[i].b), cases[i].matches) << "case " << i;
}
