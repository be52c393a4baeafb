// The command stages against the XBL-C29 kernel model on a scripted peer: the paths of an application
// job (inline and through the program buffer), the device checks, the bank mode, the HSM runtime, the
// keys, and the end of a job.
#include "XblEmuC29TestSupport.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>

namespace emuc29_sequence_test {

using namespace emuc29test;
using emu_test::crcCcittFalse;
using emu_test::XblC29KernelModel;
using testing::ElementsAre;

// Sectors 0, 2 and 40.
const std::string kThreeSectors = R"("sector_mask":[[true,false,true,false,false,false,false,false,false,false,)"
                                  R"(false,false,false,false,false,false,false,false,false,false,false,false,false,)"
                                  R"(false,false,false,false,false,false,false,false,false,false,false,false,false,)"
                                  R"(false,false,false,false,true]])";

// Info texts in report order; the tests below index them by position, so the order in which a job
// reports is checked as well as the wording.
std::vector<std::string> infos(const ModelPeer& peer)
{
    return infoTexts(peer.reports);
}

// A prefix match over the recorded commands: {0x3D, 1} also finds a longer command starting with
// those two words. The size test has to come first, since std::equal walks the whole prefix and
// would read past the end of a shorter command.
bool sent(const ModelPeer& peer, const Words& prefix)
{
    for (const auto& words : peer.commands())
        if (words.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), words.begin()))
            return true;
    return false;
}

// Runs until the final report or until `prefix` went out.
void runUntilSent(ModelPeer& peer, const Words& prefix)
{
    // The final report is a stop condition too. A job that is refused before it reaches `prefix`
    // would otherwise never meet the condition; callers tell the two ends apart with sent().
    peer.run([&] { return peer.finished() || sent(peer, prefix); });
}

// Takes the first report whose state is not Running, so a second final report would go unnoticed
// here; the tests that care count them with finalReports().
xbltest::Report finalReport(const ModelPeer& peer)
{
    for (const auto& report : peer.reports)
        if (report.state != Loader::Running)
            return report;
    // Records a failure and hands back a default report, so the caller's comparison still runs
    // instead of reading a missing element.
    ADD_FAILURE() << "no final report";
    return {};
}

// The image's bytes as the flash model holds them.
void expectFlashHolds(XblC29KernelModel& model, const ProgData& image)
{
    const auto flash = model.flash();
    // Counts the compared bytes so that an image without segments cannot pass by comparing
    // nothing.
    std::size_t checked = 0;
    for (const auto& segment : image.mSegments)
        for (std::size_t i = 0; i < segment.second.size(); ++i, ++checked)
        {
            // The flash map is looked up by 32-bit byte address: the segment's start plus the
            // index of the byte within it.
            const auto it = flash.find(static_cast<std::uint32_t>(segment.first) + static_cast<std::uint32_t>(i));
            // The ASSERT macros return from this helper alone. The calling test goes on with its
            // next line after a failure here.
            ASSERT_NE(it, flash.end()) << "nothing programmed at offset " << i;
            ASSERT_EQ(it->second, segment.second[i]);
        }
    EXPECT_GT(checked, 0u);
}

TEST(XblEmuC29LoaderApp, InlineBlocksWhenTheBufferSizeIsZeroOrTheTopBitAlone)
{
    // Both values of the buffer word must lead to the same inline transfer, so one set of
    // expectations serves the two rounds.
    for (const std::uint16_t word3 : {std::uint16_t{0}, std::uint16_t{0x8000}})
    {
        SCOPED_TRACE(word3);
        ModelPeer peer;
        configureModelPeer(peer, Regions::None, "", kThreeSectors);
        peer.model->setProgramBuffer(0x20000000, word3);
        auto image = c29test::bytesImage(0x10001000, 70);
        ASSERT_TRUE(peer.loader->setProgData(image));
        peer.start();
        peer.run();
        // One 0x21 command goes out per selected sector, as a bit mask in 16-bit words with the
        // low sectors first. Sector 0 is bit 0 of the first word (0x0001), sector 2 is bit 2
        // (0x0004), and sector 40 = 32 + 8 is bit 8 of the third word (0x0100). The three
        // wildcards are the data blocks, whose sizes are checked below, and {0x3D, 3} must follow
        // the last of them.
        EXPECT_THAT(peer.commands(),
                    ElementsAre(Words{0x3E}, Words{0x24}, Words{0x04}, Words{0x3D, 1}, Words{0x3D, 2, 2}, Words{0x20},
                                Words{0x21, 0x0001, 0x0000}, Words{0x21, 0x0004, 0x0000},
                                Words{0x21, 0x0000, 0x0000, 0x0100}, testing::_, testing::_, testing::_, Words{0x3D, 3}));
        // An inline block is the command code, two address words and then two data bytes per word.
        // A full block of 32 bytes thus takes 3 + 16 words, and the last 6 of the 70 bytes take 3
        // + 3.
        std::vector<std::size_t> blockWords;
        for (const auto& received : peer.model->received())
            blockWords.push_back(received.command.size());
        // 32 + 32 + 6 bytes after the address.
        EXPECT_THAT(blockWords, ElementsAre(3u + 16u, 3u + 16u, 3u + 3u));
        EXPECT_THAT(peer.model->erasedSectors(), ElementsAre(0, 2, 40));
        expectFlashHolds(*peer.model, *image);
        ASSERT_FALSE(peer.sent.empty());
        // The last unit of any kind put to the peer is the passive text, since no final stage was
        // asked for.
        EXPECT_EQ(peer.sent.back().text(), kPassiveText);
        EXPECT_EQ(finalReport(peer), expected(0, 1.0, LoaderEvent::makeApplicationLaunched()));
        EXPECT_EQ(peer.finalReports(), 1);
    }
}

