/*
 * Drives the loader against a scripted peer and checks how the link comes up and how single
 * command exchanges end. A test configures the loader, may replace chosen answers through the
 * peer's script or program size, then calls start() and turns the event loop with run() or
 * settle(). Afterwards it reads what the peer collected: units sent, decoded commands, waits for
 * replies, reports and log lines. Answers can be scripted up to the moment the loop turns, because
 * start() itself sends nothing.
 */
#include "XblC29KernelPeer.h"

#include <gmock/gmock.h>

using namespace c29test;
using testing::ElementsAre;

namespace {

// Both the first unit of a run and the tail of the error text when that unit is refused, so it has
// to match the loader's text to the space.
const std::string kThreshold = R"({"param":"raw_msg_bytes_threshold", "value":39})";

// A peer whose loader programs `bytes` bytes at the start of sector S0 in mode app.
void configureApp(Peer& peer, const std::string& settingsMembers, std::size_t bytes = 96,
                  const std::string& global = "")
{
    configure(*peer.loader, Regions::None, settingsMembers, global);
    // This ASSERT leaves only the helper, not the calling test, so after a rejected image the test
    // still goes on.
    ASSERT_TRUE(peer.loader->setProgData(bytesImage(0x10001000, bytes))) << peer.loader->getMessage();
}

TEST(XblC29LoaderLink, ThresholdThenTheFirstRateOnlyAndNothingInsideStart)
{
    Peer peer;
    configureApp(peer, R"("baudrate":[115200,921600])");
    peer.start();
    EXPECT_TRUE(peer.reports.empty());
    EXPECT_TRUE(peer.packets->requests().empty());
    peer.run();
    ASSERT_GE(peer.sent.size(), 3u);
    EXPECT_EQ(peer.sent[0].text(), kThreshold);
    EXPECT_EQ(peer.sent[0].ta, 15u);
    EXPECT_EQ(peer.sent[1].text(), R"({"param":"baudrate", "value":115200})");
    // The ping follows the first rate directly; the second configured rate must not appear before
    // it.
    EXPECT_EQ(peer.sent[2].words(), Words{0x3E});
    EXPECT_EQ(peer.loader->state(), Loader::Completed);
}

TEST(XblC29LoaderLink, RefusedThresholdFailsWithoutABaudUnit)
{
    Peer peer;
    configureApp(peer, R"("baudrate":[115200])");
    // The index counts the units sent, so 0 is the threshold; an empty optional leaves the peer's
    // default answer in force.
    peer.script = [](const Sent&, std::size_t index) -> std::optional<Answer> {
        return index == 0 ? std::optional<Answer>(Answer::refusal()) : std::nullopt;
    };
    peer.start();
    peer.run();
    EXPECT_EQ(peer.sent.size(), 1u);
    EXPECT_THAT(peer.reports,
                ElementsAre(expected(3, 0, LoaderEvent::makeErrorOccurred("Unable to set parameter: " + kThreshold))));
}

TEST(XblC29LoaderLink, RefusedOrFailedFirstRateFails)
{
    for (const bool refused : {true, false})
    {
        Peer peer;
        configureApp(peer, R"("baudrate":[115200])");
        peer.script = [refused](const Sent&, std::size_t index) -> std::optional<Answer> {
            // Unit 0 is the threshold and unit 1 the rate. A refusal and a failing put have to end
            // in the same report.
            if (index != 1)
                return std::nullopt;
            return refused ? Answer::refusal() : Answer::putFails(boost::asio::error::connection_reset);
        };
        peer.start();
        peer.run();
        EXPECT_EQ(peer.sent.size(), 2u);
        EXPECT_THAT(peer.reports, ElementsAre(expected(3, 0, LoaderEvent::makeErrorOccurred("Unable to set baudrate."))));
    }
}

TEST(XblC29LoaderLink, NoBaudRateFailsBeforeAnyUnit)
{
    Peer peer;
    configureApp(peer, "");
    peer.start();
    peer.run();
    // The missing rate is noticed before even the threshold goes out.
    EXPECT_TRUE(peer.sent.empty());
    EXPECT_THAT(peer.reports,
                ElementsAre(expected(3, 0, LoaderEvent::makeErrorOccurred("No baud rate is configured."))));
}

TEST(XblC29LoaderLink, CancelWhileTheFirstRequestIsPendingEndsOnceAndLetsTheThreadEnd)
{
    Peer peer;
    configureApp(peer, R"("baudrate":[115200])");
    peer.script = [](const Sent&, std::size_t index) -> std::optional<Answer> {
        return index == 0 ? std::optional<Answer>(Answer::held()) : std::nullopt;
    };
    peer.start();
    peer.settle();
    // The held answer keeps the threshold request open, so the cancel hits an exchange in
    // progress.
    ASSERT_EQ(peer.packets->pendingRequests(), 1u);
    peer.loader->cancel();
    peer.runDry();
    EXPECT_THAT(peer.reports, ElementsAre(expected(2, 0, LoaderEvent::makeNoEvent())));
    EXPECT_EQ(peer.sent.size(), 1u);
    // Nothing holds the io_context any more.
    peer.io.restart();
    // run_for returns early when the work runs out, and then the context counts as stopped. A
    // timer or wait left behind would use up the 30 seconds and leave stopped() false.
    peer.io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(peer.io.stopped());

    // A cancel after the end logs the request again, but adds neither a second "canceled" line nor
    // a second final report.
    peer.loader->cancel();
    EXPECT_EQ(peer.logLines, (std::vector<std::string>{"[XBLC291]:Loader cancel requested", "[XBLC291]:Loader canceled",
                                                       "[XBLC291]:Loader cancel requested"}));
    EXPECT_EQ(peer.finalReports(), 1);
}

TEST(XblC29LoaderLink, LogLevelZeroWritesNoCancelLine)
{
    Peer peer;
    configureApp(peer, R"("baudrate":[115200])");
    peer.start();
    peer.run();
    std::vector<std::string> lines;
    // Installed after the run, so the lines could come only from the two cancels, which do log a
    // request at a higher level even when the run is over.
    peer.loader->setLogHandler([&](std::string line) { lines.push_back(std::move(line)); }, 0, 0, 0);
    peer.loader->cancel();
    peer.loader->cancel();
    EXPECT_TRUE(lines.empty());
}

TEST(XblC29LoaderExchange, SkippedUnitsKeepTheDeadline)
{
    Peer peer;
    configureApp(peer, R"("baudrate":[115200])");
    Answer skipped;
    // A wrong code, an empty unit and one with 0x44 only as its second word: the loader must pass
    // over each and go on waiting.
    skipped.replies = {xbltest::wordBytes({0x0040}), Bytes{}, xbltest::wordBytes({0x0012, 0x44})};
    peer.script = on(0x04, skipped);
    peer.start();
    peer.run();
    EXPECT_EQ(peer.reports.back(), expected(3, 0, LoaderEvent::makeLinkError("No response to get chip ID.")));
    // The waits of the chip ID exchange: the first with (at most) the time-out, then only the time left.
    const auto& waits = peer.packets->indicationWaits();
    ASSERT_GE(waits.size(), 4u);
    // The chip ID exchange is the last one of the run, so the last four waits are its own: three
    // ended by a skipped unit and one that ran out.
    const std::vector<unsigned> last(waits.end() - 4, waits.end());
    EXPECT_LE(last[0], 1000u);
    for (std::size_t i = 1; i < last.size(); ++i)
    {
        EXPECT_GE(last[i], 1u);
        // Equal waits are allowed, since less than a millisecond may pass between two units.
        EXPECT_LE(last[i], last[i - 1]);
    }
}

TEST(XblC29LoaderExchange, NegativeAcknowledgeEndsTheRunWithoutTheHandler)
{
    Peer peer;
    configureApp(peer, R"("baudrate":[115200])");
    peer.script = on(0x23, replyWords({0x7F, 0x23, 0x31}));
    peer.start();
    peer.run();
    EXPECT_EQ(peer.reports.back(), expected(3, 0, LoaderEvent::makeNegativeAcknowledge(0x23, 0x31)));
    EXPECT_EQ(peer.finalReports(), 1);
    const auto codes = peer.commandCodes();
    EXPECT_EQ(codes.back(), 0x23);
    // The 96 bytes make three blocks; a single 0x23 shows that the first refusal stopped the rest.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x23), 1);
}

TEST(XblC29LoaderExchange, TwoWordNegativeReachesTheProgramHandler)
{
    Peer peer;
    configureApp(peer, R"("baudrate":[115200])");
    // Without the third word, the reason, this does not count as a negative acknowledge, so the
    // program step judges it and reports its own error.
    peer.script = on(0x23, replyWords({0x7F, 0x23}));
    peer.start();
    peer.run();
    EXPECT_EQ(peer.reports.back(), expected(3, 0, LoaderEvent::makeErrorOccurred("Invalid program flash response.")));
}

TEST(XblC29LoaderExchange, UnsupportedLongProgramSizeProgramsAtOnceIn32ByteBlocks)
{
    Peer peer;
    configureApp(peer, R"("baudrate":[115200])", 64);
    peer.programSize = {0x7F, 0x26, 0x11};
    peer.start();
    peer.run();
    // Programming follows the refused size request directly, without chip ID, configuration or
    // erase. 64 bytes in blocks of 16 words (32 bytes) give the two 0x23.
    EXPECT_EQ(peer.commandCodes(), (std::vector<std::uint16_t>{0x3E, 0x26, 0x23, 0x23, 0x3D}));
    EXPECT_EQ(peer.commands()[2].size(), 3u + 16u);
    EXPECT_EQ(peer.commands()[4], (Words{0x3D, 3}));
    EXPECT_EQ(peer.loader->packetLength(), 16u);
    EXPECT_EQ(peer.loader->state(), Loader::Completed);
}

TEST(XblC29LoaderExchange, LongProgramSizeRecutsTheImage)
{
    struct Case
    {
        // Second word of the size reply. In each case it is two more than the data words per
        // block: 0x0102 is 258 and gives 256.
        std::uint16_t n;
        unsigned words;
        // 1024 bytes are 512 words: 512 / 256 = 2, 512 / 48 rounds up to 11 and 512 / 16 = 32.
        std::size_t blocks;
    };
    for (const Case c : {Case{0x0102, 256, 2}, Case{0x0032, 48, 11}, Case{18, 16, 32}})
    {
        SCOPED_TRACE(c.n);
        Peer peer;
        configureApp(peer, R"("baudrate":[115200])", 1024);
        peer.programSize = {0x66, c.n};
        peer.start();
        peer.run();
        EXPECT_EQ(peer.loader->packetLength(), c.words);
        std::vector<Words> programs;
        for (const auto& words : peer.commands())
            if (words[0] == 0x23)
                programs.push_back(words);
        ASSERT_EQ(programs.size(), c.blocks);
        // Three words precede the data: the command and the two halves of the address.
        EXPECT_EQ(programs[0].size(), 3u + c.words);
        EXPECT_EQ(peer.loader->state(), Loader::Completed);
        EXPECT_THAT(peer.logLines,
                    testing::Contains("[XBLC291]:Repacketizing for length [words]: " + std::to_string(c.words)));
    }
}

TEST(XblC29LoaderExchange, LateAnswersOfResentPingsAnswerNoLaterRequest)
{
    // Pings went out before the kernel's first answer: every answer arrives, the later ones after the ping
    // step has ended, while the long program size request waits for its own.
    Peer peer;
    configureApp(peer, R"("baudrate":[115200])", 1024);
    Answer answers;
    // The first 0x7E ends the ping step; the others must be dropped while the reply to 0x26 is
    // awaited.
    answers.replies = {xbltest::wordBytes({0x7E}), xbltest::wordBytes({0x7E}), xbltest::wordBytes({0x7E})};
    peer.script = on(0x3E, answers);
    peer.start();
    peer.run();
    EXPECT_EQ(peer.loader->state(), Loader::Completed);
    EXPECT_EQ(peer.loader->packetLength(), 16u);
    EXPECT_EQ(peer.finalReports(), 1);
}

TEST(XblC29LoaderExchange, ShortProgramSizeFailsBeforeAnyBlockInEveryMode)
{
    for (const char* mode : {"app", "kp", "hsmrt", "cp"})
    {
        SCOPED_TRACE(mode);
        Peer peer;
        configure(*peer.loader, Regions::None, std::string(R"("baudrate":[115200],"mode":")") + mode + "\"");
        ASSERT_TRUE(peer.loader->setProgData(bytesImage(0x10001000, 64)));
        // One below 18, the size that still gives 16-word blocks in the test above.
        peer.programSize = {0x66, 17};
        peer.start();
        peer.run();
        EXPECT_EQ(peer.commandCodes(), (std::vector<std::uint16_t>{0x3E, 0x26}));
        EXPECT_EQ(peer.reports.back(),
                  expected(3, 0, LoaderEvent::makeErrorOccurred("Unable to re-packetize binary data.")));
    }
}

TEST(XblC29LoaderExchange, CancelledPutNeverReachesTheHandler)
{
    Peer peer;
    configureApp(peer, R"("baudrate":[115200])");
    peer.script = on(0x04, Answer::putFails(boost::asio::error::operation_aborted));
    peer.start();
    peer.settle();
    EXPECT_EQ(peer.commandCodes().back(), 0x04);
    EXPECT_EQ(peer.finalReports(), 0);
    // The put was aborted without a cancel of the loader, so the run neither ends nor reports, and
    // no wait for a reply is opened.
    EXPECT_EQ(peer.loader->state(), Loader::Running);
    EXPECT_EQ(peer.packets->pendingIndications(), 0u);
}

TEST(XblC29LoaderExchange, OtherPutErrorsAreLinkErrors)
{
    for (const auto code : {boost::asio::error::timed_out, boost::asio::error::connection_reset})
    {
        Peer peer;
        configureApp(peer, R"("baudrate":[115200])");
        peer.script = on(0x04, Answer::putFails(code));
        peer.start();
        peer.run();
        // A put that times out reads like a missing reply and names the step; another error gives
        // the general text.
        const char* text = code == boost::asio::error::timed_out ? "No response to get chip ID." : "No response.";
        EXPECT_THAT(peer.reports.back(), expected(3, 0, LoaderEvent::makeLinkError(text)));
    }
}

} // namespace
