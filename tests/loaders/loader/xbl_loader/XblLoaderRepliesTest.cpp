/*
 * Runs the loader against a KernelPeer in which one answer is replaced by a wrong, repeated or
 * absent one, then checks the reports, the number of sends and the blocks written. A script sees
 * each sent unit with its index and returns an Answer, or nullopt to leave the unit to the peer's
 * default, so the steps before the disturbed one pass as usual. Script and configuration come
 * before start(), and the records are read after run(). A command starts with its code, a good
 * reply with that code plus 0x40 (0x23 gives 0x63), and a refusal with 0x7F.
 */
#include "loaders/loader/xbl_loader/XblLoaderFixture.h"

#include <gmock/gmock.h>

#include <random>

using namespace xbltest;

namespace {

// Answers requests whose command code is `code` with `answer`, the others by default.
KernelPeer::Script on(std::uint16_t code, Answer answer)
{
    // Both values are captured by copy, because the script outlives this call. It keeps no count,
    // so a request that is sent again gets the same answer again.
    return [code, answer](const Sent& unit, std::size_t) -> std::optional<Answer> {
        // Parameter units carry text, not command words, so they are ruled out first. The check
        // for empty words guards the access to word 0.
        if (!unit.isParameter() && !unit.words().empty() && unit.words()[0] == code)
            return answer;
        return std::nullopt;
    };
}

// An Answer with no replies means that nothing comes back. That differs from nullopt, which would
// bring the peer's default answer.
Answer silence()
{
    return Answer{};
}

// All the units answer one request, in the order given, so a single ping can bring an echo, an
// empty unit and then the real reply.
Answer replies(std::vector<Words> units)
{
    Answer answer;
    for (const auto& words : units)
        answer.replies.push_back(wordBytes(words));
    return answer;
}

TEST(XblLoaderReplies, EchoIsSkippedWithinTheSameDeadline)
{
    KernelPeer peer;
    // The first unit repeats the request code and the second is empty. Neither may count as the
    // answer or cause another ping; only 0x7E ends the step.
    peer.script = on(0x3E, replies({{0x3E}, {}, {0x7E}}));
    configure(*peer.loader, R"("mode":"sbl","baudrate":[9600],"ping_spacing_ms":500)");
    peer.start();
    peer.run();
    EXPECT_EQ(peer.reports.front().type, LoaderEvent::ConnectionEstablished);
    EXPECT_EQ(peer.reports.back().state, Loader::Completed);
    // One ping, three waits, each within what was left of the first one's 500 ms.
    const auto codes = peer.commandCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x3E), 1);
    const auto& waits = peer.packets->indicationWaits();
    ASSERT_GE(waits.size(), 3u);
    EXPECT_LE(waits[0], 500u);
    EXPECT_GE(waits[0], 1u);
    // A wait that began again at the full spacing after each skipped unit would be longer than the
    // one before. Equal values are allowed, since the units may arrive within the same
    // millisecond.
    EXPECT_LE(waits[1], waits[0]);
    EXPECT_LE(waits[2], waits[1]);
}

TEST(XblLoaderReplies, LateAnswersOfResentPingsAnswerNoLaterRequest)
{
    // Two pings went out before the target's first answer: both answers arrive, the second after the ping
    // step has ended.
    KernelPeer peer;
    // The first 0x7E ends the ping step, and the other two are still queued when the next request
    // waits for its reply. Taken as the reply to the branch request, one of them would end the run
    // with "Invalid branch response."
    peer.script = on(0x3E, replies({{0x7E}, {0x7E}, {0x7E}}));
    configure(*peer.loader, R"("mode":"sbl","baudrate":[9600],"ping_spacing_ms":500)");
    peer.start();
    peer.run();
    EXPECT_EQ(peer.reports.back().state, Loader::Completed);
}