TEST(XblEmuC29LoaderApp, BufferedBlocksCarryTheirCrc)
{
    ModelPeer peer;
    configureModelPeer(peer, Regions::None, "", R"("sector_mask":[[true]])");
    // With 0x0200 in the buffer word the data goes through the program buffer in blocks of 1024
    // bytes, two bytes for each unit of that value.
    peer.model->setProgramBuffer(0x20000000, 0x0200);
    auto image = c29test::bytesImage(0x10001000, 2500);
    ASSERT_TRUE(peer.loader->setProgData(image));
    peer.start();
    peer.run();
    const auto received = peer.model->received();
    ASSERT_EQ(received.size(), 3u);
    // 2500 bytes split into 1024 + 1024 + 452, so the start addresses advance by 0x400 from the
    // segment's start.
    const std::uint32_t starts[] = {0x10001000, 0x10001400, 0x10001800};
    const std::size_t lengths[] = {1024, 1024, 452};
    for (std::size_t i = 0; i < 3; ++i)
    {
        // The 0x25 command carries the target address as high and low word, the length in bytes
        // and the CRC of the block. For the second block that is 0x1000, 0x1400, 1024 and the CRC.
        // The CRC is computed here from the bytes the model received, so corrupted buffer contents
        // would not match the value the loader sent.
        EXPECT_EQ(received[i].command,
                  (Words{0x25, static_cast<std::uint16_t>(starts[i] >> 16), static_cast<std::uint16_t>(starts[i]),
                         static_cast<std::uint16_t>(lengths[i]), crcCcittFalse(received[i].bytes)}));
        EXPECT_EQ(received[i].bytes.size(), lengths[i]);
    }
    EXPECT_EQ(peer.model->crcErrors(), 0);
    expectFlashHolds(*peer.model, *image);
    // Each block between passive and active, then the final passive.
    std::vector<std::string> modes;
    // Reduces the parameter messages to the two mode texts and skips the others, so that the order
    // of the switches can be compared as a whole.
    for (const auto& text : parameterTexts(peer))
        if (text == kPassiveText || text == kActiveText)
            modes.push_back(text == kPassiveText ? "p" : "a");
    // The link starts active, each of the three blocks adds a passive and an active switch, and
    // the end of the job adds one passive: 1 + 3 * 2 + 1 = 8 entries.
    EXPECT_THAT(modes, ElementsAre("a", "p", "a", "p", "a", "p", "a", "p"));
    EXPECT_EQ(finalReport(peer), expected(0, 1.0, LoaderEvent::makeApplicationLaunched()));
}

TEST(XblEmuC29LoaderApp, InlineWordsAndAReplyForAnotherAddress)
{
    ModelPeer peer;
    configureModelPeer(peer, Regions::None, "");
    auto image = boost::make_shared<ProgData>(true, 1);
    // An odd number of bytes, to show the packing: the first byte goes to the high half of a word,
    // giving 0x1234, and the missing half of the last word is filled with 0xFF, giving 0x56FF.
    ASSERT_TRUE(image->addSegment(0x1000, std::vector<std::uint8_t>{0x12, 0x34, 0x56}));
    ASSERT_TRUE(peer.loader->setProgData(image));
    peer.model->setOverride([](const Words& command, int) -> std::optional<XblC29KernelModel::Override> {
        if (command[0] != 0x23)
            return std::nullopt;
        // Replies carry the command code plus 0x40, so 0x63 answers 0x23. The code and the rest
        // are in order, but the echoed address is 0x20 above the one that was written, and that
        // difference alone must end the job.
        return XblC29KernelModel::Override{{{0x63, 0x0000, 0x1020, 0}}};
    });
    peer.start();
    peer.run();
    // The write is still the last command: after the mismatch the loader sends no {0x3D, 3} and no
    // reset. Progress stays 0 because the block was never confirmed.
    EXPECT_EQ(peer.commands().back(), (Words{0x23, 0x0000, 0x1000, 0x1234, 0x56FF}));
    EXPECT_EQ(finalReport(peer),
              expected(3, 0, LoaderEvent::makeErrorOccurred(
                                 "Address out of sequence (got response to 0x1020 instead of 0x1000).")));
}

