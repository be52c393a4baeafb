// The loader's stages against a scripted kernel over the pass-through layer and a scripted packet adapter.
#include "XblEmuTestSupport.h"

#include "emu/EmuAdapterWithScript.h"
#include "emu/EmuScript.h"
#include "image/ImageFileTestUtil.h"
#include "support/FakeProbe.h"

#include <gmock/gmock.h>

#include <random>

namespace xblemu_run_test {

using namespace xblemutest;
using testing::ElementsAre;

// Plays single jobs against a Peer that stands for kernel and packet layer: it records each unit
// the loader sends and answers it from a script function, or with a default where the script
// returns nothing. A test configures the peer's loader, calls start() and then run(), and compares
// the recorded units and reports with exact lists. Where the loader touches memory or resets the
// target, a fake probe is handed over by handle before the start. Most tests walk a table of cases
// with a new peer for each, so no state passes from one case to the next.
constexpr std::uint32_t kProgramBuffer = 0x8000;
constexpr std::uint32_t kResetMark = 0x9000;

// A probe that counts its resets, which fail when told.
class ResettingProbe : public emu_test::FakeProbe
{
public:
    bool reset() override
    {
        // Counted before the result is chosen, so a failing reset is seen as an attempt: the
        // "reset fails" case expects a count of 1.
        ++resets;
        return !failReset;
    }
    int resets = 0;
    bool failReset = false;
};

// The probe behind a target script whose reset hook marks a word; `hookFails` makes the hook refuse.
EmuAdapterHandle scripted(const boost::shared_ptr<ResettingProbe>& probe, bool hookFails = false)
{
    auto script = EmuScript::instance();
    script->setAdapter(probe);
    // A hook that returns a text refuses the reset, and one that returns nothing accepts it. The
    // refusing hook writes no mark, so the word at kResetMark also tells which of the two ran.
    const std::string hook = hookFails ? "return 'no reset today'" : "emu.write_memory(0, 0x9000, { 0x5A5A })";
    EXPECT_TRUE(script->load("return { onReset = function() " + hook + " end }")) << script->getLastError();
    return EmuAdapterHandle(new EmuAdapterWithScript(probe, script));
}

Answer reply(const Words& words)
{
    return Answer::bytes(xbltest::wordBytes(words));
}

// The peer's default answers, with `code`'s answer replaced.
Peer::Script answering(std::uint16_t code, Answer answer)
{
    // Code and answer are copied into the lambda, so it may outlive this call. Parameter messages
    // are ruled out first because they carry text, whose bytes could otherwise be mistaken for a
    // command's code. Every send of the command gets this answer, resends included.
    return [code, answer](const Sent& unit, std::size_t) -> std::optional<Answer> {
        const Words words = unit.words();
        if (unit.isParameter() || words.empty() || words[0] != code)
            return std::nullopt;
        return answer;
    };
}

TEST(XblEmuLoaderRun, InlineRunSendsEveryStageInOrder)
{
    Peer peer;
    configure(*peer.loader, "", directAccess() + R"(,"sector_mask":[[true,false,true]])");
    peer.start();
    peer.run();
    const std::vector<Words> commands = peer.commands();
    // Eight commands up to the erases, then the image of 64 words in four blocks of 16 words.
    ASSERT_EQ(commands.size(), 12u);
    // The probe takes the whole sector mask at once, bits 0 and 2 making 0x0005, while erasing
    // sends one command per sector: mask 1 for sector 0, then mask 4 for sector 2.
    EXPECT_EQ(std::vector<Words>(commands.begin(), commands.begin() + 8),
              (std::vector<Words>{{0x3E}, {0x24}, {0x05, 0, 0x0005, 0}, Sent{0, 1, unlockBytes()}.words(), {0x04},
                                  {0x20}, {0x21, 1, 0}, {0x21, 4, 0}}));
    for (unsigned block = 0; block < 4; ++block)
    {
        const Words words = peer.commands().at(8 + block);
        // One code word, two address words and 16 data words. The address grows by 16 per block
        // although 32 bytes are sent, because it counts words.
        ASSERT_EQ(words.size(), 19u);
        EXPECT_EQ(words[0], 0x23);
        EXPECT_EQ(std::uint32_t{words[1]} << 16 | words[2], 0x80000u + 16 * block);
        // Word i of the image is 0x0100 * i + 0 for i < 256.
        EXPECT_EQ(words[3], 0x0100 * (16 * block) & 0xFFFF);
    }
    EXPECT_THAT(parameterTexts(peer), ElementsAre(kBufferText, kActiveText, kPassiveText));
    EXPECT_TRUE(peer.sent.back().isParameter());
    // The unlock unit is the 18 bytes as they are, never words.
    EXPECT_EQ(peer.sent.at(5).data, unlockBytes());
    // Commands go to the load node's number plus one, here 0 + 1, while the parameter messages
    // have the fixed target 15.
    for (const auto& unit : peer.sent)
        EXPECT_EQ(unit.ta, unit.isParameter() ? 15u : 1u);
    // Progress is the share of bytes programmed, 32 of 128 giving 0.25. It stays 0 through the
    // erases and keeps its last value in the final report.
    EXPECT_THAT(peer.reports,
                ElementsAre(expected(1, 0, LoaderEvent::makeConnectionEstablished()),
                            expected(1, 0, LoaderEvent::makeSecurityProbed({"unconfigured sectors", "PWDLOCKS not set"})),
                            expected(1, 0, LoaderEvent::makeAccessAuthorized()),
                            expected(1, 0, LoaderEvent::makeTargetIdentified("0x1234", "3")),
                            expected(1, 0, LoaderEvent::makeFlashApiIdentified("1.2")),
                            expected(1, 0, LoaderEvent::makeSomeFlashErased({"S0"})),
                            expected(1, 0, LoaderEvent::makeSomeFlashErased({"S2"})),
                            expected(1, 0, LoaderEvent::makeFlashEraseCompleted()),
                            expected(1, 0.25, LoaderEvent::makeSomeMemoryProgrammed(0x80000, 32)),
                            expected(1, 0.5, LoaderEvent::makeSomeMemoryProgrammed(0x80010, 32)),
                            expected(1, 0.75, LoaderEvent::makeSomeMemoryProgrammed(0x80020, 32)),
                            expected(1, 1, LoaderEvent::makeSomeMemoryProgrammed(0x80030, 32)),
                            expected(1, 1, LoaderEvent::makeMemoryProgrammingCompleted()),
                            expected(0, 1, LoaderEvent::makeApplicationLaunched())));
    // The loader writes no line of its own, the key least of all.
    EXPECT_TRUE(peer.logLines.empty());
}

TEST(XblEmuLoaderRun, BufferQueryChoosesInlineOrBufferedBlocks)
{
    // The fourth word is the buffer's size in words. Both 0 and 0x8000 send the loader to inline
    // blocks, even though a probe is at hand; 0x0100 makes it use the buffer.
    const struct
    {
        Words info;
        bool buffered;
    } cases[] = {{{0x64, 0, 0x8000, 0}, false}, {{0x64, 0, 0x8000, 0x8000}, false}, {{0x64, 0, 0x8000, 0x0100}, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.info[3]);
        Peer peer;
        peer.programBufferInfo = c.info;
        auto probe = boost::make_shared<ResettingProbe>();
        probe->allow(kProgramBuffer, 256);
        EmuAdapterHandle handle(probe);
        // The text names the handle's address, so the handle has to live until run() has returned.
        ASSERT_TRUE(peer.loader->setParameter("emu_adapter_ptr", formatEmuAdapterHandle(&handle)));
        // 600 words: 1200 bytes.
        configure(*peer.loader, "", directAccess(), 600);
        peer.start();
        peer.run();
        ASSERT_EQ(peer.reports.back(), expected(0, 1, LoaderEvent::makeApplicationLaunched()));
        std::vector<std::uint16_t> codes;
        for (const auto code : peer.commandCodes())
            if (code == 0x23 || code == 0x25)
                codes.push_back(code);
        if (!c.buffered)
        {
            // 1200 bytes in blocks of 32 are 37.5, hence 38 commands, the last one half full. The
            // empty log shows that the inline way leaves the probe alone.
            EXPECT_EQ(codes, std::vector<std::uint16_t>(38, 0x23));
            EXPECT_TRUE(probe->log().empty());
            continue;
        }
        EXPECT_EQ(codes, std::vector<std::uint16_t>(3, 0x25));
        // 512, 512 and 176 bytes; each in one probe write at the buffer, in words high byte first.
        const auto image = xbltest::image(600);
        const std::vector<std::uint8_t>& bytes = image->mSegments.begin()->second;
        std::vector<std::vector<std::uint8_t>> blocks;
        for (std::size_t at = 0; at < bytes.size(); at += 512)
            blocks.emplace_back(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + 512));
        // The CRCs come from Python and not from blockCrc(), so an error in the loader's own
        // routine cannot hide in the expected values.
        const auto crcs = imagetest::pythonCrcs(blocks);
        ASSERT_EQ(crcs.size(), 3u);
        const auto log = probe->log();
        ASSERT_EQ(log.size(), 3u);
        std::vector<Words> programs;
        for (const auto& words : peer.commands())
            if (words.at(0) == 0x25)
                programs.push_back(words);
        for (std::size_t b = 0; b < 3; ++b)
        {
            EXPECT_EQ(log[b].kind, emu_test::FakeProbe::Kind::Write);
            EXPECT_EQ(log[b].address, kProgramBuffer);
            ASSERT_EQ(log[b].words.size(), blocks[b].size() / 2);
            for (std::size_t i = 0; i < log[b].words.size(); ++i)
                ASSERT_EQ(log[b].words[i], blocks[b][2 * i] << 8 | blocks[b][2 * i + 1]);
            // Each full block is 256 words, which puts the three at 0x80000, 0x80100 and 0x80200.
            // The probe writes them all to the same buffer address, so a block must be programmed
            // before the next one is written.
            const std::uint32_t address = 0x80000 + 256 * std::uint32_t(b);
            EXPECT_EQ(programs[b], (Words{0x25, std::uint16_t(address >> 16), std::uint16_t(address),
                                          std::uint16_t(blocks[b].size() / 2), crcs[b]}));
        }
        // Passive for the write, active for the command; passive at the end.
        std::vector<std::string> texts = {kBufferText, kActiveText};
        for (int b = 0; b < 3; ++b)
        {
            texts.push_back(kPassiveText);
            texts.push_back(kActiveText);
        }
        // Nine messages in all: two from the set-up, a pair for each of the three blocks and one
        // at the end. The mailbox is passive whenever the probe writes, so the two never use the
        // emulator at once.
        texts.push_back(kPassiveText);
        EXPECT_EQ(parameterTexts(peer), texts);
        // Third from the end, because the last block's report is followed by the end of
        // programming and the launch.
        EXPECT_EQ(peer.reports.at(peer.reports.size() - 3),
                  expected(1, 1, LoaderEvent::makeSomeMemoryProgrammed(0x80200, 176)));
    }
}

