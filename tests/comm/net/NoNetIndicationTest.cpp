/*
 * Specifies how waits for indications are answered. In full duplex the first wait starts one
 * packet-level listener, which is renewed after a received unit whether or not somebody waits;
 * units are buffered in order, and a wait takes one of them or ends at its deadline. Failures are
 * stored for a later deadline, except a connection reset, which ends the pending wait at once. In
 * half duplex a wait is passed straight down and its result straight back. The tests use settle()
 * for steps that are ready and runUntil() where a timer has to expire.
 */
#include "NoNetFixture.h"

using NoNetIndication = NoNetFixture;

namespace
{
// Builds a one-byte indication with TA 2 and SA 1; the value tells the units apart when a test
// checks which wait got which.
boost::shared_ptr<PacketDataUnit> indication(unsigned char value)
{
    return PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, std::vector<unsigned char>{value}, 2, 1);
}
} // namespace

TEST_F(NoNetIndication, FullDuplexListensFromTheFirstWait)
{
    make(true);
    auto first = wait(0);
    settle();
    EXPECT_EQ(first->calls, 0);
    // One wait from the loader becomes one packet-level wait, with timeout 0, which the log below
    // calls infinite.
    ASSERT_EQ(packets->indicationWaits(), (std::vector<unsigned int>{0}));
    EXPECT_TRUE(logged("[NONET1]:Triggered listening for indication."));
    EXPECT_TRUE(logged("[NONET1]:Indication wait time set to inf."));

    packets->indicate(success(), indication(0x41));
    settle();
    ASSERT_EQ(first->calls, 1);
    EXPECT_FALSE(first->code);
    ASSERT_TRUE(first->unit);
    EXPECT_EQ(first->unit->mType, NetDataUnit::Indication);
    EXPECT_EQ(first->unit->mData, (Bytes{0x41}));
    EXPECT_EQ(first->unit->mTA, 2);
    EXPECT_EQ(first->unit->mSA, 1);
    EXPECT_EQ(packets->pendingIndications(), 1u) << "listening goes on with no wait pending";

    // Arrived while nobody waited: the next wait gets it at once.
    packets->indicate(success(), indication(0x42));
    settle();
    // Cleared so that the line checked below can come only from the second wait.
    logLines.clear();
    auto second = wait(0);
    settle();
    ASSERT_EQ(second->calls, 1);
    ASSERT_TRUE(second->unit);
    EXPECT_EQ(second->unit->mData, (Bytes{0x42}));
    EXPECT_TRUE(logged("[NONET1]:Message already received. Indication deadline canceled."));
    // The three are the first wait, the renewal after 0x41 and the renewal after 0x42; the second
    // loader wait took 0x42 from the buffer and added none.
    EXPECT_EQ(packets->indicationWaits().size(), 3u) << "one packet-level wait per indication, none per loader wait";
}

// A wait takes one unit, oldest first, and leaves the rest. Value 0 answers the wait that started
// listening, so 1, 2 and 3 arrive with nobody waiting and stay in the buffer until three more
// waits fetch them.
TEST_F(NoNetIndication, ThreeBufferedIndicationsNeedThreeWaits)
{
    make(true);
    wait(0);
    settle();
    packets->indicate(success(), indication(0));
    settle();
    for (unsigned char value : {1, 2, 3})
    {
        packets->indicate(success(), indication(value));
        settle();
    }
    for (unsigned char value : {1, 2, 3})
    {
        auto outcome = wait(0);
        settle();
        ASSERT_EQ(outcome->calls, 1);
        ASSERT_TRUE(outcome->unit);
        EXPECT_EQ(outcome->unit->mData, (Bytes{value}));
    }
    auto fourth = wait(0);
    settle();
    EXPECT_EQ(fourth->calls, 0) << "an empty buffer and no deadline: the wait stays pending";
}