TEST(XblEmuC29LoaderApp, WithoutBlocksFromErasingToTheCommitThenTheReset)
{
    ModelPeer peer;
    configureModelPeer(peer, Regions::None, "", R"("sector_mask":[[true]])");
    // An image without segments still runs the erase and the commit. The command codes go from
    // 0x21 straight to the 0x3D commit, with no 0x23 or 0x25 between them.
    ASSERT_TRUE(peer.loader->setProgData(boost::make_shared<ProgData>(true, 1)));
    ASSERT_TRUE(peer.loader->setParameter("final-stage", "true"));
    peer.start();
    peer.run();
    EXPECT_THAT(peer.commandCodes(), ElementsAre(0x3E, 0x24, 0x04, 0x3D, 0x3D, 0x20, 0x21, 0x3D, 0x11));
    const auto types = peer.eventTypes();
    const auto erased = std::find(types.begin(), types.end(), LoaderEvent::FlashEraseCompleted);
    ASSERT_NE(erased, types.end());
    // With no block to write, the completion of programming must be the very next event after the
    // completion of the erase.
    EXPECT_EQ(*std::next(erased), LoaderEvent::MemoryProgrammingCompleted);
    EXPECT_EQ(infos(peer).back(), "Resetting target (firmware XRSn)...");
    // Progress remains 0 although the job succeeds, as there were no bytes to count.
    EXPECT_EQ(finalReport(peer), expected(0, 0, LoaderEvent::makeApplicationLaunched()));
}

// A chip definition of the test chips that knows one part, or whose architecture is another.
std::string chipWith(const std::string& replace, const std::string& with)
{
    // Replaces the first occurrence only. The searched text must be present in the chip
    // definition: otherwise find() gives npos and replace() throws std::out_of_range.
    std::string text = c29test::chipText(Regions::None);
    text.replace(text.find(replace), replace.size(), with);
    return R"({"chip":)" + text + "}";
}

