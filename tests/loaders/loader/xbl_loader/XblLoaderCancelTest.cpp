/*
 * Runs the loader against a scripted kernel and checks what it sends and reports when it is
 * cancelled, when run mode keeps pinging, and when sends or replies go wrong. Each test sets up a
 * peer, configures and starts its loader, then turns the peer's io_context; a script called for
 * each sent unit decides the answer and may cancel the loader at that point. Afterwards the
 * recorded units, reports and log lines are compared. Parameters have to be set before the start,
 * and cancelling is followed by runDry so that late handlers can still show up.
 */
#include "loaders/loader/xbl_loader/XblLoaderFixture.h"

#include <gmock/gmock.h>

#include <random>

using namespace xbltest;
using testing::ElementsAre;

namespace {

// The unit count below holds for these settings: unlocking adds the challenge and key requests,
// and the sector mask in the next constant decides the erases. Changing either shifts the unit
// indexes used by the cancel tests.
const std::string kUnlockSettings = R"("mode":"xbl","do_unlock":true,"baudrate":[115200])";
const std::string kUnlockGlobal = accessJson("DefaultTargetAccess") + R"(,"sector_mask":[[true,true]])";
// Units of the full run: 2 parameter messages, ping, challenge, key, chip ID, flash API, 2 erases,
// program size, 4 programs, verify, reset.
constexpr std::size_t kUnits = 16;

long count(const std::vector<std::string>& lines, const std::string& line)
{
    return std::count(lines.begin(), lines.end(), line);
}

TEST(XblLoaderCancel, CancelWhileASendIsUnderWay)
{
    for (std::size_t k = 0; k < kUnits; ++k)
    {
        SCOPED_TRACE(k);
        KernelPeer peer;
        // The peer records a unit before it calls the script, so cancelling at index k leaves k +
        // 1 recorded units if nothing else is sent.
        peer.script = [&peer, k](const Sent&, std::size_t index) -> std::optional<Answer> {
            if (index != k)
                return std::nullopt;
            peer.loader->cancel();
            // Leaves the put unconfirmed, so the peer itself does not complete the send that the
            // cancel has to end.
            return Answer::held();
        };
        configure(*peer.loader, kUnlockSettings, kUnlockGlobal);
        peer.start();
        // Unlike run, runDry does not stop at a final report, so units or reports that wrongly
        // follow it would be recorded too.
        peer.runDry();
        ASSERT_EQ(peer.sent.size(), k + 1);
        // A cancelled parameter message or reset ends the stage as cancelled; a cancelled exchange ends it
        // without a report.
        const bool plainSend = k < 2 || k == kUnits - 1;
        EXPECT_EQ(peer.finalReports(), plainSend ? 1 : 0);
        if (plainSend)
        {
            // The progress is taken from the report itself, so only the state and the event are
            // really compared.
            EXPECT_EQ(peer.reports.back(), expected(2, peer.reports.back().progress, LoaderEvent::makeNoEvent()));
        }
        EXPECT_EQ(count(peer.logLines, "[XBL1]:Loader cancel requested"), 1);
        EXPECT_EQ(count(peer.logLines, "[XBL1]:Loader canceled"), 1);

        // A second cancel finds the adapter cancelled.
        peer.loader->cancel();
        peer.runDry();
        EXPECT_EQ(count(peer.logLines, "[XBL1]:Loader cancel requested"), 2);
        EXPECT_EQ(count(peer.logLines, "[XBL1]:Loader canceled"), 1);
        EXPECT_EQ(peer.sent.size(), k + 1);
    }
}

TEST(XblLoaderCancel, CancelWhileWaitingForAReply)
{
    // Covers units 2 to 14, the exchanges that expect a reply; the two parameter messages and the
    // closing reset are left out.
    for (std::size_t k = 2; k + 1 < kUnits; ++k)
    {
        SCOPED_TRACE(k);
        KernelPeer peer;
        peer.script = [&peer, k](const Sent&, std::size_t index) -> std::optional<Answer> {
            if (index == k)
                peer.loader->cancel();
            // The default answer is still given after the cancel, so the peer goes on to queue a
            // reply, which must not lead to another request.
            return std::nullopt;
        };
        configure(*peer.loader, kUnlockSettings, kUnlockGlobal);
        peer.start();
        peer.runDry();
        EXPECT_EQ(peer.sent.size(), k + 1);
        EXPECT_EQ(peer.finalReports(), 0);
    }
}

TEST(XblLoaderCancel, NothingFollowsTheFinalReport)
{
    KernelPeer peer;
    configure(*peer.loader, kUnlockSettings, kUnlockGlobal);
    peer.start();
    // Stops as soon as a final report is recorded; the later cancel and runDry give leftover
    // handlers the chance to add another.
    peer.run();
    ASSERT_EQ(peer.finalReports(), 1);
    const auto reports = peer.reports.size();
    peer.loader->cancel();
    peer.runDry();
    EXPECT_EQ(peer.reports.size(), reports);
    EXPECT_EQ(peer.sent.size(), kUnits);
}

TEST(XblLoaderRunMode, PingsUntilCancelled)
{
    KernelPeer peer;
    ASSERT_TRUE(peer.loader->setParameter("runmode", "1"));
    configure(*peer.loader, kUnlockSettings, kUnlockGlobal);
    peer.start();
    // Run mode gives no final report here, so the test needs its own stop condition: five units
    // are two parameter messages and three pings.
    peer.run([&] { return peer.sent.size() >= 5; });
    peer.loader->cancel();
    peer.runDry();
    EXPECT_THAT(peer.reports, ElementsAre(expected(1, 0, LoaderEvent::makeInfo("Please reset target...\n"
                                                                                "Close window once target is running."))));
    ASSERT_GE(peer.sent.size(), 5u);
    // Skips the two parameter messages at indexes 0 and 1.
    for (std::size_t i = 2; i < peer.sent.size(); ++i)
    {
        EXPECT_EQ(peer.sent[i].words(), (Words{0x3E}));
        EXPECT_EQ(peer.sent[i].ta, 1u);
    }
    // Replies are never awaited.
    EXPECT_TRUE(peer.packets->indicationWaits().empty());
}

TEST(XblLoaderRunMode, SendOutcomes)
{
    const std::string resetText = "Please reset target...\nClose window once target is running.";
    {
        SCOPED_TRACE("refused pings are reported and the pings go on");
        KernelPeer peer;
        peer.script = [](const Sent& unit, std::size_t) -> std::optional<Answer> {
            if (unit.isParameter())
                return std::nullopt;
            return Answer::refusal();
        };
        ASSERT_TRUE(peer.loader->setParameter("runmode", "+1"));
        configure(*peer.loader, R"("baudrate":[9600])");
        peer.start();
        // Four units are two parameter messages and two refused pings, which gives the two
        // transmit errors expected below.
        peer.run([&] { return peer.sent.size() >= 4; });
        peer.loader->cancel();
        peer.runDry();
        EXPECT_THAT(peer.reports, ElementsAre(expected(1, 0, LoaderEvent::makeInfo(resetText)),
                                              expected(1, 0, LoaderEvent::makeInfo("Transmit error.")),
                                              expected(1, 0, LoaderEvent::makeInfo("Transmit error."))));
    }
    {
        SCOPED_TRACE("a failed send ends the stage");
        KernelPeer peer;
        peer.script = [](const Sent& unit, std::size_t) -> std::optional<Answer> {
            if (unit.isParameter())
                return std::nullopt;
            return Answer::putFails(boost::asio::error::broken_pipe);
        };
        ASSERT_TRUE(peer.loader->setParameter("runmode", "1"));
        configure(*peer.loader, R"("baudrate":[9600])");
        peer.start();
        peer.run();
        // The text carries the error's category and number; broken_pipe is EPIPE, which is 32 on
        // Linux.
        EXPECT_THAT(peer.reports, ElementsAre(expected(1, 0, LoaderEvent::makeInfo(resetText)),
                                              expected(3, 0, LoaderEvent::makeErrorOccurred("Unexpected error: system:32"))));
    }
    {
        SCOPED_TRACE("cancelled ping send");
        KernelPeer peer;
        peer.script = [&peer](const Sent& unit, std::size_t) -> std::optional<Answer> {
            if (unit.isParameter())
                return std::nullopt;
            peer.loader->cancel();
            return Answer::held();
        };
        ASSERT_TRUE(peer.loader->setParameter("runmode", "1"));
        configure(*peer.loader, R"("baudrate":[9600])");
        peer.start();
        peer.runDry();
        EXPECT_THAT(peer.reports, ElementsAre(expected(1, 0, LoaderEvent::makeInfo(resetText))));
        // Two parameter messages and the one ping that was cancelled; no further ping follows.
        EXPECT_EQ(peer.sent.size(), 3u);
    }
}

// Replies drawn at random for every request, also for pings and parameter messages.
Answer randomAnswer(std::mt19937& random, const Sent& unit)
{
    // Gives a number from 0 to n - 1.
    const auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    if (pick(12) == 0)
        return Answer::putFails(boost::asio::error::broken_pipe);
    if (pick(12) == 0)
        return Answer::refusal();
    Answer answer;
    // Zero to two replies; with none queued, the peer ends the loader's wait with timed_out.
    const unsigned units = pick(3);
    const Words request = unit.words();
    for (unsigned u = 0; u < units; ++u)
    {
        Words words;
        const unsigned length = pick(8);
        for (unsigned i = 0; i < length; ++i)
            words.push_back(static_cast<std::uint16_t>(random()));
        if (!words.empty())
        {
            const std::uint16_t code = request.empty() ? 0 : request[0];
            // Random words alone would seldom get past a check of the first word, so it is chosen
            // from likely heads. For request 0x23 these are 0x7F, 0x23, 0x63 (the head of the
            // kernel's own answer) and the random word already drawn.
            const std::uint16_t heads[] = {0x7F, code, static_cast<std::uint16_t>(code + 0x40), words[0]};
            words[0] = heads[pick(4)];
            if (words.size() > 1 && pick(2))
                words[1] = pick(2) ? code : std::uint16_t(0x26);
        }
        Bytes bytes = wordBytes(words);
        // Dropping a byte from a quarter of the non-empty replies gives odd lengths, which end in
        // half a word.
        if (!bytes.empty() && pick(4) == 0)
            bytes.pop_back();
        answer.replies.push_back(bytes);
    }
    return answer;
}

TEST(XblLoaderRobustness, RandomRepliesAtEveryStep)
{
    // The fixed seed makes the draws repeatable, but all rounds share one generator, so a round
    // cannot be replayed without those before it.
    std::mt19937 random(4711);
    int programming = 0;
    int completed = 0;
    for (int round = 0; round < 300; ++round)
    {
        SCOPED_TRACE(round);
        KernelPeer peer;
        // One in `odds` answers is drawn; the others are the kernel's, so that later steps are reached too.
        const unsigned odds = std::vector<unsigned>{1, 4, 16}[round % 3];
        peer.script = [&random, &peer, odds](const Sent& unit, std::size_t) -> std::optional<Answer> {
            // With odds of 1 the first test never holds, so every request gets a random answer.
            // Parameter messages must pass a further one-in-four draw, otherwise few runs would
            // get beyond them.
            if (random() % odds != 0 || (unit.isParameter() && random() % 4 != 0))
                return peer.defaultAnswer(unit);
            return randomAnswer(random, unit);
        };
        // Modes repeat every four rounds and odds every three, so twelve rounds pair each mode
        // with each of the odds.
        const char* modes[] = {"xbl", "sbl", "sbl-dcsm", "mbl"};
        configure(*peer.loader,
                  std::string(R"("mode":")") + modes[round % 4] +
                      R"(","do_unlock":true,"baudrate":[9600,19200],"ping_spacing_ms":2500)",
                  accessJson(round % 2 ? "DefaultTargetAccess" : "DirectTargetAccess") +
                      R"(,"sector_mask":[[true,false,true]])");
        peer.start();
        peer.run();
        // A run may also come to rest without a final report, so zero is accepted.
        EXPECT_LE(peer.finalReports(), 1);
        if (peer.finalReports() == 1)
        {
            EXPECT_NE(peer.reports.back().state, Loader::Running);
        }
        const auto reports = peer.reports.size();
        peer.loader->cancel();
        peer.runDry();
        EXPECT_EQ(peer.reports.size(), reports);
        const auto codes = peer.commandCodes();
        // Adds 0 or 1 per round, so this counts the rounds that sent a 0x23 request, not the
        // requests.
        programming += std::count(codes.begin(), codes.end(), 0x23) > 0;
        completed += !peer.reports.empty() && peer.reports.back().state == Loader::Completed;
    }
    // The draws reach every step: some runs program, some finish.
    EXPECT_GT(programming, 5);
    EXPECT_GT(completed, 0);
}

} // namespace