// One wait can be pending at a time: a new one forces the deadline step of the one before it. That
// step reports the stored failure if there is one and timed_out otherwise.
TEST_F(NoNetIndication, ANewWaitEndsThePendingOneAtOnce)
{
    struct Case
    {
        const char* name;
        std::function<void(ScriptedPacketAdapter&)> meanwhile;
        boost::system::error_code expected;
    } cases[] = {
        {"nothing arrived", [](ScriptedPacketAdapter&) {}, boost::asio::error::timed_out},
        {"a stored try-again", [](ScriptedPacketAdapter& p) { p.indicate(boost::asio::error::try_again, nullptr); },
         boost::asio::error::try_again},
        {"a stored fault", [](ScriptedPacketAdapter& p) { p.indicate(boost::asio::error::fault, nullptr); },
         boost::asio::error::fault},
    };
    for (const auto& c : cases)
    {
        make(true);
        // Timeout 0 means that no timer can end this wait, so its end below is due to the new wait
        // alone.
        auto pending = wait(0);
        settle();
        c.meanwhile(*packets);
        settle();
        EXPECT_EQ(pending->calls, 0) << c.name << ": a stored failure waits for the deadline";
        auto next = wait(0);
        settle();
        ASSERT_EQ(pending->calls, 1) << c.name;
        EXPECT_EQ(pending->code, c.expected) << c.name;
        EXPECT_FALSE(pending->unit) << c.name;
        // The stored failure went to the earlier wait and is used up, so the new one starts fresh
        // and stays pending.
        EXPECT_EQ(next->calls, 0) << c.name;
    }
}

// Leaves out settle() between the indication and the second wait, so both are handled in one turn
// of the io_context. The unit must go to the wait that was there first, and it must not be lost or
// handed out twice.
TEST_F(NoNetIndication, NewWaitQueuedBehindAnIndicationLetsTheEarlierWaitTakeIt)
{
    make(true);
    auto pending = wait(0);
    settle();
    // Both arrive in one turn: the earlier wait's deadline step runs first and takes the unit.
    packets->indicate(success(), indication(7));
    auto next = wait(0);
    settle();
    ASSERT_EQ(pending->calls, 1);
    ASSERT_TRUE(pending->unit);
    EXPECT_EQ(pending->unit->mData, (Bytes{7}));
    ASSERT_EQ(next->calls, 1);
    // This wait had timeout 0 and still ends with timed_out, because the buffer is empty once the
    // earlier wait has taken the 7. A caller has to expect that code even when it set no deadline.
    EXPECT_EQ(next->code, boost::asio::error::timed_out);
}

// A reset is the exception among the failures: it is not held back for a deadline, so even a wait
// with timeout 0 learns of it at once. The listener is not renewed, which would otherwise fail
// again and again on a dead connection.
TEST_F(NoNetIndication, ConnectionResetEndsTheWaitAtOnce)
{
    make(true);
    auto pending = wait(0);
    settle();
    packets->indicate(boost::asio::error::connection_reset, nullptr);
    settle();
    ASSERT_EQ(pending->calls, 1);
    EXPECT_EQ(pending->code, boost::asio::error::connection_reset);
    EXPECT_FALSE(pending->unit);
    EXPECT_TRUE(logged("[NONET1]:packetIndicationHandler: Connection reset."));
    EXPECT_FALSE(logged("[NONET1]:Waiting for next indications.")) << "a lost connection is not listened on";
    EXPECT_EQ(packets->pendingIndications(), 0u);
}