TEST(XblEmuC29LoaderChipId, IdentityRevisionAndRefusals)
{
    // Starts with an opening brace because it takes the place of the definition's first one, which
    // puts part_identity in front of the existing members. The mask 4294901760 is 0xFFFF0000 and
    // the part ID 286326784 is 0x11110000. A reported 0x11115678 therefore matches after masking,
    // while 0x12345678 becomes 0x12340000 and names no known part.
    const std::string identity =
        R"({"part_identity":{"device":"F29H85x","mask":4294901760,"parts":[{"id":286326784,"gpn":"F29H850",)"
        R"("device":"F29H85x"}]},)";
    // Two reply forms are accepted. With three words, the part and the revision follow the code
    // directly. With seven, words 3 and 4 form the part, the last word gives the revision, and a 1
    // in word 2 yields the unsupported revision notice, after which the unlisted part 0x9999 is
    // not refused. A length of five words is refused. A part and revision of 0 produce a report
    // without an event.
    const struct
    {
        std::string name;
        Words reply;
        std::string settings;
        std::string global;
        // Selects the chip definition extended with part_identity; without that list an unlisted
        // part is not refused.
        bool knownPart;
        xbltest::Report report;
        // Whether the job continues to {0x3D, 1}, the query that follows the chip ID. State 1 in
        // the report goes with true here, state 3 with false.
        bool goesOn;
    } cases[] = {
        {"3 words", {0x44, 0x1234, 3}, "", "", false, expected(1, 0, LoaderEvent::makeTargetIdentified("0x1234", "3")), true},
        {"3 zero words", {0x44, 0, 0}, "", "", false, expected(1, 0, LoaderEvent::makeNoEvent()), true},
        {"7 words", {0x44, 0, 0, 0x1111, 0x5678, 0, 5}, "", "", true,
         expected(1, 0, LoaderEvent::makeTargetIdentified("0x11115678", "5")), true},
        {"part and revision 0", {0x44, 0, 0, 0, 0, 0, 0}, "", "", false, expected(1, 0, LoaderEvent::makeNoEvent()), true},
        {"unsupported revision", {0x44, 0, 1, 0x9999, 0, 0, 0}, "", "", true,
         expected(1, 0, LoaderEvent::makeInfo("Unsupported chip revision.")), true},
        {"unknown part", {0x44, 0, 0, 0x1234, 0x5678, 0, 5}, "", "", true,
         expected(3, 0, LoaderEvent::makeErrorOccurred(
                            "The selected target programs the F29H85x parts, but the device reports identification "
                            "0x12345678, which names no part this version of Torvex knows.")),
         false},
        {"revision below the HSM runtime's", {0x44, 0, 0, 0, 0, 0, 2}, R"("min_revid":3)", "", false,
         expected(3, 0, LoaderEvent::makeErrorOccurred("The device reports silicon revision ID 2, and the HSM runtime "
                                                       "this target uses requires revision ID 3 or later.")),
         false},
        {"revision below key provisioning's", {0x44, 0, 0, 0, 0, 0, 2}, R"("min_revid":3,"mode":"hsmrt")",
         R"("top_mode":"kp")", false,
         expected(3, 0, LoaderEvent::makeErrorOccurred(
                            "The device reports silicon revision ID 2, and key provisioning requires revision ID 3 or "
                            "later because Torvex cannot program a key-provisioned device of an earlier revision.")),
         false},
        {"5 words", {0x44, 0, 0, 0, 0}, "", "", false,
         expected(3, 0, LoaderEvent::makeErrorOccurred("Invalid get chip ID response.")), false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ModelPeer peer;
        configureModelPeer(peer, Regions::None, c.settings, c.global);
        if (c.knownPart)
        {
            ASSERT_TRUE(peer.loader->setParameter("chip", chipWith("{", identity)));
        }
        ASSERT_TRUE(peer.loader->setProgData(c29test::bytesImage(0x10001000, 8)));
        peer.model->setChipId(c.reply);
        peer.start();
        // Stops at the query after the chip ID, because the rest of the job does not matter for
        // these cases; a refused job stops at its final report.
        runUntilSent(peer, {0x3D, 1});
        // The result of the chip check is the second report, so two must exist before index 1 is
        // read.
        ASSERT_GE(peer.reports.size(), 2u);
        EXPECT_EQ(peer.reports[1], c.report);
        EXPECT_EQ(sent(peer, {0x3D, 1}), c.goesOn);
    }
}

TEST(XblEmuC29LoaderChipId, ConcertoIsRefusedAfterTheBufferQuery)
{
    ModelPeer peer;
    configureModelPeer(peer, Regions::None, "");
    // The setting itself is accepted. The refusal comes later, while the job runs: after 0x3E and
    // 0x24 have been answered, but before the chip ID is asked for with 0x04.
    ASSERT_TRUE(peer.loader->setParameter("chip", chipWith(R"("type":"c29")", R"("type":"concerto")")))
        << peer.loader->getMessage();
    ASSERT_TRUE(peer.loader->setProgData(c29test::bytesImage(0x10001000, 8)));
    peer.start();
    peer.run();
    EXPECT_THAT(peer.commandCodes(), ElementsAre(0x3E, 0x24));
    EXPECT_EQ(finalReport(peer), expected(3, 0, LoaderEvent::makeErrorOccurred("Concerto not yet supported.")));
}

TEST(XblEmuC29LoaderChipConfig, ReportsTheConfigurationThenDecides)
{
    // The third reply word is a bank mode code, where 6 stands for mode 1 and 5 is unknown. The
    // fourth is the security state, where 10 reads HS-FS and 0 reads HS-SE. The configuration is
    // reported in both cases, also when the job is then refused for a secured device.
    const struct
    {
        Words reply;
        std::string info;
        bool setsBankMode;
    } cases[] = {
        {{0x7D, 1, 6, 10}, "Device configuration:\n- Active flash bank mode: 1\n- Security state: HS-FS\n", true},
        {{0x7D, 1, 5, 0}, "Device configuration:\n- Active flash bank mode: Unknown (0x5)\n- Security state: HS-SE\n",
         false},
    };
    for (const auto& c : cases)
    {
        ModelPeer peer;
        configureModelPeer(peer, Regions::None, "");
        ASSERT_TRUE(peer.loader->setProgData(c29test::bytesImage(0x10001000, 8)));
        peer.model->setOverride([&](const Words& command, int) -> std::optional<XblC29KernelModel::Override> {
            // One-word commands such as 0x3E pass through here too, so the length is tested before
            // command[1] is read. An empty result leaves the command without an override.
            if (command.size() < 2 || command[0] != 0x3D || command[1] != 1)
                return std::nullopt;
            return XblC29KernelModel::Override{{c.reply}};
        });
        peer.start();
        runUntilSent(peer, {0x3D, 2, 2});
        EXPECT_EQ(infos(peer).at(0), c.info);
        // On the secured device the job must end before it tries to change the bank mode.
        EXPECT_EQ(sent(peer, {0x3D, 2, 2}), c.setsBankMode);
        if (!c.setsBankMode)
        {
            EXPECT_EQ(finalReport(peer),
                      expected(3, 0, LoaderEvent::makeErrorOccurred("DFU not possible on a secured device.")));
        }
    }
}

// An hsmrt job for key provisioning on an HS-FS device in bank mode 1 while the chip's is 2.
void configureBankModeChange(ModelPeer& peer)
{
    // The base address 536936448 is 0x20010000; it shows up in the commands as the words 0x2001
    // and 0x0000.
    configureModelPeer(peer, Regions::None, R"("mode":"hsmrt","hsm_rt_base_addr":536936448)", R"("top_mode":"kp")");
    ASSERT_TRUE(peer.loader->setProgData(c29test::bytesImage(0x1000, 40)));
    // Code 6 is bank mode 1, so the device starts in a mode other than the one the job needs and a
    // change is forced.
    peer.model->setBankModeCode(6);
}

TEST(XblEmuC29LoaderBankMode, SetAndCommitBeforeTheHsmRuntimeDownload)
{
    ModelPeer peer;
    configureBankModeChange(peer);
    peer.start();
    peer.run();
    // For the HSM runtime the bank mode is set and committed before any data goes out, whereas an
    // application job commits after its blocks. The 40 bytes make two blocks of 32 and 8, and
    // {0x3D, 4} then activates what was loaded at the same base address.
    EXPECT_THAT(peer.commands(), ElementsAre(Words{0x3E}, Words{0x24}, Words{0x04}, Words{0x3D, 1}, Words{0x3D, 2, 2},
                                             Words{0x3D, 3}, testing::_, testing::_, Words{0x3D, 4, 0x2001, 0x0000}));
    // The block goes to the configured base address 0x20010000, not to the segment's own address
    // 0x1000.
    EXPECT_EQ(peer.commands()[6][0], 0x23);
    EXPECT_EQ(peer.commands()[6][1], 0x2001);
    EXPECT_EQ(peer.commands()[6][2], 0x0000);
    // Code 9 is bank mode 2, so the model really took over the change that was requested with
    // {0x3D, 2, 2}.
    EXPECT_EQ(peer.model->bankModeCode(), 9);
    const auto texts = infos(peer);
    // Index 0 is the device configuration; the three texts after it follow the order of the
    // commands.
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[1], "Changing flash bank mode to 2 for key provisioning...");
    EXPECT_EQ(texts[2], "Flash bank mode committed to: 2");
    EXPECT_EQ(texts[3], "Downloading HSMrt...");
    EXPECT_EQ(finalReport(peer), expected(0, 1.0, LoaderEvent::makeApplicationLaunched()));
}