TEST(XblEmuLoaderRun, BlockCrcIsCcittFalse)
{
    // Ten characters make five whole words, so no byte is left out and the result must equal
    // Python's CRC over the same bytes.
    EXPECT_EQ(XblEmuLoader::blockCrc({'1', '2', '3', '4', '5', '6', '7', '8', '9', '0'}),
              imagetest::pythonCrcs({{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0'}}).at(0));
    // An odd last byte travels in no word, so it counts in no CRC.
    EXPECT_EQ(XblEmuLoader::blockCrc({'1', '2', '3', '4', '5', '6', '7', '8', '9'}),
              XblEmuLoader::blockCrc({'1', '2', '3', '4', '5', '6', '7', '8'}));
}

TEST(XblEmuLoaderSecurity, ProbeUnlockAndTheirRefusals)
{
    // 34 flags with only number 33 set. That bit lies past the first 32, so the probe command has
    // to grow by a third mask word.
    std::string erasable33;
    for (int i = 0; i < 34; ++i)
        erasable33 += std::string(i ? "," : "") + (i == 33 ? "true" : "false");
    // The OTP mask has bit 1 and becomes word 1 of the probe, 0x0002. Sector bit 0 and erasable
    // bit 33 are joined into one mask and follow lowest word first: 0x0001, 0x0000, 0x0002.
    const std::string masks = R"(,"sector_mask":[[true]],"image_otp_sector_mask":[[false,true]],)"
                              R"("image_erasable_sector_mask":[[)" +
                              erasable33 + "]]";
    // Three different causes share this text: a refusing status from the kernel, an unlock unit
    // that could not be sent, and a module that gives no key.
    const auto denied = expected(3, 0, LoaderEvent::makeErrorOccurred("Security access denied."));
    const struct
    {
        const char* name;
        std::string settings;
        std::string global;
        Peer::Script script;
        // Compared with the start of the command list only. Where the job goes on, the list closes
        // with the chip ID command 0x04, which proves that the loader went past the security
        // stage.
        std::vector<Words> commandsBeforeChipId;
        std::vector<Report> reports; // after the connection
    } cases[] = {
        {"flags 0x0D", "", directAccess(), answering(0x05, reply({0x45, 0x0D})),
         {{0x3E}, {0x24}, {0x05, 0, 0, 0}, Sent{0, 1, unlockBytes()}.words(), {0x04}},
         {expected(1, 0, LoaderEvent::makeSecurityProbed({"unconfigured sectors", "Z1 PWDLOCK"})),
          expected(1, 0, LoaderEvent::makeAccessAuthorized())}},
        {"flags 0", "", directAccess(), answering(0x05, reply({0x45, 0})),
         {{0x3E}, {0x24}, {0x05, 0, 0, 0}, Sent{0, 1, unlockBytes()}.words(), {0x04}},
         {expected(1, 0, LoaderEvent::makeSecurityProbed({"PWDLOCKS not set"})),
          expected(1, 0, LoaderEvent::makeAccessAuthorized())}},
        {"probe masks", "", directAccess() + masks, answering(0x05, reply({0x45, 0x18})),
         {{0x3E}, {0x24}, {0x05, 0x0002, 0x0001, 0x0000, 0x0002}, Sent{0, 1, unlockBytes()}.words(), {0x04}},
         {expected(1, 0, LoaderEvent::makeSecurityProbed({"Z1 & Z2 PWDLOCK"})),
          expected(1, 0, LoaderEvent::makeAccessAuthorized())}},
        {"legacy skips the probe", R"("mode":"legacy")", directAccess(), {},
         {{0x3E}, {0x24}, Sent{0, 1, unlockBytes()}.words(), {0x04}},
         {expected(1, 0, LoaderEvent::makeAccessAuthorized())}},
        {"refused key", R"("mode":"legacy")", directAccess(), answering(0x0003, reply({0x43, 1})),
         {{0x3E}, {0x24}, Sent{0, 1, unlockBytes()}.words()},
         {denied}},
        {"bad key reply", R"("mode":"legacy")", directAccess(), answering(0x0003, reply({0x43, 0, 0})),
         {{0x3E}, {0x24}, Sent{0, 1, unlockBytes()}.words()},
         {expected(3, 0, LoaderEvent::makeErrorOccurred("Invalid security access response."))}},
        {"bad probe reply", "", directAccess(), answering(0x05, reply({0x45})),
         {{0x3E}, {0x24}, {0x05, 0, 0, 0}},
         {expected(3, 0, LoaderEvent::makeErrorOccurred("Invalid security probe response."))}},
        {"silent probe", "", directAccess(), answering(0x05, Answer()),
         {{0x3E}, {0x24}, {0x05, 0, 0, 0}},
         {expected(3, 0, LoaderEvent::makeLinkError("Security access no response."))}},
        {"failed unlock put", R"("mode":"legacy")", directAccess(),
         answering(0x0003, Answer::putFails(boost::asio::error::broken_pipe)),
         {{0x3E}, {0x24}, Sent{0, 1, unlockBytes()}.words()},
         {denied}},
        // A module that gives no key: nothing goes out as one.
        {"module answers false", "", accessJsonFor("CountingTargetAccess", "{}"), {},
         {{0x3E}, {0x24}, {0x05, 0, 0, 0}},
         {expected(1, 0, LoaderEvent::makeSecurityProbed({"unconfigured sectors", "PWDLOCKS not set"})), denied}},
        {"no target access", "", "", {},
         {{0x3E}, {0x24}},
         {expected(3, 0, LoaderEvent::makeErrorOccurred("Invalid target access configured."))}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Peer peer;
        peer.script = c.script;
        configure(*peer.loader, c.settings, c.global);
        peer.start();
        peer.run();
        const auto commands = peer.commands();
        // The sizes are checked before the ranges are cut, because the iterators below would
        // otherwise run past the end. The report at index 0 is the connection and is skipped.
        ASSERT_GE(commands.size(), c.commandsBeforeChipId.size());
        EXPECT_EQ(std::vector<Words>(commands.begin(), commands.begin() + c.commandsBeforeChipId.size()),
                  c.commandsBeforeChipId);
        ASSERT_GE(peer.reports.size(), 1 + c.reports.size());
        EXPECT_EQ(std::vector<Report>(peer.reports.begin() + 1, peer.reports.begin() + 1 + c.reports.size()),
                  c.reports);
        EXPECT_EQ(peer.finalReports(), 1);
    }
}

TEST(XblEmuLoaderErase, MaskBitsAreErasedOneSectorEach)
{
    std::string mask;
    for (int i = 0; i < 34; ++i)
        mask += std::string(i ? "," : "") + (i == 0 || i == 2 || i == 33 ? "true" : "false");
    Peer peer;
    configure(*peer.loader, "", directAccess() + R"(,"sector_mask":[[)" + mask + "]]", 0);
    peer.start();
    peer.run();
    std::vector<Words> erases;
    for (const auto& words : peer.commands())
        if (words.at(0) == 0x21)
            erases.push_back(words);
    // Sectors below 32 take two mask words. Sector 33 is bit 1 of the third word, so its command
    // is longer and ends in 0x0002.
    EXPECT_THAT(erases, ElementsAre(Words{0x21, 0x0001, 0x0000}, Words{0x21, 0x0004, 0x0000},
                                    Words{0x21, 0x0000, 0x0000, 0x0002}));
    // Sector 33 has no tag in the chip; an image without blocks goes straight to the end of programming.
    const std::vector<Report> tail(peer.reports.end() - 6, peer.reports.end());
    // With nothing to program the progress never leaves 0, and even the launch is reported with 0,
    // where a job with data ends at 1.
    EXPECT_THAT(tail, ElementsAre(expected(1, 0, LoaderEvent::makeSomeFlashErased({"S0"})),
                                  expected(1, 0, LoaderEvent::makeSomeFlashErased({"S2"})),
                                  expected(1, 0, LoaderEvent::makeSomeFlashErased({"?"})),
                                  expected(1, 0, LoaderEvent::makeFlashEraseCompleted()),
                                  expected(1, 0, LoaderEvent::makeMemoryProgrammingCompleted()),
                                  expected(0, 0, LoaderEvent::makeApplicationLaunched())));
}

TEST(XblEmuLoaderErase, WithoutMaskNothingIsErased)
{
    Peer peer;
    configure(*peer.loader);
    peer.start();
    peer.run();
    // Erasing needs no command to be finished: the completed event still comes, right after the
    // flash API's report, so listeners see the same stages with and without a mask.
    const auto codes = peer.commandCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x21), 0);
    EXPECT_EQ(peer.reports.at(5), expected(1, 0, LoaderEvent::makeFlashEraseCompleted()));
    EXPECT_EQ(peer.reports.at(4), expected(1, 0, LoaderEvent::makeFlashApiIdentified("1.2")));
}

// Erase and inline blocks are sent once more after a time-out; a block from the buffer never is.
TEST(XblEmuLoaderRetries, TimedOutCommandsAndTheirResends)
{
    const struct
    {
        const char* name;
        std::uint16_t code;
        unsigned silent; // answers left out
        bool buffered;
        // How often the command is sent in the whole job, not per block. "inline once" expects 5:
        // four blocks and one resend. A ping has ten tries, so nine lost answers still succeed.
        unsigned sends;
        Report last;
    } cases[] = {
        {"erase once", 0x21, 1, false, 2, expected(0, 1, LoaderEvent::makeApplicationLaunched())},
        {"erase twice", 0x21, 2, false, 2, expected(3, 0, LoaderEvent::makeLinkError("No response to erase flash."))},
        {"inline once", 0x23, 1, false, 5, expected(0, 1, LoaderEvent::makeApplicationLaunched())},
        {"inline twice", 0x23, 2, false, 2, expected(3, 0, LoaderEvent::makeLinkError("No response to program flash."))},
        {"buffer once", 0x25, 1, true, 1, expected(3, 0, LoaderEvent::makeLinkError("No response to program flash."))},
        {"ping nine times", 0x3E, 9, false, 10, expected(0, 1, LoaderEvent::makeApplicationLaunched())},
        {"ping ten times", 0x3E, 10, false, 10, expected(3, 0, LoaderEvent::makeLinkError("No response to ping."))},
        {"chip ID", 0x04, 1, false, 1, expected(3, 0, LoaderEvent::makeLinkError("No response to get chip ID."))},
        {"flash API", 0x20, 1, false, 1, expected(3, 0, LoaderEvent::makeLinkError("No response to get flash API."))},
        {"buffer query", 0x24, 1, false, 1,
         expected(3, 0, LoaderEvent::makeLinkError("No response to get program buf info."))},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Peer peer;
        auto probe = boost::make_shared<ResettingProbe>();
        probe->allow(kProgramBuffer, 256);
        EmuAdapterHandle handle(probe);
        ASSERT_TRUE(peer.loader->setParameter("emu_adapter_ptr", formatEmuAdapterHandle(&handle)));
        if (c.buffered)
            peer.programBufferInfo = {0x64, 0, 0x8000, 0x0100};
        // The script holds this counter by reference and lowers it for each answer it withholds.
        // At 0 the peer's defaults take over again, so it is always the first sends that time out.
        unsigned left = c.silent;
        peer.script = [&left, &c](const Sent& unit, std::size_t) -> std::optional<Answer> {
            const Words words = unit.words();
            if (unit.isParameter() || words.empty() || words[0] != c.code || left == 0)
                return std::nullopt;
            --left;
            // An answer without replies: the unit goes out, nothing comes back and the loader's
            // wait ends as a time-out. This differs from a put that fails, which ends the job
            // without a resend.
            return Answer();
        };
        configure(*peer.loader, "", directAccess() + R"(,"sector_mask":[[true]])");
        peer.start();
        peer.run();
        const auto codes = peer.commandCodes();
        EXPECT_EQ(unsigned(std::count(codes.begin(), codes.end(), c.code)), c.sends);
        EXPECT_EQ(peer.reports.back(), c.last);
        EXPECT_EQ(peer.finalReports(), 1);
    }
}

TEST(XblEmuLoaderIdentify, ChipIdAndFlashApiReplies)
{
    const struct
    {
        const char* name;
        std::uint16_t code;
        // In the seven-word form the ID spans words 3 and 4, so 0x0012 and 0xABCD give 0x12ABCD,
        // and the last word is the revision. A 1 in word 2 brings the warning in place of the ID.
        // In the three-word form words 1 and 2 are ID and revision.
        Words reply;
        std::vector<Report> reports; // after the unlock's report
    } cases[] = {
        {"id and revision zero", 0x04, {0x44, 0, 0},
         {expected(1, 0, LoaderEvent::makeNoEvent()), expected(1, 0, LoaderEvent::makeFlashApiIdentified("1.2"))}},
        {"seven words", 0x04, {0x44, 9, 0, 0x0012, 0xABCD, 0, 7},
         {expected(1, 0, LoaderEvent::makeTargetIdentified("0x12ABCD", "7")),
          expected(1, 0, LoaderEvent::makeFlashApiIdentified("1.2"))}},
        {"revision warning", 0x04, {0x44, 9, 1, 0x0012, 0xABCD, 0, 7},
         {expected(1, 0, LoaderEvent::makeInfo("Unsupported chip revision.")),
          expected(1, 0, LoaderEvent::makeFlashApiIdentified("1.2"))}},
        {"two words", 0x04, {0x44, 1},
         {expected(3, 0, LoaderEvent::makeErrorOccurred("Invalid get chip ID response."))}},
        {"wrong code", 0x04, {0x45, 1, 2},
         {expected(3, 0, LoaderEvent::makeErrorOccurred("Invalid get chip ID response."))}},
        {"flash API 0x1A0B", 0x20, {0x60, 0x1A0B},
         {expected(1, 0, LoaderEvent::makeTargetIdentified("0x1234", "3")),
          expected(1, 0, LoaderEvent::makeFlashApiIdentified("1A.B"))}},
        {"flash API too long", 0x20, {0x60, 1, 2},
         {expected(1, 0, LoaderEvent::makeTargetIdentified("0x1234", "3")),
          expected(3, 0, LoaderEvent::makeErrorOccurred("Invalid get flash API response."))}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Peer peer;
        peer.script = answering(c.code, reply(c.reply));
        // Legacy mode sends no security probe, so exactly two reports, connection and access, come
        // before those compared below. This is where the offset 2 comes from.
        configure(*peer.loader, R"("mode":"legacy")");
        peer.start();
        peer.run();
        ASSERT_GE(peer.reports.size(), 2 + c.reports.size());
        EXPECT_EQ(std::vector<Report>(peer.reports.begin() + 2, peer.reports.begin() + 2 + c.reports.size()),
                  c.reports);
        // A case whose last listed report is still Running must go on to the launch; an odd or
        // missing ID does not end the job.
        if (c.reports.back().state == 1)
        {
            EXPECT_EQ(peer.reports.back(), expected(0, 1, LoaderEvent::makeApplicationLaunched()));
        }
        EXPECT_EQ(peer.finalReports(), 1);
    }
}

TEST(XblEmuLoaderReplies, RefusalsAndBadRepliesEndTheJobWithTheirTexts)
{
    // A status of 0 means success. Any other value becomes part of the error text, followed by a
    // slash and the detail when the reply has one more word, as in "5/6". For programming the
    // block's address is named too.
    const struct
    {
        const char* name;
        std::uint16_t code;
        Answer answer;
        Report last;
    } cases[] = {
        {"negative acknowledge", 0x21, reply({0x7F, 0x21, 0x22}),
         expected(3, 0, LoaderEvent::makeNegativeAcknowledge(0x21, 0x22))},
        {"negative acknowledge of the ping", 0x3E, reply({0x7F, 0x3E, 0x01}),
         expected(3, 0, LoaderEvent::makeNegativeAcknowledge(0x3E, 0x01))},
        {"invalid ping", 0x3E, reply({0x7D}), expected(3, 0, LoaderEvent::makeErrorOccurred("Invalid ping response."))},
        {"buffer query of three words", 0x24, reply({0x64, 0, 0x8000}),
         expected(3, 0, LoaderEvent::makeErrorOccurred("Invalid get program buf info response."))},
        {"erase status", 0x21, reply({0x61, 5}), expected(3, 0, LoaderEvent::makeErrorOccurred("Flash erase error: 5"))},
        {"erase status and detail", 0x21, reply({0x61, 5, 6}),
         expected(3, 0, LoaderEvent::makeErrorOccurred("Flash erase error: 5/6"))},
        {"erase reply of four words", 0x21, reply({0x61, 0, 0, 0}),
         expected(3, 0, LoaderEvent::makeErrorOccurred("Invalid erase flash response."))},
        {"program status", 0x23, reply({0x63, 8, 0, 3}),
         expected(3, 0, LoaderEvent::makeErrorOccurred("Flash program error at 0x80000: 3"))},
        {"program status and detail", 0x23, reply({0x63, 8, 0, 3, 4}),
         expected(3, 0, LoaderEvent::makeErrorOccurred("Flash program error at 0x80000: 3/4"))},
        {"program reply for another address", 0x23, reply({0x63, 8, 0x20, 0}),
         expected(3, 0,
                  LoaderEvent::makeErrorOccurred("Address out of sequence (got response to 0x80020 instead of 0x80000)."))},
        {"program reply of three words", 0x23, reply({0x63, 8, 0}),
         expected(3, 0, LoaderEvent::makeErrorOccurred("Invalid program flash response."))},
        {"a failed put", 0x04, Answer::putFails(boost::asio::error::broken_pipe),
         expected(3, 0, LoaderEvent::makeLinkError("No response."))},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Peer peer;
        peer.script = answering(c.code, c.answer);
        // The mask is needed for the erase cases: without it the loader sends no 0x21 and their
        // answers would never be used.
        configure(*peer.loader, "", directAccess() + R"(,"sector_mask":[[true]])");
        peer.start();
        peer.run();
        EXPECT_EQ(peer.reports.back(), c.last);
        EXPECT_EQ(peer.finalReports(), 1);
        // Nothing is sent after the failing command.
        EXPECT_EQ(peer.commandCodes().back(), c.code);
    }
}

// Replies that answer no command (none, word 0 at or below 0x40, a late ping answer) are passed over.
TEST(XblEmuLoaderReplies, UnitsThatAnswerNoCommandAreSkipped)
{
    Peer peer;
    Answer answer;
    // All four replies answer one single command. The loader must keep waiting through the first
    // three without sending again or failing.
    answer.replies = {{}, xbltest::wordBytes({0x40}), xbltest::wordBytes({0x7E}), xbltest::wordBytes({0x60, 0x0304})};
    peer.script = answering(0x20, answer);
    configure(*peer.loader);
    peer.start();
    peer.run();
    EXPECT_EQ(peer.reports.back(), expected(0, 1, LoaderEvent::makeApplicationLaunched()));
    // 0x0304 differs from the peer's default 1.2, so this text can only come from the fourth
    // reply.
    EXPECT_EQ(peer.reports.at(4), expected(1, 0, LoaderEvent::makeFlashApiIdentified("3.4")));
}

TEST(XblEmuLoaderChip, ConcertoIsRefusedAfterTheBufferQuery)
{
    Peer peer;
    // The 64 words are given only to reach the chip argument. The chip type is known from the
    // configuration, yet the loader pings and asks for the buffer before it refuses.
    configure(*peer.loader, "", directAccess(), 64, "concerto36");
    peer.start();
    peer.run();
    EXPECT_EQ(peer.commands(), (std::vector<Words>{{0x3E}, {0x24}}));
    EXPECT_THAT(peer.reports, ElementsAre(expected(1, 0, LoaderEvent::makeConnectionEstablished()),
                                          expected(3, 0, LoaderEvent::makeErrorOccurred("Concerto not yet supported."))));
}

TEST(XblEmuLoaderSetUp, MailboxThenActiveThenThePing)
{
    Peer peer;
    ASSERT_TRUE(peer.loader->setParameter("settings", R"({"settings":{"loadnode":4}})"));
    configure(*peer.loader);
    peer.start();
    // start() only queues the work; the first message goes out when run() turns the loop.
    EXPECT_TRUE(peer.sent.empty());
    peer.run();
    ASSERT_GE(peer.sent.size(), 3u);
    EXPECT_EQ(peer.sent[0].text(), kBufferText);
    EXPECT_EQ(peer.sent[1].text(), kActiveText);
    EXPECT_EQ(peer.sent[2].words(), Words{0x3E});
    // Load node 4 plus one gives target 5, by the same rule that gives 1 for node 0.
    EXPECT_EQ(peer.sent[2].ta, 5u);
}

TEST(XblEmuLoaderSetUp, OneOrThreeBufferNumbersFailBeforeAnythingIsSent)
{
    for (const std::string buffer : {"[536870912]", "[1,2,3]"})
    {
        SCOPED_TRACE(buffer);
        Peer peer;
        configure(*peer.loader);
        // Set after configure(), so that this value replaces the one configured there. The number
        // of entries is not checked here but when the job runs: the call succeeds and the job
        // fails.
        ASSERT_TRUE(peer.loader->setParameter("settings", R"({"settings":{"emubuf":)" + buffer + "}}"));
        peer.start();
        peer.run();
        EXPECT_TRUE(peer.sent.empty());
        EXPECT_THAT(peer.reports,
                    ElementsAre(expected(3, 0, LoaderEvent::makeErrorOccurred("Emulator buffer not configured."))));
    }
}

TEST(XblEmuLoaderSetUp, RefusedOrFailedParameterNamesItsText)
{
    const std::string texts[] = {kBufferText, kActiveText};
    // `step` is the position of the failing message among the units sent. Refusal and failed put
    // must end in the same text, and the step + 1 units counted below show that nothing follows
    // the failing one.
    for (std::size_t step = 0; step < 2; ++step)
    {
        for (const bool refused : {true, false})
        {
            SCOPED_TRACE(texts[step]);
            Peer peer;
            peer.script = [&](const Sent&, std::size_t index) -> std::optional<Answer> {
                if (index != step)
                    return std::nullopt;
                return refused ? Answer::refusal() : Answer::putFails(boost::asio::error::broken_pipe);
            };
            configure(*peer.loader);
            peer.start();
            peer.run();
            EXPECT_EQ(peer.sent.size(), step + 1);
            EXPECT_THAT(peer.reports, ElementsAre(expected(
                                          3, 0, LoaderEvent::makeErrorOccurred("Unable to set parameter: " + texts[step]))));
        }
    }
}

TEST(XblEmuLoaderFinish, ResetThroughTheTargetScriptOnly)
{
    const struct
    {
        const char* name;
        bool withScript;
        bool resetFails;
        bool hookFails;
        int resets;
        Report last;
    } cases[] = {
        {"script", true, false, false, 1, expected(0, 1, LoaderEvent::makeApplicationLaunched())},
        {"no script", false, false, false, 0, expected(0, 1, LoaderEvent::makeApplicationLaunched())},
        {"reset fails", true, true, false, 1, expected(3, 1, LoaderEvent::makeErrorOccurred("Unable reset target."))},
        {"hook refuses", true, false, true, 1, expected(3, 1, LoaderEvent::makeErrorOccurred("Unable reset target."))},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto probe = boost::make_shared<ResettingProbe>();
        probe->allow(kResetMark, 1);
        probe->failReset = c.resetFails;
        EmuAdapterHandle handle = c.withScript ? scripted(probe, c.hookFails) : EmuAdapterHandle(probe);
        Peer peer;
        ASSERT_TRUE(peer.loader->setParameter("emu_adapter_ptr", formatEmuAdapterHandle(&handle)));
        configure(*peer.loader);
        peer.start();
        peer.run();
        EXPECT_EQ(probe->resets, c.resets);
        // The mark appears only when both parts succeed. The reset comes first and the hook after
        // it, so a failed reset keeps the hook from writing, while a refusing hook still leaves a
        // reset count of 1.
        EXPECT_EQ(probe->peek(kResetMark), c.withScript && !c.resetFails && !c.hookFails ? 0x5A5A : 0);
        EXPECT_EQ(peer.reports.back(), c.last);
        EXPECT_EQ(peer.finalReports(), 1);
        // The reset follows the passive message: the mailbox is left alone at the end.
        EXPECT_EQ(peer.sent.back().text(), kPassiveText);
    }
}

TEST(XblEmuLoaderFinish, PassiveRefusedAtTheEnd)
{
    Peer peer;
    peer.script = [&peer](const Sent& unit, std::size_t) -> std::optional<Answer> {
        // An inline job goes passive only once, at its end, so refusing this text everywhere hits
        // just the last step. By then all blocks are programmed, and the error is reported with
        // progress 1.
        if (unit.isParameter() && unit.text() == kPassiveText)
            return Answer::refusal();
        (void)peer;
        return std::nullopt;
    };
    configure(*peer.loader);
    peer.start();
    peer.run();
    EXPECT_EQ(peer.reports.back(), expected(3, 1, LoaderEvent::makeErrorOccurred("Unable to go passive.")));
}

TEST(XblEmuLoaderBuffer, FailuresAroundTheProbeWrite)
{
    const struct
    {
        const char* name;
        bool withEmulator;
        bool writeFails;
        // An empty text equals no message, so nothing is refused in those cases. A refusal of
        // either mode, passive before the write or active after it, is reported with the same
        // words.
        std::string refusedText; // a mode message refused
        Report last;
    } cases[] = {
        {"no emulator", false, false, "", expected(3, 0, LoaderEvent::makeLinkError("Unable to write memory."))},
        {"write fails", true, true, "", expected(3, 0, LoaderEvent::makeLinkError("Unable to write memory."))},
        {"passive refused", true, false, kPassiveText,
         expected(3, 0, LoaderEvent::makeErrorOccurred("Unable to go passive."))},
        {"active refused", true, false, kActiveText,
         expected(3, 0, LoaderEvent::makeErrorOccurred("Unable to go passive."))},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto probe = boost::make_shared<ResettingProbe>();
        probe->allow(kProgramBuffer, 256);
        probe->failWrites(c.writeFails);
        EmuAdapterHandle handle(probe);
        Peer peer;
        peer.programBufferInfo = {0x64, 0, 0x8000, 0x0100};
        if (c.withEmulator)
        {
            ASSERT_TRUE(peer.loader->setParameter("emu_adapter_ptr", formatEmuAdapterHandle(&handle)));
        }
        // The set-up's active message is the second parameter message; those after it are the block's.
        std::size_t parameters = 0;
        peer.script = [&](const Sent& unit, std::size_t) -> std::optional<Answer> {
            if (!unit.isParameter())
                return std::nullopt;
            // Messages 1 and 2 are the mailbox and the first active message of the set-up. Only
            // from the third on may one be refused, so "active refused" hits the return to active
            // after the block's write and not the start of the job.
            ++parameters;
            return parameters > 2 && unit.text() == c.refusedText ? std::optional<Answer>(Answer::refusal())
                                                                  : std::nullopt;
        };
        configure(*peer.loader);
        peer.start();
        peer.run();
        EXPECT_EQ(peer.reports.back(), c.last);
        EXPECT_EQ(peer.finalReports(), 1);
        const auto codes = peer.commandCodes();
        // The program command must wait for both mode changes and the write, so none of these
        // failures may let one out.
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x25), 0);
    }
}

TEST(XblEmuLoaderCancel, EveryCancelEndsTheJobOnce)
{
    // Units of the full run: 2 parameter messages, ping, buffer query, probe, unlock, chip ID, flash API,
    // erase, 4 programs, passive.
    constexpr std::size_t kUnits = 14;
    // Each unit of the run is canceled in turn, once while its put is pending and once while its
    // reply is awaited, so every stage's clean-up is passed through.
    for (std::size_t k = 0; k < kUnits; ++k)
    {
        for (const bool held : {true, false})
        {
            SCOPED_TRACE(std::to_string(k) + (held ? " during the put" : " during the wait"));
            Peer peer;
            // Otherwise the peer would end the wait itself as a time-out, and the cancel would not
            // be what ends the job.
            peer.endsWaitsAtOnce = false;
            peer.script = [&peer, k, held](const Sent& unit, std::size_t index) -> std::optional<Answer> {
                if (index != k)
                    return std::nullopt;
                // The cancel comes from inside the loader's own send, so the loader must bear
                // being canceled before that call has returned. Parameter messages are held in
                // both variants.
                peer.loader->cancel();
                return held || unit.isParameter() ? Answer::held() : Answer();
            };
            configure(*peer.loader, "", directAccess() + R"(,"sector_mask":[[true]])");
            peer.start();
            peer.runDry();
            ASSERT_EQ(peer.sent.size(), k + 1);
            EXPECT_EQ(peer.finalReports(), 1);
            EXPECT_EQ(peer.reports.back().state, Loader::Canceled);
            EXPECT_EQ(peer.reports.back().type, LoaderEvent::makeNoEvent()->type);
            // A second cancel finds the adapter cancelled.
            peer.loader->cancel();
            peer.runDry();
            EXPECT_EQ(peer.finalReports(), 1);
            EXPECT_EQ(peer.sent.size(), k + 1);
        }
    }
}

// Replies drawn at random for every request, parameter messages too.
Answer randomAnswer(std::mt19937& random, const Sent& unit)
{
    const auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    // One request in twelve fails to be sent, and one in twelve of the rest is refused. The order
    // of the draws matters: the seed repeats a run only while it stays the same.
    if (pick(12) == 0)
        return Answer::putFails(boost::asio::error::broken_pipe);
    if (pick(12) == 0)
        return Answer::refusal();
    Answer answer;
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
            const std::uint16_t heads[] = {0x7F, code, static_cast<std::uint16_t>(code + 0x40), words[0]};
            words[0] = heads[pick(4)];
        }
        Bytes bytes = xbltest::wordBytes(words);
        // A quarter of the replies that hold data lose their last byte. That leaves an odd length,
        // which no list of whole words could produce.
        if (!bytes.empty() && pick(4) == 0)
            bytes.pop_back();
        answer.replies.push_back(bytes);
    }
    return answer;
}