TEST_F(NoNetIndication, AfterALostConnectionEveryWaitEndsAtOnceAndTheIoContextRunsDry)
{
    make(true);
    wait(0);
    settle();
    // Two units arrived before the line went: they are still handed out, then the lost connection.
    packets->indicate(success(), indication(1));
    settle();
    for (unsigned char value : {2, 3})
    {
        ASSERT_TRUE(packets->indicate(success(), indication(value)));
        settle();
    }
    ASSERT_TRUE(packets->indicate(boost::asio::error::connection_reset, nullptr));
    settle();
    // Marks the end of the log so far, so the loop further down looks at lines written after the
    // reset.
    const std::size_t lines = logLines.size();
    for (unsigned char value : {2, 3})
    {
        auto outcome = wait(0);
        settle();
        ASSERT_EQ(outcome->calls, 1);
        ASSERT_TRUE(outcome->unit);
        EXPECT_EQ(outcome->unit->mData, (Bytes{value}));
    }
    // Unlike other stored failures, the reset is not used up by the first wait that reports it.
    // The 5000 ms wait ends within settle(), which does not wait for timers, so its deadline plays
    // no part.
    for (unsigned int timeoutMs : {0u, 5000u, 0u})
    {
        auto outcome = wait(timeoutMs);
        settle();
        ASSERT_EQ(outcome->calls, 1) << "timeout " << timeoutMs;
        EXPECT_EQ(outcome->code, boost::asio::error::connection_reset);
        EXPECT_FALSE(outcome->unit);
    }
    // The four are the first wait and the renewals after units 1, 2 and 3; neither the reset nor
    // the five later waits add one.
    EXPECT_EQ(packets->indicationWaits().size(), 4u) << "no listening after the reset";
    for (std::size_t i = lines; i < logLines.size(); ++i)
    {
        EXPECT_NE(logLines[i], "[NONET1]:Triggered listening for indication.");
        EXPECT_NE(logLines[i], "[NONET1]:Waiting for next indications.");
    }
    // Nothing holds the io_context any more: it runs dry without a cancel.
    EXPECT_TRUE(runDry());
}

// After these codes the layer stops listening but, unlike after a reset, takes it up again with
// the next wait. Buffered units go ahead of the stored failure: the second wait gets unit 2 and
// the third gets the code.
TEST_F(NoNetIndication, OtherFailuresEndListeningUntilTheNextWait)
{
    const boost::system::error_code codes[] = {boost::asio::error::try_again, boost::asio::error::fault,
                                               boost::asio::error::message_size};
    for (const auto& code : codes)
    {
        SCOPED_TRACE(code.to_string());
        make(true);
        auto first = wait(0);
        settle();
        packets->indicate(success(), indication(1));
        settle();
        ASSERT_EQ(first->calls, 1);
        // A unit buffered, then a failure: listening stops rather than asking again in a loop.
        packets->indicate(success(), indication(2));
        settle();
        packets->indicate(code, nullptr);
        settle();
        EXPECT_EQ(packets->pendingIndications(), 0u);
        // The first wait and the renewals after units 1 and 2 make three; the failure did not add
        // a fourth.
        EXPECT_EQ(packets->indicationWaits().size(), 3u);
        // The next wait listens again and still gets the buffered unit.
        auto second = wait(0);
        settle();
        ASSERT_EQ(second->calls, 1);
        ASSERT_TRUE(second->unit);
        EXPECT_EQ(second->unit->mData, (Bytes{2}));
        EXPECT_EQ(packets->pendingIndications(), 1u);
        // The stored failure comes out at the next deadline with an empty buffer.
        auto third = wait(1);
        ASSERT_TRUE(runUntil([&] { return third->calls == 1; }));
        EXPECT_EQ(third->code, code);
    }
}

// A stored failure is reported once and then forgotten, so a single fault below does not spoil the
// waits after it.
TEST_F(NoNetIndication, StoredFailureComesOutAtTheNextDeadline)
{
    make(true);
    auto first = wait(0);
    settle();
    // Answers the first wait, so that nobody is waiting when the failure arrives.
    packets->indicate(success(), indication(1));
    settle();
    ASSERT_EQ(first->calls, 1);

    // Stored while nobody waits; the next deadline with an empty buffer reports it, and only once.
    packets->indicate(boost::asio::error::try_again, nullptr);
    settle();
    EXPECT_TRUE(logged("[NONET1]:packetIndicationHandler: Try again."));
    auto second = wait(1);
    ASSERT_TRUE(runUntil([&] { return second->calls == 1; }));
    EXPECT_EQ(second->code, boost::asio::error::try_again);
    EXPECT_TRUE(logged("[NONET1]:Indication wait time set to 1 ms."));

    auto third = wait(1);
    ASSERT_TRUE(runUntil([&] { return third->calls == 1; }));
    // The code was handed to the second wait, so this deadline finds neither data nor failure and
    // gives plain timed_out.
    EXPECT_EQ(third->code, boost::asio::error::timed_out);
    EXPECT_TRUE(logged("[NONET1]:Indication deadline - no data."));
    EXPECT_EQ(second->calls, 1);
}