TEST(XblEmuC29LoaderBankMode, CommitFailures)
{
    // The word after the 3 is a status, and a non-zero one fails the job; a further word is
    // appended after a slash, as in 5/7. In the last case the status is 0, but the reply names
    // request 2 instead of 3, so it is rejected as not belonging to the commit.
    const struct
    {
        Words reply;
        std::string text;
    } cases[] = {
        {{0x7D, 3, 5}, "Flash bank mode write failed: 5"},
        {{0x7D, 3, 5, 7}, "Flash bank mode write failed: 5/7"},
        {{0x7D, 2, 0}, "Invalid commit flash bank mode response."},
    };
    for (const auto& c : cases)
    {
        ModelPeer peer;
        configureBankModeChange(peer);
        peer.model->setOverride([&](const Words& command, int) -> std::optional<XblC29KernelModel::Override> {
            if (command.size() < 2 || command[0] != 0x3D || command[1] != 3)
                return std::nullopt;
            return XblC29KernelModel::Override{{c.reply}};
        });
        peer.start();
        peer.run();
        // Progress is 0 because the commit comes before the download in this kind of job.
        EXPECT_EQ(finalReport(peer), expected(3, 0, LoaderEvent::makeErrorOccurred(c.text)));
    }
}

// An hsmrt job (top mode cp, HS-SE) whose activation the kernel answers with `reply` (or not at all).
void runActivation(ModelPeer& peer, const std::optional<Words>& reply, const std::string& settings = "")
{
    // The extra settings are joined with a comma only when there are some, since a trailing comma
    // would make the JSON invalid.
    configureModelPeer(peer, Regions::None,
                       R"("mode":"hsmrt","hsm_rt_base_addr":536936448)" + (settings.empty() ? "" : "," + settings),
                       R"("top_mode":"cp","active_domains":["HSM","CPU1"])");
    ASSERT_TRUE(peer.loader->setProgData(c29test::bytesImage(0x1000, 40)));
    // State 0 is HS-SE, the device type that the launch text of these tests names.
    peer.model->setSecurityState(0);
    peer.model->setOverride([reply](const Words& command, int) -> std::optional<XblC29KernelModel::Override> {
        if (command.size() < 2 || command[0] != 0x3D || command[1] != 4)
            return std::nullopt;
        XblC29KernelModel::Override override;
        // Without a reply the override is still returned, with an empty list of replies. The
        // kernel then stays silent on the activation, which is how the timeout is brought about;
        // returning nullopt would leave the command without an override.
        if (reply)
            override.replies.push_back(*reply);
        return override;
    });
    peer.start();
    peer.run();
}