TEST(XblEmuLoaderRobustness, RandomRepliesEndEachJobWithOneFinalReport)
{
    // Loader and script share one thread here, so a single generator can be captured by reference,
    // and the fixed seed gives the same jobs in every run.
    std::mt19937 random(8117);
    int programming = 0;
    int completed = 0;
    for (int round = 0; round < 300; ++round)
    {
        SCOPED_TRACE(round);
        Peer peer;
        auto probe = boost::make_shared<ResettingProbe>();
        probe->allow(kProgramBuffer, 256);
        EmuAdapterHandle handle = scripted(probe);
        ASSERT_TRUE(peer.loader->setParameter("emu_adapter_ptr", formatEmuAdapterHandle(&handle)));
        // A buffer of 16 words takes 32 bytes, so the default image still makes four blocks and
        // four chances for a bad reply.
        if (round % 2)
            peer.programBufferInfo = {0x64, 0, 0x8000, 0x0010};
        // One command in 1, 4 or 16 gets a random answer. With 1 hardly a job gets far, while 16
        // lets some reach programming and the end.
        const unsigned odds = std::vector<unsigned>{1, 4, 16}[round % 3];
        peer.script = [&random, &peer, odds](const Sent& unit, std::size_t) -> std::optional<Answer> {
            // Parameter messages chosen for a random answer are let off three times in four, since
            // a refusal there ends the job before the first ping.
            if (random() % odds != 0 || (unit.isParameter() && random() % 4 != 0))
                return peer.defaultAnswer(unit);
            return randomAnswer(random, unit);
        };
        // Rounds 0 and 1 of every four use the default mode and 2 and 3 the legacy one. As odd
        // rounds have the buffer, each mode meets both ways of programming.
        configure(*peer.loader, round % 4 < 2 ? "" : R"("mode":"legacy")",
                  directAccess() + R"(,"sector_mask":[[true,false,true]])");
        peer.start();
        peer.run();
        EXPECT_EQ(peer.finalReports(), 1);
        EXPECT_NE(peer.reports.back().state, Loader::Running);
        // The count is taken before a late cancel, which must add no report to a job that is
        // already over.
        const auto reports = peer.reports.size();
        peer.loader->cancel();
        peer.runDry();
        EXPECT_EQ(peer.reports.size(), reports);
        const auto codes = peer.commandCodes();
        // The sum is formed before the comparison, so a job adds 1 however many blocks it sent.
        programming += std::count(codes.begin(), codes.end(), 0x23) + std::count(codes.begin(), codes.end(), 0x25) > 0;
        completed += peer.reports.back().state == Loader::Completed;
    }
    // These floors keep the test meaningful: if every job died in an early stage, the checks in
    // the loop would still pass.
    EXPECT_GT(programming, 5);
    EXPECT_GT(completed, 0);
}

} // namespace xblemu_run_test