TEST(XblLoaderReplies, FailuresEndWithTheirTexts)
{
    using E = LoaderEvent;
    // Words 1 and 2 of a program reply are the high and low halves of the address, so 0x0008,
    // 0x0010 reads as 0x80010 and does not match the first block at 0x80000. A status other than 0
    // is an error, and a second status word is added after a slash, as in 7/300. A 0x7F reply
    // needs at least three words to count as a refusal; with two it is an invalid response to the
    // step, and a fourth word is ignored.
    const struct
    {
        const char* name;
        std::string settings;
        // An unanswered request mostly gives a link error, but an unanswered baud rate change
        // gives an ordinary error with its own text.
        KernelPeer::Script script;
        boost::shared_ptr<LoaderEvent> event;
    } cases[] = {
        {"negative program reply", R"("mode":"xbl")", on(0x23, replies({{0x7F, 0x23, 0x05}})),
         E::makeNegativeAcknowledge(0x23, 5)},
        {"negative ping reply", R"("mode":"xbl")", on(0x3E, replies({{0x7F, 0x3E, 0x11, 9}})),
         E::makeNegativeAcknowledge(0x3E, 0x11)},
        {"short negative reply", R"("mode":"xbl")", on(0x23, replies({{0x7F, 0x23}})),
         E::makeErrorOccurred("Invalid program flash response.")},
        {"program reply for another address", R"("mode":"xbl")", on(0x23, replies({{0x63, 0x0008, 0x0010, 0}})),
         E::makeErrorOccurred("Address out of sequence (got response to 0x80010 instead of 0x80000).")},
        {"program status", R"("mode":"xbl")", on(0x23, replies({{0x63, 0x0008, 0x0000, 7}})),
         E::makeErrorOccurred("Flash program error at 0x80000: 7")},
        {"program status and detail", R"("mode":"xbl")", on(0x23, replies({{0x63, 0x0008, 0x0000, 7, 300}})),
         E::makeErrorOccurred("Flash program error at 0x80000: 7/300")},
        {"erase status", R"("mode":"mbl")", on(0x21, replies({{0x61, 4}})), E::makeErrorOccurred("Flash erase error: 4")},
        {"erase status and detail", R"("mode":"mbl")", on(0x21, replies({{0x61, 4, 5}})),
         E::makeErrorOccurred("Flash erase error: 4/5")},
        {"erase reply too long", R"("mode":"mbl")", on(0x21, replies({{0x61, 0, 0, 0}})),
         E::makeErrorOccurred("Invalid erase flash response.")},
        {"ping reply code", R"("mode":"xbl")", on(0x3E, replies({{0x7D}})), E::makeErrorOccurred("Invalid ping response.")},
        {"flash API reply", R"("mode":"mbl")", on(0x20, replies({{0x60}})),
         E::makeErrorOccurred("Invalid get flash API response.")},
        {"verify result", R"("mode":"xbl")", on(0x11, replies({{0x51, 2, 1}})), E::makeErrorOccurred("Image verify error.")},
        {"verify reply too long", R"("mode":"xbl")", on(0x11, replies({{0x51, 2, 0, 0}})),
         E::makeErrorOccurred("Invalid get program flash response.")},
        {"verify reply for another step", R"("mode":"xbl")", on(0x11, replies({{0x51, 1, 0}})),
         E::makeErrorOccurred("Invalid get program flash response.")},
        {"branch reply", R"("mode":"sbl")", on(0x10, replies({{0x51}})), E::makeErrorOccurred("Invalid branch response.")},
        {"baud change reply", R"("baudrate":[9600,19200])", on(0x01, replies({{0x41, 0}})),
         E::makeErrorOccurred("Invalid request baudrate change response.")},
        {"baud change unanswered", R"("baudrate":[9600,19200])", on(0x01, silence()),
         E::makeErrorOccurred("Baudrate change request failed.")},
        {"ping unanswered", R"("ping_spacing_ms":5000)", on(0x3E, silence()), E::makeLinkError("No response to ping.")},
        {"program size unanswered", R"("mode":"xbl")", on(0x26, silence()),
         E::makeLinkError("No response to get long program flash size.")},
        {"program size below 18", R"("mode":"xbl")", on(0x26, replies({{0x66, 17}})),
         E::makeErrorOccurred("Unable to re-packetize binary data.")},
        {"branch unanswered", R"("mode":"sbl")", on(0x10, silence()), E::makeLinkError("No response.")},
        {"verify unanswered", R"("mode":"xbl")", on(0x11, silence()), E::makeLinkError("No response to reset step.")},
        {"program put fails", R"("mode":"xbl")", on(0x23, Answer::putFails(boost::asio::error::broken_pipe)),
         E::makeLinkError("No response.")},
        {"threshold refused", "", [](const Sent& unit, std::size_t) -> std::optional<Answer> {
             // The threshold is recognised by its text and not by its index. The event must quote
             // the refused parameter in full.
             if (unit.isParameter() && unit.text().find("raw_msg") != std::string::npos)
                 return Answer::refusal();
             return std::nullopt;
         },
         E::makeErrorOccurred(R"(Unable to set parameter: {"param":"raw_msg_bytes_threshold", "value":39})")},
        {"start rate refused", "", [](const Sent& unit, std::size_t index) -> std::optional<Answer> {
             // Unit 0 is the threshold and unit 1 the start rate, both sent before the first ping.
             if (unit.isParameter() && index == 1)
                 return Answer::refusal();
             return std::nullopt;
         },
         E::makeErrorOccurred("Unable to set baudrate.")},
        {"changed rate refused", R"("baudrate":[9600,19200])", [](const Sent& unit, std::size_t index) -> std::optional<Answer> {
             // Parameters after unit 1 belong to the change of rate, so the start rate is still
             // accepted and the run gets as far as the 0x01 request.
             if (unit.isParameter() && index > 1)
                 return Answer::refusal();
             return std::nullopt;
         },
         E::makeErrorOccurred("Unable to set baudrate.")},
        {"changed rate put fails", R"("baudrate":[9600,19200])", [](const Sent& unit, std::size_t index) -> std::optional<Answer> {
             // The same unit as in the case above, but here the put itself fails, and the event
             // has the text of the failed request instead of the refused rate.
             if (unit.isParameter() && index > 1)
                 return Answer::putFails(boost::asio::error::broken_pipe);
             return std::nullopt;
         },
         E::makeErrorOccurred("Baudrate change request failed.")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        KernelPeer peer;
        peer.script = c.script;
        std::string settings = c.settings;
        // Without a baud rate each run would end before its first command, so 9600 is added unless
        // the case names its own rates. The comma is left out for empty settings, where it would
        // make the JSON invalid.
        if (settings.find("baudrate") == std::string::npos)
            settings += std::string(settings.empty() ? "" : ",") + R"("baudrate":[9600])";
        // The mask selects the first sector, which gives the erase cases something to erase.
        configure(*peer.loader, settings, R"("sector_mask":[[true]])");
        peer.start();
        peer.run();
        ASSERT_FALSE(peer.reports.empty());
        // The progress is copied from the report under test, so only the state and the event are
        // really compared. How far a run gets differs from case to case.
        EXPECT_EQ(peer.reports.back(), expected(3, peer.reports.back().progress, c.event));
        EXPECT_EQ(peer.finalReports(), 1);
        // Nothing is sent or reported after the failure.
        const std::size_t sent = peer.sent.size();
        const std::size_t reports = peer.reports.size();
        // Gives a step that was left pending the chance to run; the counts taken before it must
        // not change.
        peer.settle();
        EXPECT_EQ(peer.sent.size(), sent);
        EXPECT_EQ(peer.reports.size(), reports);
    }
}

// The module decides which requests a case can reach: DirectTargetAccess is used for the key,
// probe and chip ID cases, DefaultTargetAccess for those that disturb the challenge request 0x02.
TEST(XblLoaderReplies, SecurityFailures)
{
    const struct
    {
        const char* name;
        std::string module;
        // The short challenge is given as bytes because seven of them do not fill whole words.
        // After the two bytes of the reply code it is one byte short of the eight that XTEA works
        // on. The last case has an empty script, so nothing but the absent module can end its run.
        KernelPeer::Script script;
        boost::shared_ptr<LoaderEvent> event;
    } cases[] = {
        {"key refused", "DirectTargetAccess", on(0x03, replies({{0x43, 1}})),
         LoaderEvent::makeErrorOccurred("Security access denied.")},
        {"key reply too short", "DirectTargetAccess", on(0x03, replies({{0x43}})),
         LoaderEvent::makeErrorOccurred("Invalid security access response.")},
        {"key unanswered", "DirectTargetAccess", on(0x03, silence()),
         LoaderEvent::makeLinkError("Security access no response.")},
        {"challenge of 7 bytes", "DefaultTargetAccess",
         on(0x02, Answer::bytes(Bytes{0x00, 0x42, 1, 2, 3, 4, 5, 6, 7})),
         LoaderEvent::makeErrorOccurred("Invalid security access response.")},
        {"challenge put fails", "DefaultTargetAccess", on(0x02, Answer::putFails(boost::asio::error::broken_pipe)),
         LoaderEvent::makeErrorOccurred("Security access denied.")},
        {"probe reply", "DirectTargetAccess", on(0x05, replies({{0x45}})),
         LoaderEvent::makeErrorOccurred("Invalid security probe response.")},
        {"chip ID reply", "DirectTargetAccess", on(0x04, replies({{0x44, 1, 2, 3}})),
         LoaderEvent::makeErrorOccurred("Invalid get chip ID response.")},
        {"chip ID unanswered", "DirectTargetAccess", on(0x04, silence()),
         LoaderEvent::makeLinkError("No response to get chip ID.")},
        {"no module", "", {}, LoaderEvent::makeErrorOccurred("Invalid target access configured.")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        KernelPeer peer;
        peer.script = c.script;
        // The comma belongs to the access member and goes away with it, so the text stays valid
        // JSON when no module is named.
        configure(*peer.loader, R"("mode":"sbl-dcsm","do_unlock":true,"baudrate":[9600])",
                  (c.module.empty() ? "" : accessJson(c.module) + ",") + R"("sector_mask":[[true]])");
        peer.start();
        peer.run();
        ASSERT_FALSE(peer.reports.empty());
        // Progress is fixed at 0 here: these failures must come before any progress is reported.
        EXPECT_EQ(peer.reports.back(), expected(3, 0, c.event));
        EXPECT_EQ(peer.finalReports(), 1);
    }
}

// The block length is the reported size less 2, rounded down to a multiple of 16: 258 gives 256,
// 100 gives 98 and so 96, and 18 gives 16. The 300 words are then cut into 256 + 44, or 3 * 96 +
// 12.
TEST(XblLoaderReplies, ProgramSizeRecutsTheBlocks)
{
    // The uncut layout: 18 * 16 + 12 = 300 words. A refusal or a reply with one word too many
    // keeps it, and the run still completes.
    std::vector<std::size_t> sixteens(18, 16);
    sixteens.push_back(12);
    const struct
    {
        Words reply;
        std::vector<std::size_t> blockWords;
        const char* logLine;
    } cases[] = {
        {{0x66, 258}, {256, 44}, "[XBL1]:Repaketizing for length [words]: 256"},
        {{0x66, 100}, {96, 96, 96, 12}, "[XBL1]:Repaketizing for length [words]: 96"},
        {{0x66, 18}, sixteens, "[XBL1]:Repaketizing for length [words]: 16"},
        // The kernel does not know the command: the blocks stay 32 bytes long.
        {{0x7F, 0x26, 0x11}, sixteens, nullptr},
        {{0x66, 258, 0}, sixteens, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.reply.size() > 1 ? c.reply[1] : 0);
        KernelPeer peer;
        peer.programSize = c.reply;
        configure(*peer.loader, R"("baudrate":[9600])", "", 300);
        peer.start();
        peer.run();
        ASSERT_EQ(peer.reports.back().state, Loader::Completed);
        std::vector<std::size_t> blockWords;
        // Holds the address at which the next block must start. A gap, an overlap or a swapped
        // block shows up as a mismatch at the first block it touches.
        std::uint32_t next = 0x80000;
        const auto data = image(300);
        for (const auto& words : peer.commands())
        {
            if (words[0] != 0x23)
                continue;
            EXPECT_EQ(std::uint32_t{words[1]} << 16 | words[2], next);
            // The data begin at word 3, after the code and the two address words, so word i
            // belongs to address next + i - 3. The image holds 0x0500 at offset 5 and 0x0501 at
            // offset 261, so a shift by 256 words is noticed too.
            for (std::size_t i = 3; i < words.size(); ++i)
                EXPECT_EQ(words[i], data->getVal(next + unsigned(i) - 3));
            blockWords.push_back(words.size() - 3);
            // Addresses count words, not bytes, so a block of 16 words moves the address on by 16.
            next += static_cast<std::uint32_t>(words.size() - 3);
        }
        EXPECT_EQ(blockWords, c.blockWords);
        // Where the blocks are not cut anew the case names no line, and the log is not looked at.
        if (c.logLine)
        {
            EXPECT_THAT(peer.logLines, testing::Contains(std::string(c.logLine)));
        }
    }
}

// Erase, program and verify requests are sent a second time when unanswered, and the flash API
// request is not. Pings are limited by their spacing: 40 at the default, 3 at 3000 ms, and still
// one at 20000 ms.
TEST(XblLoaderReplies, AttemptsAndResends)
{
    const struct
    {
        const char* name;
        std::string settings;
        KernelPeer::Script script;
        std::uint16_t code;
        long sends;
        int state;
    } cases[] = {
        {"ping spacing 3000", R"("ping_spacing_ms":3000)", on(0x3E, silence()), 0x3E, 3, 3},
        {"ping spacing 20000", R"("ping_spacing_ms":20000)", on(0x3E, silence()), 0x3E, 1, 3},
        {"default ping spacing", "", on(0x3E, silence()), 0x3E, 40, 3},
        {"erase unanswered twice", R"("mode":"mbl")", on(0x21, silence()), 0x21, 2, 3},
        {"program unanswered twice", "", on(0x23, silence()), 0x23, 2, 3},
        {"verify unanswered twice", "", on(0x11, silence()), 0x11, 2, 3},
        {"erase answered the second time", R"("mode":"mbl")",
         [](const Sent& unit, std::size_t index) -> std::optional<Answer> {
             // Index 3 is the first erase request. Only that one is left unanswered; the repeat
             // has a higher index, gets the default answer, and the run completes.
             if (!unit.isParameter() && unit.words()[0] == 0x21 && index == 3)
                 return silence();
             return std::nullopt;
         },
         0x21, 2, 0},
        {"program answered the second time", "",
         [](const Sent& unit, std::size_t index) -> std::optional<Answer> {
             // Index 4 is the first program request. The 64 words make four blocks of 16, and the
             // repeated first block brings the count to 5.
             if (!unit.isParameter() && unit.words()[0] == 0x23 && index == 4)
                 return silence();
             return std::nullopt;
         },
         0x23, 5, 0},
        {"flash API sent once", R"("mode":"mbl")", on(0x20, silence()), 0x20, 1, 3},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        KernelPeer peer;
        peer.script = c.script;
        std::string settings = c.settings;
        // No case here names a baud rate, so it is added without a check.
        settings += std::string(settings.empty() ? "" : ",") + R"("baudrate":[9600])";
        configure(*peer.loader, settings, R"("sector_mask":[[true]])");
        peer.start();
        peer.run();
        const auto codes = peer.commandCodes();
        // Counts the code over the whole run, repeats included, so a third attempt would fail the
        // case as surely as a missing second one.
        EXPECT_EQ(std::count(codes.begin(), codes.end(), c.code), c.sends);
        EXPECT_EQ(peer.reports.back().state, c.state);
        EXPECT_EQ(peer.finalReports(), 1);
    }
}

} // namespace