TEST(XblEmuC29LoaderHsmRuntime, LaunchReportAndTheBankModeChecksOfCodeProvisioning)
{
    // This text must be the last info even in the cases where a bank mode check fails afterwards:
    // the launch is reported first, then the bank mode is judged.
    const std::string launched = "HSMrt launched successfully:\n- Soc Type = F29H85x\n- Device Type = HS-SE\n- HSM Type "
                                 "= HSM_V1\n- Bin Type = STANDARD\n- TIFS-MCU Version = 1.2.3\n- API Version = 4";
    // Status 0 followed by four words of launch details, and nothing about the bank mode. That
    // length alone is accepted as a launch, but it is refused for code provisioning as coming from
    // a flasher that does not report the mode.
    const Words base{0x7D, 4, 0, 0x0302, 0x0104, 0x0555, 0x01FF};
    // Appends the bank mode words to a copy of the base reply: the mode code, then a flag telling
    // whether the mode was established. {9, 1, 0} passes as mode 2, {9, 0, 3} fails on the flag
    // although the code is right, and {6, 1, 0} fails because code 6 is mode 1.
    const auto with = [&](std::initializer_list<std::uint16_t> more) {
        Words words = base;
        words.insert(words.end(), more);
        return words;
    };
    const struct
    {
        Words reply;
        xbltest::Report report;
    } cases[] = {
        {with({9, 1, 0}), expected(0, 1.0, LoaderEvent::makeApplicationLaunched())},
        {base, expected(3, 1.0, LoaderEvent::makeErrorOccurred(
                                    "The flasher in this container does not report the flash bank mode; rebuild the "
                                    "container with this version of Torvex."))},
        {with({9, 0, 3}), expected(3, 1.0, LoaderEvent::makeErrorOccurred(
                                               "The committed flash bank mode could not be determined because the HSM "
                                               "runtime did not establish it; power-cycle the device before retrying."))},
        {with({6, 1, 0}), expected(3, 1.0, LoaderEvent::makeErrorOccurred(
                                               "Flash bank mode mismatch for code provisioning: the device is in bank "
                                               "mode 1, the target in bank mode 2; power-cycle the device before "
                                               "retrying."))},
        {{0x7D, 4, 3, 9}, expected(3, 1.0, LoaderEvent::makeErrorOccurred("activate HSMrt failed: 3/9"))},
        {{0x7D, 5, 0, 0}, expected(3, 1.0, LoaderEvent::makeErrorOccurred("Invalid activate HSMrt response."))},
    };
    for (const auto& c : cases)
    {
        ModelPeer peer;
        runActivation(peer, c.reply);
        // The failures report progress 1.0 as well, because the whole image was downloaded before
        // the activation was sent.
        EXPECT_EQ(finalReport(peer), c.report);
        // Picks the replies that count as a launch. The length matters too: the reply {0x7D, 5, 0,
        // 0} has a 0 in the status position but is too short and must not produce the launch text.
        if (c.reply.size() >= 7 && c.reply[2] == 0)
        {
            EXPECT_EQ(infos(peer).back(), launched);
        }
    }
}

TEST(XblEmuC29LoaderHsmRuntime, TimedOutActivationWithAndWithoutTheRevision)
{
    // The message is put together from these two parts with the revision between them, so the two
    // runs below differ in that middle part alone.
    const std::string before = "No response to activate HSMrt. Check that the keyset is the one the device was "
                               "provisioned with, and that the device's HSM runtime minimum software revision is not "
                               "above ";
    const std::string after = "; after a failed load, power-cycle the device and load again.";
    ModelPeer plain;
    runActivation(plain, std::nullopt);
    EXPECT_EQ(finalReport(plain),
              expected(3, 1.0, LoaderEvent::makeErrorOccurred(before + "the revision of this container's HSM runtime" + after)));
    ModelPeer revision;
    // With hsmrt_swrv set, the message gives the number 7 and the option it comes from; without
    // it, the revision is described in words.
    runActivation(revision, std::nullopt, R"("hsmrt_swrv":7)");
    EXPECT_EQ(finalReport(revision),
              expected(3, 1.0, LoaderEvent::makeErrorOccurred(
                                   before + "7, the revision of this container's HSM runtime (dared-cp --hsmrt-swrv)" +
                                   after)));
}