// One timer serves the waits: a wait answered long before its deadline must neither hold back a shorter
// wait after it nor end a longer one early, and it holds the io_context no longer than listening does (the
// fixture's retire runs it dry after the cancel).
TEST_F(NoNetIndication, EveryWaitEndsAtItsOwnDeadlineWhateverTheWaitsBeforeIt)
{
    make(true);
    // Ten minutes is far beyond the 30 seconds that runUntil() waits for a step, so a timer still
    // set to this deadline makes the next check fail instead of passing late.
    auto answered = wait(600000);
    settle();
    packets->indicate(success(), indication(1));
    settle();
    ASSERT_EQ(answered->calls, 1);
    auto shorter = wait(20);
    ASSERT_TRUE(runUntil([&] { return shorter->calls == 1; })) << "the earlier wait's deadline held it back";
    EXPECT_EQ(shorter->code, boost::asio::error::timed_out);

    // The opposite case: this 50 ms deadline is still ahead when the unit arrives, and a timer
    // left running would end the 300 ms wait too soon.
    auto early = wait(50);
    settle();
    packets->indicate(success(), indication(2));
    settle();
    ASSERT_EQ(early->calls, 1);
    // Taken before the wait is made, so the measured time cannot come out shorter than the wait
    // itself. There is no upper bound, which keeps a slow machine from failing the test.
    const auto start = std::chrono::steady_clock::now();
    auto longer = wait(300);
    ASSERT_TRUE(runUntil([&] { return longer->calls == 1; }));
    EXPECT_EQ(longer->code, boost::asio::error::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300))
        << "ended at the deadline of the wait before it";
    EXPECT_EQ(answered->calls, 1);
    EXPECT_EQ(early->calls, 1);
    // Left pending on purpose: TearDown cancels and expects the io_context to run dry within 30
    // seconds, which a ten-minute timer still armed would prevent.
    auto last = wait(600000);
    settle();
    EXPECT_EQ(last->calls, 0);
}

TEST_F(NoNetIndication, TimeoutZeroEndsOnlyByDataResetCancelOrANewWait)
{
    // Each way out, after the wait has stayed pending through every ready step.
    struct Case
    {
        const char* name;
        std::function<void(NoNetFixture&)> end;
        boost::system::error_code expected;
    };
    // The cancel case expects timed_out rather than operation_aborted, because in full duplex a
    // cancel ends the pending wait through its deadline step.
    const std::vector<Case> cases = {
        {"data", [](NoNetFixture& f) { f.packets->indicate(success(), indication(1)); }, success()},
        {"reset", [](NoNetFixture& f) { f.packets->indicate(boost::asio::error::connection_reset, nullptr); },
         boost::asio::error::connection_reset},
        {"cancel", [](NoNetFixture& f) { f.net->cancel(); }, boost::asio::error::timed_out},
        {"new wait", [](NoNetFixture& f) { f.wait(5); }, boost::asio::error::timed_out},
    };
    for (const auto& c : cases)
    {
        make(true);
        auto pending = wait(0);
        settle();
        // A packet-level timeout is only stored: it does not end the wait.
        packets->indicate(boost::asio::error::timed_out, nullptr);
        settle();
        EXPECT_EQ(pending->calls, 0) << c.name;
        c.end(*this);
        settle();
        ASSERT_EQ(pending->calls, 1) << c.name;
        // The data case expects success, whose code converts to false; there a unit has to come
        // along as well.
        if (c.expected)
        {
            EXPECT_EQ(pending->code, c.expected) << c.name;
        }
        else
        {
            EXPECT_FALSE(pending->code) << c.name;
            EXPECT_TRUE(pending->unit) << c.name;
        }
    }
}

