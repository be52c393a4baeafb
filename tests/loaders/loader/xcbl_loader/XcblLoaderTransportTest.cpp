// How each request waits for its answer: the time-outs, response-pending and busy-repeat answers.
#include "XcblDevicePeer.h"

#include <gmock/gmock.h>

#include <random>

using namespace xcbltest;
using testing::ElementsAre;

namespace {

// These tests run a loader against a simulated device and judge it by the time-outs it asks for,
// the requests it sends and the reports it ends with. A script sees each unit sent and either
// supplies an answer or returns nothing, which leaves the device to answer by itself. Timing is
// replaced before the job starts, so that waiting for an answer depends on a clock the test moves.
// After the run the recorded waits, log lines and last report are compared with exact values.
const Bytes kEraseSector0{0x31, 0x01, 0xFF, 0x00, 0x01};
// A negative answer is 7F, the first byte of the refused request, then the reason. Both constants
// carry 31, so they fit the erase request only; other requests need their own bytes, such as 7F 34
// 21 for a download.
const Bytes kPending{0x7F, 0x31, 0x78};
const Bytes kBusy{0x7F, 0x31, 0x21};

// Asking for more waits than were recorded returns them all, because the count is clamped before
// the iterator is moved back. The caller's comparison then fails on the length instead of reading
// before the start of the vector.
std::vector<unsigned> lastWaits(const Peer& peer, std::size_t count)
{
    const auto& waits = peer.packets->indicationWaits();
    return std::vector<unsigned>(waits.end() - static_cast<long>(std::min(count, waits.size())), waits.end());
}

// Compares whole lines, so a log line with anything added before or after the text is not counted.
long count(const std::vector<std::string>& lines, const std::string& line)
{
    return std::count(lines.begin(), lines.end(), line);
}

TEST(XcblLoaderTransport, EachWaitGetsP2ThenTheSessionsP2)
{
    // Declared before the peer and so destroyed after it, since the peer's loader works with
    // timing taken from this clock.
    ManualClock clock;
    Peer peer;
    peer.loader->setTiming(clock.timing());
    configure(*peer.loader, R"("sector_mask":[[true]])");
    ASSERT_TRUE(peer.loader->setProgData(bytesImage(0x8000, 10)));
    peer.start();
    peer.run();
    EXPECT_EQ(peer.reports.back().state, 0);
    // Ping and session wait 1000 ms; the session answer 50 02 00 19 0B B8 makes P2 25 + 1000 ms.
    const auto& waits = peer.packets->indicationWaits();
    // The exact count also catches an extra or a lost wait, and the assertion stops the test
    // before the indexed reads below.
    ASSERT_EQ(waits.size(), 10u);
    EXPECT_EQ(waits[0], 1000u);
    EXPECT_EQ(waits[1], 1000u);
    for (std::size_t i = 2; i < waits.size(); ++i)
        EXPECT_EQ(waits[i], 1025u) << i;
}

TEST(XcblLoaderTransport, TheAnswerTimeStartsWhenThePutCompletes)
{
    ManualClock clock;
    Peer peer;
    peer.loader->setTiming(clock.timing());
    configure(*peer.loader);
    peer.script = on({0x27, 0x01}, Answer::held());
    peer.start();
    peer.settle();
    ASSERT_EQ(peer.packets->pendingRequests(), 1u);
    // Taken while the put is still unconfirmed. Finding exactly one more wait later shows that the
    // confirmation, not the send, starts the wait.
    const std::size_t waits = peer.packets->indicationWaits().size();

    // The request takes 900 ms to go out; the device still has its whole P2.
    clock.elapsed += std::chrono::milliseconds(900);
    // Queued before the confirmation so that the answer is there when the wait begins.
    peer.replies.push_back({0x67, 0x02});
    ASSERT_TRUE(peer.packets->confirm(
        {}, PacketDataUnit::getSharedInstance(PacketDataUnit::Confirmation, PacketDataUnit::Ok, 1, 0)));
    peer.settle();
    ASSERT_EQ(peer.packets->indicationWaits().size(), waits + 1);
    // Had the time run from the send, only 1025 - 900 = 125 ms would be left.
    EXPECT_EQ(peer.packets->indicationWaits().back(), 1025u);
    EXPECT_THAT(peer.eventTypes(), testing::Contains(LoaderEvent::AccessAuthorized));
}

TEST(XcblLoaderTransport, ResponsePendingMovesTheDeadlineUpTo4SecondsAfterTheSend)
{
    for (const std::size_t pendings : {3u, 4u})
    {
        SCOPED_TRACE(pendings);
        // A second passes with every wait.
        Peer peer;
        XcblLoader::Timing timing;
        const auto start = loader::Clock::now();
        // Time is derived from the number of waits, so it moves only when the loader starts
        // another one. If the erase goes out at second n, its first wait ends at n + 1 and the
        // limit lies at n + 4.
        timing.now = [&] { return start + std::chrono::seconds(peer.packets->indicationWaits().size()); };
        peer.loader->setTiming(timing);
        configure(*peer.loader, R"("sector_mask":[[true]])");
        Answer pending;
        pending.replies.assign(pendings, kPending);
        peer.script = on(kEraseSector0, pending);
        peer.start();
        peer.run();
        EXPECT_EQ(peer.reports.back(), expected(3, 0, LoaderEvent::makeLinkError("No response.")));
        // The first wait is the normal P2. After it 4000 - 1000 = 3000 ms remain, which is also
        // the P2* of 0B B8, and then 2000 and 1000 as each wait uses up a second. Three pending
        // answers fill the first three waits and the fourth runs out.
        std::vector<unsigned> want{1025, 3000, 2000, 1000};
        // A deadline already past still waits 1 ms.
        if (pendings == 4)
            want.push_back(1);
        EXPECT_EQ(lastWaits(peer, want.size()), want);
        EXPECT_EQ(count(peer.logLines, "[XBL1]:Received NA_RCRRP"), long(pendings));
        // A pending answer only prolongs the wait; the erase itself must not be sent again.
        EXPECT_EQ(countRequests(peer, kEraseSector0), 1u);
    }
}

TEST(XcblLoaderTransport, ResponsePendingWaitsP2StarThenTheAnswerCounts)
{
    ManualClock clock;
    Peer peer;
    peer.loader->setTiming(clock.timing());
    configure(*peer.loader);
    Answer session;
    // One request gets two answers, first pending, then the real one with the new times.
    session.replies = {{0x7F, 0x10, 0x78}, {0x50, 0x02, 0x00, 0x19, 0x0B, 0xB8}};
    peer.script = on({0x10, 0x02}, session);
    peer.start();
    peer.run();
    EXPECT_EQ(peer.reports.back().state, 0);
    // Before the session answer P2* is 2500 ms.
    const auto& waits = peer.packets->indicationWaits();
    ASSERT_GE(waits.size(), 4u);
    // In order: ping, session request, the wait after the pending answer, and the first request
    // after the session answer. The last value shows that the times are still taken from an answer
    // that came after a pending one.
    EXPECT_EQ(std::vector<unsigned>(waits.begin(), waits.begin() + 4), (std::vector<unsigned>{1000, 1000, 2500, 1025}));
}

TEST(XcblLoaderTransport, BusyRepeatsUpTo50TimesInARow)
{
    struct Case
    {
        std::size_t eraseBusy;
        std::size_t downloadBusy;
        bool completes;
    };
    // The 50th busy answer is still followed by a repeat and the 51st ends the job. The third case
    // has 80 busy answers in all but at most 40 for one request, so it passes only if the count
    // starts again in between.
    for (const Case c : {Case{50, 0, true}, Case{51, 0, false}, Case{40, 40, true}})
    {
        SCOPED_TRACE(c.eraseBusy);
        ManualClock clock;
        Peer peer;
        peer.loader->setTiming(clock.timing(std::chrono::milliseconds(1)));
        configure(*peer.loader, R"("sector_mask":[[true]])");
        ASSERT_TRUE(peer.loader->setProgData(bytesImage(0x8000, 10)));
        std::size_t erases = 0, downloads = 0;
        peer.script = [&](const Sent& unit, std::size_t) -> std::optional<Answer>
        {
            // The comparison comes first, so the counter moves only for erase requests, including
            // the one that is finally served. With 50 busy answers it passes 0 to 49 as busy, lets
            // the next through and ends at 51.
            if (unit.data == kEraseSector0 && erases++ < c.eraseBusy)
                return Answer::bytes(kBusy);
            if (!unit.data.empty() && unit.data[0] == 0x34 && downloads++ < c.downloadBusy)
                return Answer::bytes({0x7F, 0x34, 0x21});
            return std::nullopt;
        };
        peer.start();
        peer.run();
        const std::size_t busy = c.eraseBusy + c.downloadBusy;
        if (c.completes)
        {
            EXPECT_EQ(peer.reports.back().state, 0);
            EXPECT_EQ(erases, c.eraseBusy + 1);
            EXPECT_EQ(count(peer.logLines, "[XBL1]:Received NA_BSYRPT"), long(busy));
        }
        else
        {
            EXPECT_EQ(peer.reports.back(), expected(3, 0, LoaderEvent::makeErrorOccurred("Too many NA_BSYRPT - giving up.")));
            EXPECT_EQ(erases, 51u);
            // Giving up on the erase must also keep the download from starting.
            EXPECT_EQ(countRequests(peer, {0x34}), 0u);
        }
        EXPECT_EQ(peer.finalReports(), 1);
    }
}

TEST(XcblLoaderTransport, BusyRepeatWaits100Ms)
{
    // No timing is set here, so the loader's own delay is measured in real time. The checks are
    // lower bounds only, which a slow machine cannot break.
    Peer peer;
    configure(*peer.loader, R"("sector_mask":[[true]])");
    std::vector<loader::Clock::time_point> erases;
    peer.script = [&](const Sent& unit, std::size_t) -> std::optional<Answer>
    {
        if (unit.data != kEraseSector0)
            return std::nullopt;
        erases.push_back(loader::Clock::now());
        // The time is stored first, so sizes 1 and 2 are refused and the third erase gets the
        // device's own answer.
        return erases.size() <= 2 ? std::optional<Answer>(Answer::bytes(kBusy)) : std::nullopt;
    };
    peer.start();
    peer.run();
    EXPECT_EQ(peer.reports.back().state, 0);
    ASSERT_EQ(erases.size(), 3u);
    EXPECT_GE(erases[1] - erases[0], std::chrono::milliseconds(100));
    EXPECT_GE(erases[2] - erases[1], std::chrono::milliseconds(100));
}

TEST(XcblLoaderTransport, PutOutcomes)
{
    {
        SCOPED_TRACE("a put confirmed with an error result");
        Peer peer;
        configure(*peer.loader);
        peer.script = on({0x10}, Answer::refusal());
        peer.start();
        peer.run();
        EXPECT_EQ(peer.reports.back(), expected(3, 0, LoaderEvent::makeLinkError("Transmission error.")));
        // The single wait belongs to the ping before the session request. After a put that went
        // wrong no wait for an answer may begin.
        EXPECT_EQ(peer.packets->indicationWaits().size(), 1u);
    }
    {
        SCOPED_TRACE("a failed put");
        Peer peer;
        configure(*peer.loader);
        peer.script = on({0x10}, Answer::putFails(boost::asio::error::broken_pipe));
        peer.start();
        peer.run();
        EXPECT_EQ(peer.reports.back(), expected(3, 0, LoaderEvent::makeLinkError("No response.")));
    }
    {
        SCOPED_TRACE("a silent device");
        Peer peer;
        configure(*peer.loader);
        peer.script = on({0x27}, Answer());
        peer.start();
        peer.run();
        EXPECT_EQ(peer.reports.back(), expected(3, 0, LoaderEvent::makeLinkError("No response.")));
        // Silence ends the job at once; the request is not tried a second time.
        EXPECT_EQ(countRequests(peer, {0x27}), 1u);
    }
}

// Random answers at every stage, seeded: each job ends with exactly one final report and sends nothing
// after it.
TEST(XcblLoaderTransport, RandomAnswersEndEachJobOnce)
{
    // Most of these are a request's first byte plus 40, such as 50 for 10 or 74 for 34, so that
    // random answers often get past the first check. 7F starts a negative answer and 00 matches no
    // request used here.
    const Bytes firstBytes{0x7E, 0x50, 0x67, 0x71, 0x74, 0x76, 0x77, 0x51, 0x7F, 0x00};
    for (unsigned seed = 1; seed <= 200; ++seed)
    {
        SCOPED_TRACE(seed);
        // A new generator for each seed makes a failing pass repeatable by itself, from the seed
        // shown in the trace.
        std::mt19937 random(seed);
        ManualClock clock;
        Peer peer;
        peer.loader->setTiming(clock.timing());
        configure(*peer.loader, R"("sector_mask":[[true,true]],"target_access":{"module":"DefaultTargetAccess",)"
                                R"("params":{"key":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}})");
        ASSERT_TRUE(peer.loader->setProgData(bytesImage(0x8000, 40)));
        std::size_t afterFinal = 0;
        peer.script = [&](const Sent& unit, std::size_t) -> std::optional<Answer>
        {
            // Adds 1 for each unit sent once the job has finished, so the sum must stay 0.
            afterFinal += peer.finished();
            // Mostly the device's own answer, otherwise random bytes, a random negative response or silence.
            const unsigned pick = random() % 8;
            if (pick < 4 || unit.isParameter())
                return std::nullopt;
            // An empty answer is silence, unlike an empty optional, which hands the request to the
            // device.
            if (pick == 4)
                return Answer();
            Bytes answer;
            // The reason byte is random too, so pending and busy answers can turn up at any stage.
            if (pick == 5)
                answer = {0x7F, unit.data.empty() ? std::uint8_t(0) : unit.data[0], std::uint8_t(random())};
            else
            {
                answer.push_back(firstBytes[random() % firstBytes.size()]);
                // Adds 0 to 10 bytes, which gives answers of 1 to 11 bytes, both too short and too
                // long ones.
                for (unsigned n = random() % 11; n > 0; --n)
                    answer.push_back(static_cast<std::uint8_t>(random()));
            }
            return Answer::bytes(answer);
        };
        peer.start();
        peer.run();
        EXPECT_EQ(peer.finalReports(), 1);
        EXPECT_NE(peer.reports.back().state, 1);
        EXPECT_EQ(afterFinal, 0u);
        for (const auto& report : peer.reports)
            EXPECT_TRUE(report.progress >= 0.0 && report.progress <= 1.0);
    }
}

} // namespace