TEST(XblEmuC29LoaderKeys, DryRunAndCommit)
{
    for (const bool dryRun : {true, false})
    {
        ModelPeer peer;
        configureModelPeer(peer, Regions::None,
                           std::string(R"("mode":"kp","hsm_rt_buf_addr":537788416,"dryrun":)") + (dryRun ? "true" : "false"));
        ASSERT_TRUE(peer.loader->setProgData(c29test::bytesImage(0, 20)));
        peer.start();
        peer.run();
        // The buffer address 537788416 is 0x200E0000, sent as two words and followed by the key
        // data's length of 20 bytes. The last word decides whether keys are really programmed: 0
        // for the dry run and 1 for the commit.
        EXPECT_EQ(peer.commands().back(), (Words{0x3D, 5, 0x200E, 0x0000, 20, dryRun ? std::uint16_t{0} : std::uint16_t{1}}));
        // The list is exact, so this mode must not report a device configuration or a bank mode
        // change.
        EXPECT_THAT(infos(peer), ElementsAre("Downloading keys...",
                                             dryRun ? "Initiating key programming dry-run..." : "Committing keys...",
                                             "OTP-KW operation completed successfully."));
        EXPECT_EQ(finalReport(peer), expected(0, 1.0, LoaderEvent::makeApplicationLaunched()));
    }
}

TEST(XblEmuC29LoaderKeys, ErrorCodeIsDecoded)
{
    ModelPeer peer;
    configureModelPeer(peer, Regions::None, R"("mode":"kp","hsm_rt_buf_addr":537788416)");
    ASSERT_TRUE(peer.loader->setProgData(c29test::bytesImage(0, 20)));
    peer.model->setOverride([](const Words& command, int) -> std::optional<XblC29KernelModel::Override> {
        if (command.size() < 2 || command[0] != 0x3D || command[1] != 5)
            return std::nullopt;
        // The first word after the 5 is 0, yet the job must fail, because the two words behind it
        // hold a non-zero error code. They combine to 0x00123456, which is split from the low end:
        // 4 bits of phase (6), 8 bits of module (0x45), 8 bits of stage (0x23), and then the key
        // extension (1).
        return XblC29KernelModel::Override{{{0x7D, 5, 0, 0x0012, 0x3456}}};
    });
    peer.start();
    peer.run();
    EXPECT_EQ(finalReport(peer),
              expected(3, 1.0, LoaderEvent::makeErrorOccurred("OTP-KW Error encountered: 0x00123456\n- Phase = 0x6\n- "
                                                              "Module = 0x45\n- Stage = 0x23\n- Customer key extension = 0x1")));
}

// Key data padded to the alignment must still fit the kernel's program buffer.
TEST(XblEmuC29LoaderKeys, PaddingBeyondTheProgramBufferIsRefused)
{
    ModelPeer peer;
    // An alignment of 8 rounds the 5 bytes of key data up to 8, and it is this padded length that
    // has to fit.
    configureModelPeer(peer, Regions::None, R"("mode":"kp","hsm_rt_buf_addr":537788416,"hsm_rt_buf_align":8)");
    ASSERT_TRUE(peer.loader->setProgData(c29test::bytesImage(0, 5)));
    peer.model->setProgramBuffer(ModelData::kProgramBuffer, 2);
    peer.start();
    peer.run();
    EXPECT_EQ(finalReport(peer), expected(3, 0, LoaderEvent::makeLinkError("Unable to write memory.")));
    // The refusal falls right after the answer to 0x24, which tells the loader the size of the
    // buffer; no further command may go out.
    EXPECT_THAT(peer.commandCodes(), ElementsAre(0x3E, 0x24));
    // The error speaks of writing memory, but nothing may have been written: the length is checked
    // before the probe is used for the first write.
    for (const auto& access : peer.probe->log())
        EXPECT_NE(access.kind, emu_test::FakeProbe::Kind::Write);
}

TEST(XblEmuC29LoaderPing, AnsweredAtTheTenthAttemptGoesOn)
{
    ModelPeer peer;
    configureModelPeer(peer, Regions::None, "");
    ASSERT_TRUE(peer.loader->setProgData(c29test::bytesImage(0x10001000, 8)));
    // The first nine 0x3E commands get no answer, and the tenth does.
    peer.model->silence(0x3E, 9);
    peer.start();
    peer.run();
    const auto codes = peer.commandCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x3E), 10);
    // Index 10 is the eleventh command, so the job must move on directly after the tenth 0x3E
    // without sending another.
    EXPECT_EQ(codes.at(10), 0x24);
    EXPECT_EQ(finalReport(peer), expected(0, 1.0, LoaderEvent::makeApplicationLaunched()));
}