// The levels are not cumulative for the deadline line: level 1 writes it plain, level 2 replaces
// it with the version that shows the unit, and level 3 goes back to the plain one. The packet
// indication line, in contrast, appears at level 2 and stays at level 3.
TEST_F(NoNetIndication, DeadlineLinesByLevel)
{
    struct Case
    {
        int level;
        std::string present;
        std::string absent;
    } cases[] = {
        {1, "[NONET1]:Ndu received (at indication deadline).",
         "[NONET2]:[Scripted(scripted-port)] Packet indication: Indication (OK) (TA=2, SA=1): 0x9"},
        {2, "[NONET2]:Ndu received (at indication deadline) Indication (OK) (TA=2, SA=1): 0x9",
         "[NONET1]:Ndu received (at indication deadline)."},
        {3, "[NONET1]:Ndu received (at indication deadline).",
         "[NONET2]:Ndu received (at indication deadline) Indication (OK) (TA=2, SA=1): 0x9"},
    };
    for (const auto& c : cases)
    {
        make(true, 2048, c.level);
        // make() builds a new layer but leaves logLines as it is, so without this a line from the
        // previous level could satisfy or break the checks.
        logLines.clear();
        auto outcome = wait(0);
        settle();
        packets->indicate(success(), indication(9));
        settle();
        ASSERT_EQ(outcome->calls, 1);
        EXPECT_TRUE(logged(c.present)) << c.level;
        EXPECT_FALSE(logged(c.absent)) << c.level;
        if (c.level >= 2)
        {
            EXPECT_TRUE(
                logged("[NONET2]:[Scripted(scripted-port)] Packet indication: Indication (OK) (TA=2, SA=1): 0x9"));
        }
    }
}

// Half duplex has no buffer and no stored failure: the packet adapter's code reaches the handler
// unchanged, even for codes that full duplex would hold until a deadline. The log names some codes
// in words and prints the others as category and number, such as system:14.
TEST_F(NoNetIndication, HalfDuplexWaitsOncePerCallAndPassesTheCodeOn)
{
    struct Case
    {
        const char* name;
        boost::system::error_code code;
        std::string logLine;
    } cases[] = {
        {"success", success(), ""},
        {"try again", boost::asio::error::try_again, "[NONET1]:packetIndicationHandler: Try again."},
        {"fault", boost::asio::error::fault, "[NONET1]:packetIndicationHandler: system:14"},
        {"message size", boost::asio::error::message_size, "[NONET1]:packetIndicationHandler: system:90"},
        {"reset", boost::asio::error::connection_reset, "[NONET1]:packetIndicationHandler: Connection reset."},
        {"timed out", boost::asio::error::timed_out, "[NONET1]:packetIndicationHandler: system:110"},
        {"aborted", boost::asio::error::operation_aborted, "[NONET1]:packetIndicationHandler: Operation aborted."},
    };
    for (const auto& c : cases)
    {
        make(false);
        logLines.clear();
        auto outcome = wait(250);
        settle();
        // The caller's timeout goes down as it is, so the deadline is left to the packet adapter
        // here.
        ASSERT_EQ(packets->indicationWaits(), (std::vector<unsigned int>{250})) << c.name;
        EXPECT_EQ(outcome->calls, 0) << c.name;
        // A unit goes with success only; a failure is delivered with a null unit, and the handler
        // must see the same pairing.
        packets->indicate(c.code, c.code ? nullptr : indication(3));
        settle();
        ASSERT_EQ(outcome->calls, 1) << c.name;
        EXPECT_EQ(outcome->code, c.code) << c.name;
        EXPECT_EQ(bool(outcome->unit), !c.code) << c.name;
        if (!c.code)
        {
            EXPECT_EQ(outcome->unit->mType, NetDataUnit::Indication);
            EXPECT_EQ(outcome->unit->mData, (Bytes{3}));
        }
        else
        {
            EXPECT_TRUE(logged(c.logLine)) << c.name;
        }
        EXPECT_EQ(packets->pendingIndications(), 0u) << c.name << ": half duplex does not listen on";
        // With no listener left running, a second wait has to ask the packet adapter again, so the
        // list grows from 250 to 250, 7, even after a reset.
        auto again = wait(7);
        settle();
        EXPECT_EQ(packets->indicationWaits(), (std::vector<unsigned int>{250, 7})) << c.name;
    }
}
