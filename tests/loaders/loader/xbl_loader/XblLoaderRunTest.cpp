/*
 * Runs a loader through complete jobs against a simulated peer and compares the messages it sent
 * and the reports it made with expected sequences. A test creates a KernelPeer, may replace its
 * answers through script, probeFlags or chipId, hands JSON settings to configure, then calls start
 * and run. The assertions afterwards read what the peer recorded, so answers must be set before
 * the job starts. Two parameter messages precede the first command, which is why a command's index
 * in sent is two higher than in commands() until another parameter message is sent.
 */
#include "loaders/loader/xbl_loader/XblLoaderFixture.h"

#include <gmock/gmock.h>

using namespace xbltest;
using testing::ElementsAre;

namespace {

// Compared as raw bytes with the first message of a run, so the spacing counts too: there is a
// space after the comma and none after the colons.
const std::string kThreshold = R"({"param":"raw_msg_bytes_threshold", "value":39})";

// Builds the expected 0x23 request: the address with its high word first, then one 16-bit data
// word per address. Since an address holds two bytes, 32 bytes at 0x80010 give 0x23, 0x0008,
// 0x0010 and the 16 words from 0x80010 to 0x8001F.
Words programWords(std::uint32_t address, const ProgData& data, unsigned bytes)
{
    Words words{0x23, static_cast<std::uint16_t>(address >> 16), static_cast<std::uint16_t>(address)};
    for (unsigned i = 0; i < bytes / 2; ++i)
        words.push_back(static_cast<std::uint16_t>(data.getVal(address + i)));
    return words;
}

TEST(XblLoaderRun, FullXblRunWithUnlockByteForByte)
{
    KernelPeer peer;
    configure(*peer.loader, R"("mode":"xbl","do_unlock":true,"baudrate":[115200])",
              accessJson("DefaultTargetAccess") + R"(,"sector_mask":[[true,true,false,false,false,true]])");
    peer.start();
    peer.run();

    const auto data = image(64);
    // The key message is assembled as bytes: command word 0x0003, high byte first, followed
    // directly by the response computed from the challenge this peer used.
    Bytes key{0x00, 0x03};
    const Bytes response = xteaResponse(peer.challenge);
    key.insert(key.end(), response.begin(), response.end());

    std::vector<Sent> want{
        {PacketDataUnit::ChangeParameterRequest, 15, Bytes(kThreshold.begin(), kThreshold.end())},
    };
    const std::string baud = R"({"param":"baudrate", "value":115200})";
    want.push_back({PacketDataUnit::ChangeParameterRequest, 15, Bytes(baud.begin(), baud.end())});
    // Appends to want by reference, so the calls below must stay in the order in which the loader
    // sends its commands.
    auto command = [&](const Words& words) { want.push_back({PacketDataUnit::Request, 1, wordBytes(words)}); };
    command({0x3E});
    command({0x02});
    want.push_back({PacketDataUnit::Request, 1, key});
    command({0x04});
    command({0x20});
    // One erase request per sector set in the mask, in rising order. Sectors 0, 1 and 5 become
    // bits 0x0001, 0x0002 and 0x0020 of the first mask word.
    command({0x21, 0x0001, 0x0000});
    command({0x21, 0x0002, 0x0000});
    command({0x21, 0x0020, 0x0000});
    command({0x26});
    // The 64 words of the image go out as four blocks. The address advances by 16 words while the
    // block size is given as 32 bytes, so the starts are 0x80000, 0x80010, 0x80020 and 0x80030.
    for (std::uint32_t address = 0x80000; address < 0x80040; address += 16)
        command(programWords(address, *data, 32));
    command({0x11, 2});
    command({0x11, 1});

    // Must stop the test on a mismatch, because the loop below indexes both vectors by the size of
    // want.
    ASSERT_EQ(peer.sent.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(peer.sent[i].type, want[i].type);
        EXPECT_EQ(peer.sent[i].ta, want[i].ta);
        EXPECT_EQ(peer.sent[i].data, want[i].data);
    }

    // Progress stays 0 through unlocking and erasing, then grows by a quarter per block. The last
    // block yields two reports at 1.0, its own and the completion of programming. State 1 marks a
    // running job, and the single report with state 0 closes it.
    EXPECT_THAT(peer.reports,
                ElementsAre(expected(1, 0, LoaderEvent::makeConnectionEstablished()),
                            expected(1, 0, LoaderEvent::makeAccessAuthorized()),
                            expected(1, 0, LoaderEvent::makeTargetIdentified("0x1234", "3")),
                            expected(1, 0, LoaderEvent::makeFlashApiIdentified("1.2")),
                            expected(1, 0, LoaderEvent::makeSomeFlashErased({"S0"})),
                            expected(1, 0, LoaderEvent::makeSomeFlashErased({"S1"})),
                            expected(1, 0, LoaderEvent::makeSomeFlashErased({"S5"})),
                            expected(1, 0, LoaderEvent::makeFlashEraseCompleted()),
                            expected(1, 0.25, LoaderEvent::makeSomeMemoryProgrammed(0x80000, 32)),
                            expected(1, 0.5, LoaderEvent::makeSomeMemoryProgrammed(0x80010, 32)),
                            expected(1, 0.75, LoaderEvent::makeSomeMemoryProgrammed(0x80020, 32)),
                            expected(1, 1.0, LoaderEvent::makeSomeMemoryProgrammed(0x80030, 32)),
                            expected(1, 1.0, LoaderEvent::makeMemoryProgrammingCompleted()),
                            expected(1, 1.0, LoaderEvent::makeImageVerified()),
                            expected(0, 1.0, LoaderEvent::makeApplicationLaunched())));
    // Neither the key message nor the response reaches the loader's own log.
    for (const auto& line : peer.logLines)
        EXPECT_EQ(line.find("0x3;"), std::string::npos) << line;
}

// One row of the mode table: the JSON fragments for configure and the exact traces they must
// produce.
struct ModeCase
{
    const char* name;
    std::string settings;
    std::string global;
    // First words of the commands in sending order. Parameter messages are not listed, so a change
    // of baud rate shows up here as 0x01 alone.
    std::vector<std::uint16_t> codes;
    std::vector<int> events;
};

TEST(XblLoaderRun, StepsOfEveryModeWithAndWithoutUnlock)
{
    using E = LoaderEvent;
    const std::string challenge = accessJson("DefaultTargetAccess");
    const std::string direct = accessJson("DirectTargetAccess");
    const std::string mask = R"("sector_mask":[[false,true]])";
    // The image used by these cases takes four program requests in every mode, so rows state just
    // what surrounds them.
    const std::vector<std::uint16_t> program{0x23, 0x23, 0x23, 0x23};
    // Taking before by value lets the lambda extend its own copy and return it, giving before, the
    // four program codes, then after.
    auto codes = [&](std::vector<std::uint16_t> before, std::vector<std::uint16_t> after) {
        before.insert(before.end(), program.begin(), program.end());
        before.insert(before.end(), after.begin(), after.end());
        return before;
    };
    const std::vector<int> programmed{E::SomeMemoryProgrammed, E::SomeMemoryProgrammed, E::SomeMemoryProgrammed,
                                      E::SomeMemoryProgrammed, E::MemoryProgrammingCompleted};
    auto events = [&](std::vector<int> before, std::vector<int> after) {
        before.insert(before.end(), programmed.begin(), programmed.end());
        before.insert(before.end(), after.begin(), after.end());
        return before;
    };
    // With unlocking on, challenge access sends 0x02 ahead of the key message 0x03, while direct
    // access goes straight to 0x03. The probe 0x05 needs sbl-dcsm, unlocking, direct access and a
    // sector or OTP mask together; dropping one of these removes it. A sector mask leads to 0x21
    // in the xbl and mbl rows but not in the sbl and sbl-dcsm rows. The mbl rows send no 0x3E, and
    // "mbl unlock" reports the erase as completed although it has no mask and sends no 0x21.
    const std::vector<ModeCase> cases{
        {"xbl", R"("mode":"xbl")", "", codes({0x3E, 0x26}, {0x11, 0x11}),
         events({E::ConnectionEstablished}, {E::ImageVerified, E::ApplicationLaunched})},
        {"xbl direct key never probes", R"("mode":"xbl","do_unlock":true)", direct + "," + mask,
         codes({0x3E, 0x03, 0x04, 0x20, 0x21, 0x26}, {0x11, 0x11}),
         events({E::ConnectionEstablished, E::AccessAuthorized, E::TargetIdentified, E::FlashApiIdentified,
                 E::SomeFlashErased, E::FlashEraseCompleted},
                {E::ImageVerified, E::ApplicationLaunched})},
        {"sbl", R"("mode":"sbl")", "", codes({0x3E, 0x26}, {0x10}),
         events({E::ConnectionEstablished}, {E::ApplicationLaunched})},
        {"sbl unlock", R"("mode":"sbl","do_unlock":true)", challenge + "," + mask,
         codes({0x3E, 0x02, 0x03, 0x04, 0x26}, {0x10}),
         events({E::ConnectionEstablished, E::AccessAuthorized, E::TargetIdentified}, {E::ApplicationLaunched})},
        {"sbl-dcsm", R"("mode":"sbl-dcsm")", mask, codes({0x3E, 0x26}, {0x10}),
         events({E::ConnectionEstablished}, {E::ApplicationLaunched})},
        {"sbl-dcsm direct key probes with a mask", R"("mode":"sbl-dcsm","do_unlock":true)", direct + "," + mask,
         codes({0x3E, 0x05, 0x03, 0x04, 0x26}, {0x10}),
         events({E::ConnectionEstablished, E::SecurityProbed, E::AccessAuthorized, E::TargetIdentified},
                {E::ApplicationLaunched})},
        {"sbl-dcsm direct key probes with an OTP mask", R"("mode":"sbl-dcsm","do_unlock":true)",
         direct + R"(,"image_otp_sector_mask":[[true]])", codes({0x3E, 0x05, 0x03, 0x04, 0x26}, {0x10}),
         events({E::ConnectionEstablished, E::SecurityProbed, E::AccessAuthorized, E::TargetIdentified},
                {E::ApplicationLaunched})},
        {"sbl-dcsm direct key without masks", R"("mode":"sbl-dcsm","do_unlock":true)", direct,
         codes({0x3E, 0x03, 0x04, 0x26}, {0x10}),
         events({E::ConnectionEstablished, E::AccessAuthorized, E::TargetIdentified}, {E::ApplicationLaunched})},
        {"sbl-dcsm challenge never probes", R"("mode":"sbl-dcsm","do_unlock":true)", challenge + "," + mask,
         codes({0x3E, 0x02, 0x03, 0x04, 0x26}, {0x10}),
         events({E::ConnectionEstablished, E::AccessAuthorized, E::TargetIdentified}, {E::ApplicationLaunched})},
        {"mbl", R"("mode":"mbl")", mask, codes({0x20, 0x21, 0x26}, {0x11, 0x11}),
         events({E::FlashApiIdentified, E::SomeFlashErased, E::FlashEraseCompleted},
                {E::ImageVerified, E::ApplicationLaunched})},
        {"mbl unlock", R"("mode":"mbl","do_unlock":true)", challenge, codes({0x02, 0x03, 0x20, 0x26}, {0x11, 0x11}),
         events({E::AccessAuthorized, E::FlashApiIdentified, E::FlashEraseCompleted},
                {E::ImageVerified, E::ApplicationLaunched})},
        {"two baud rates", R"("mode":"xbl","baudrate":[115200,460800])", "", codes({0x3E, 0x01, 0x26}, {0x11, 0x11}),
         events({E::ConnectionEstablished}, {E::ImageVerified, E::ApplicationLaunched})},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        KernelPeer peer;
        // A row without its own rates gets a single one. That keeps 0x01 out of its trace and
        // makes the second parameter message the same for the whole table.
        const std::string settings =
            c.settings.find("baudrate") == std::string::npos ? c.settings + R"(,"baudrate":[115200])" : c.settings;
        configure(*peer.loader, settings, c.global);
        peer.start();
        peer.run();
        EXPECT_EQ(peer.commandCodes(), c.codes);
        EXPECT_EQ(peer.eventTypes(), c.events);
        // Guards the back() call below, which is undefined on an empty vector.
        ASSERT_FALSE(peer.reports.empty());
        EXPECT_EQ(peer.reports.back().state, Loader::Completed);
        EXPECT_EQ(peer.finalReports(), 1);
        // The two parameter messages come first, whatever the mode.
        ASSERT_GE(peer.sent.size(), 2u);
        EXPECT_EQ(peer.sent[0].text(), kThreshold);
        EXPECT_EQ(peer.sent[1].text(), R"({"param":"baudrate", "value":115200})");
    }
}

// The peer may grant a rate other than the requested one, and the adapter has to follow the
// answer. The 230400 round would fail if the loader reused its own request.
TEST(XblLoaderRun, BaudChangeSwitchesTheAdapterToTheRateTheTargetNames)
{
    for (const std::uint32_t granted : {460800u, 230400u})
    {
        SCOPED_TRACE(granted);
        KernelPeer peer;
        // Answers just the 0x01 command; the parameter check comes first so that JSON text is not
        // read as command words. For other units nullopt leaves the answer to the peer.
        peer.script = [granted](const Sent& unit, std::size_t) -> std::optional<Answer> {
            if (!unit.isParameter() && unit.words()[0] == 0x01)
                return KernelPeer::reply({0x41, std::uint16_t(granted >> 16), std::uint16_t(granted)});
            return std::nullopt;
        };
        configure(*peer.loader, R"("baudrate":[115200,460800])");
        peer.start();
        peer.run();
        ASSERT_GE(peer.sent.size(), 5u);
        // The request is the same in both rounds: 460800 is 0x00070800, sent as 0x0007 and 0x0800.
        // The adapter's new rate must come directly after it, before the next command.
        EXPECT_EQ(peer.sent[3].words(), (Words{0x01, 0x0007, 0x0800}));
        EXPECT_EQ(peer.sent[4].text(), R"({"param":"baudrate", "value":)" + std::to_string(granted) + "}");
        EXPECT_EQ(peer.reports.back().state, Loader::Completed);
    }
}

TEST(XblLoaderRun, SecurityProbeReportsTheZoneTexts)
{
    const struct
    {
        // Bit 2 replaces the zone text, so 0x0005 reads "unconfigured sectors" although bit 0 is
        // set. 0x001B sets bits 0, 1, 3 and 4, naming both zones twice. 0x0008 has no sector bit
        // and gives the lock text alone.
        std::uint16_t flags;
        std::vector<std::string> texts;
    } cases[] = {
        {0x0005, {"unconfigured sectors", "PWDLOCKS not set"}},
        {0x001B, {"sectors in Z1 & Z2", "Z1 & Z2 PWDLOCK"}},
        {0x0008, {"Z1 PWDLOCK"}},
    };
    for (const auto& c : cases)
    {
        KernelPeer peer;
        peer.probeFlags = c.flags;
        configure(*peer.loader, R"("mode":"sbl-dcsm","do_unlock":true,"baudrate":[9600])",
                  accessJson("DirectTargetAccess") +
                      R"(,"sector_mask":[[true,false,true]],"image_erasable_sector_mask":[[false,false,false,true]],)"
                      R"("image_otp_sector_mask":[[false,true]])");
        peer.start();
        peer.run();
        ASSERT_GE(peer.commands().size(), 3u);
        // The OTP mask has bit 1 set and travels first, as 0x0002. The other two masks are
        // combined: sectors 0 and 2 give 0x5, erasable sector 3 gives 0x8, together 0x000D,
        // followed by a zero high word.
        EXPECT_EQ(peer.commands()[1], (Words{0x05, 0x0002, 0x000D, 0x0000}));
        ASSERT_GE(peer.reports.size(), 2u);
        EXPECT_EQ(peer.reports[1], expected(1, 0, LoaderEvent::makeSecurityProbed(c.texts)));
        // The direct key follows whatever the flags say.
        Bytes key{0x00, 0x03};
        key.insert(key.end(), kKey.begin(), kKey.end());
        EXPECT_EQ(peer.sent[4].data, key);
    }
}

TEST(XblLoaderRun, AddressesStartAddressAndHighSectors)
{
    // Builds a mask of 64 sectors with just 40 and 63 set, to reach the third and fourth mask
    // words of the erase request.
    std::string mask = R"("sector_mask":[[)";
    for (int i = 0; i < 64; ++i)
        mask += std::string(i ? "," : "") + (i == 40 || i == 63 ? "true" : "false");
    mask += "]]";
    KernelPeer peer;
    configure(*peer.loader, R"("mode":"mbl","loadnode":4,"imgstart":65537,"baudrate":[115200])", mask);
    peer.start();
    peer.run();
    ASSERT_EQ(peer.reports.back().state, Loader::Completed);
    // Commands go to loadnode plus one, here 5, while parameter messages keep target 15.
    for (const auto& unit : peer.sent)
        EXPECT_EQ(unit.ta, unit.isParameter() ? 15u : 5u);
    const auto commands = peer.commands();
    ASSERT_GE(commands.size(), 4u);
    // Sector 40 is bit 8 of the third word (40 = 2 * 16 + 8) and sector 63 is bit 15 of the
    // fourth.
    EXPECT_EQ(commands[1], (Words{0x21, 0x0000, 0x0000, 0x0100}));
    EXPECT_EQ(commands[2], (Words{0x21, 0x0000, 0x0000, 0x0000, 0x8000}));
    // The start address 65537 is 0x00010001, hence the two words of 1. It is attached to the 0x11
    // request with 2 and not to the closing one with 1.
    EXPECT_EQ(commands[commands.size() - 2], (Words{0x11, 2, 1, 1}));
    EXPECT_EQ(commands.back(), (Words{0x11, 1}));
    // Sectors the chip does not name are shown as "?".
    EXPECT_EQ(peer.reports[1], expected(1, 0, LoaderEvent::makeSomeFlashErased({"?"})));
}

TEST(XblLoaderRun, ChipIdReplies)
{
    // Replies come in a short form of three words, with the id and the revision after the code,
    // and a long form of seven. In the long form the id is joined from the fourth and fifth words,
    // 0x1234 and 0x5678, and the revision 12 comes from the end. Zeros throughout identify nothing
    // and give an empty event.
    const struct
    {
        Words reply;
        Report report;
    } cases[] = {
        {{0x44, 0xABC, 7}, expected(1, 0, LoaderEvent::makeTargetIdentified("0xABC", "7"))},
        {{0x44, 0, 0}, expected(1, 0, LoaderEvent::makeNoEvent())},
        {{0x44, 0xFFFF, 0, 0x1234, 0x5678, 0, 12}, expected(1, 0, LoaderEvent::makeTargetIdentified("0x12345678", "12"))},
        {{0x44, 0, 0, 0, 0, 0, 0}, expected(1, 0, LoaderEvent::makeNoEvent())},
        // A warning, not an error: the engine would end the run on an error while the loader flashes on.
        {{0x44, 0, 1, 0x1234, 0x5678, 0, 12}, expected(1, 0, LoaderEvent::makeInfo("Unsupported chip revision."))},
    };
    for (const auto& c : cases)
    {
        KernelPeer peer;
        peer.chipId = c.reply;
        configure(*peer.loader, R"("mode":"sbl","do_unlock":true,"baudrate":[9600])", accessJson("DirectTargetAccess"));
        peer.start();
        peer.run();
        ASSERT_GE(peer.reports.size(), 3u);
        // Index 2 follows the connection and access reports. Even a reply that identifies nothing
        // produces a report here, and the job still runs to completion.
        EXPECT_EQ(peer.reports[2], c.report);
        EXPECT_EQ(peer.reports.back().state, Loader::Completed);
        EXPECT_EQ(peer.finalReports(), 1);
    }
}

} // namespace