// A job whose end is the reset; `answer` is what the put of the reset command meets.
struct ResetRun
{
    // EXPECT is used for the settings because the ASSERT macros return from the function and
    // cannot be used in a constructor. The two callbacks capture `this`, so a ResetRun has to stay
    // where it was constructed and must not be copied or moved.
    explicit ResetRun(std::optional<Answer> answer)
    {
        configureModelPeer(peer, Regions::None, "");
        EXPECT_TRUE(peer.loader->setProgData(c29test::bytesImage(0x10001000, 8)));
        EXPECT_TRUE(peer.loader->setParameter("final-stage", "1"));
        peer.script = [this, answer](const Sent& unit, std::size_t) -> std::optional<Answer> {
            const Words words = unit.words();
            if (unit.isParameter() || words.empty() || words[0] != 0x11)
                return std::nullopt;
            // Taken when the reset command is put, before its answer takes effect, so the waiting
            // time measured from here includes the handling of a failed put.
            resetSent = std::chrono::steady_clock::now();
            return answer;
        };
        peer.onReport = [this](const xbltest::Report& report) {
            if (report.state != Loader::Running)
                ended = std::chrono::steady_clock::now();
        };
        peer.start();
    }

    ModelPeer peer;
    std::chrono::steady_clock::time_point resetSent;
    std::chrono::steady_clock::time_point ended;
};

TEST(XblEmuC29LoaderEnd, ResetThenAHundredMillisecondsThenDoneAlsoAfterAFailedPut)
{
    // The empty optional leaves the reset command unscripted, and the other answer fails its put
    // with broken_pipe. Both must end as a success with the same reports.
    for (const auto& answer : {std::optional<Answer>(), std::optional<Answer>(Answer::putFails(boost::asio::error::broken_pipe))})
    {
        ResetRun run(answer);
        run.peer.run();
        // This also gives the time check below its meaning: without a reset command resetSent
        // would keep its default value and the difference would be huge.
        EXPECT_EQ(run.peer.commands().back(), Words{0x11});
        EXPECT_EQ(infos(run.peer).back(), "Resetting target (firmware XRSn)...");
        EXPECT_EQ(finalReport(run.peer), expected(0, 1.0, LoaderEvent::makeApplicationLaunched()));
        // A lower bound only, so a slow machine cannot make the test fail.
        EXPECT_GE(run.ended - run.resetSent, std::chrono::milliseconds(100));
        EXPECT_EQ(run.peer.finalReports(), 1);
    }
}

TEST(XblEmuC29LoaderEnd, CancelledResetPutEndsCanceled)
{
    ResetRun run(Answer::held());
    // Cancelling has to hit the reset while its put is still open, so the run continues until a
    // request is pending and 0x11 is the last command.
    run.peer.run([&] { return run.peer.packets->pendingRequests() > 0 && !run.peer.commands().empty() &&
                              run.peer.commands().back() == Words{0x11}; });
    run.peer.loader->cancel();
    // Lets the cancelled put complete, and shows whether its completion would cause a second final
    // report.
    run.peer.runDry();
    // Unlike a failed put, a cancelled one does not count as done: state 2 and no event, with the
    // progress of the finished download.
    EXPECT_EQ(finalReport(run.peer), expected(2, 1.0, LoaderEvent::makeNoEvent()));
    EXPECT_EQ(run.peer.finalReports(), 1);
}

TEST(XblEmuC29LoaderEnd, WithoutFinalStageThePassiveMessageEndsTheJob)
{
    for (const bool refused : {false, true})
    {
        ModelPeer peer;
        configureModelPeer(peer, Regions::None, "");
        ASSERT_TRUE(peer.loader->setProgData(c29test::bytesImage(0x10001000, 8)));
        // Refuses just the passive text and leaves the other units unscripted. The refused job
        // still shows progress 1.0, so the refusal met it after the image was written, and a
        // complete download alone does not make the job a success.
        peer.script = [&](const Sent& unit, std::size_t) -> std::optional<Answer> {
            if (refused && unit.isParameter() && unit.text() == kPassiveText)
                return Answer::refusal();
            return std::nullopt;
        };
        peer.start();
        peer.run();
        EXPECT_EQ(peer.sent.back().text(), kPassiveText);
        EXPECT_EQ(finalReport(peer), refused ? expected(3, 1.0, LoaderEvent::makeErrorOccurred("Unable to go passive."))
                                             : expected(0, 1.0, LoaderEvent::makeApplicationLaunched()));
    }
}

} // namespace emuc29_sequence_test
