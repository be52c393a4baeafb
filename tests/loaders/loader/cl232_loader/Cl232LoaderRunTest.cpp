// Whole runs of the CL232 loader against a kernel the test plays: the steps of each mode, the rates,
// unlocking, erasing and programming.
#include "loaders/loader/cl232_loader/Cl232KernelFixture.h"

#include <gmock/gmock.h>

using namespace cl232_test;
using E = LoaderEvent::Type;

namespace {

// Compared as plain text, so the space after the comma is part of what is expected.
const std::string k9600 = R"({"param":"baudrate", "value":9600})";

class Cl232Run : public Cl232Kernel
{
};

// The reference run: the other modes leave out parts of this sequence. It checks the commands on
// the wire and the reports side by side, since both have to keep the same order.
TEST_F(Cl232Run, ModeBlRunsEveryStepAndReportsProgressPerBlock)
{
    configure(R"("mode":"bl","baudrate":[9600])",
              accessJson("DirectTargetAccess") + R"(,"sector_mask":[[true,false,true]])", 48);
    ASSERT_TRUE(run());

    EXPECT_EQ(parameterMessages(), (std::vector<std::string>{k9600}));
    EXPECT_EQ(codes(), (std::vector<std::uint16_t>{0xD0, 0xD6, 0xD4, 0xD7, 0xD1, 0xD1, 0xD2, 0xD2, 0xD2}));
    // One erase request goes out per chosen sector, with the sector as a single bit: entry 0 gives
    // 0x0001, entry 2 gives 0x0004, and the false entry 1 is left out.
    EXPECT_EQ(commands()[4], (Words{0x00D1, 0x0001}));
    EXPECT_EQ(commands()[5], (Words{0x00D1, 0x0004}));
    // Addresses count words, not bytes: a block holds 16 words, so the next one starts 0x10
    // further on.
    EXPECT_EQ(commands()[6][1], 0x8000);
    EXPECT_EQ(commands()[7][1], 0x8010);
    EXPECT_EQ(commands()[8][1], 0x8020);
    // Block data: the image's words, high byte first.
    EXPECT_EQ(commands()[6].size(), 2u + 16u);
    EXPECT_EQ(commands()[6][2], 0x1000);
    EXPECT_EQ(commands()[6][3], 0x1101);

    // FlashEraseCompleted comes once, after the last sector, and MemoryProgrammingCompleted once,
    // after the last block. The indexes used below rely on this order.
    EXPECT_EQ(events(), (std::vector<int>{E::ConnectionEstablished, E::TargetIdentified, E::AccessAuthorized,
                                          E::FlashApiIdentified, E::SomeFlashErased, E::SomeFlashErased,
                                          E::FlashEraseCompleted, E::SomeMemoryProgrammed, E::SomeMemoryProgrammed,
                                          E::SomeMemoryProgrammed, E::MemoryProgrammingCompleted,
                                          E::ApplicationLaunched}));
    EXPECT_EQ(reports[1].data, LoaderEvent::makeTargetIdentified("0x1234", "5")->data);
    EXPECT_EQ(reports[3].data, LoaderEvent::makeFlashApiIdentified("2.3")->data);
    EXPECT_EQ(reports[4].data, LoaderEvent::makeSomeFlashErased({"S0"})->data);
    EXPECT_EQ(reports[5].data, LoaderEvent::makeSomeFlashErased({"S2"})->data);
    // The address is in words but the length is in bytes: 16 words are reported as 32.
    EXPECT_EQ(reports[7].data, LoaderEvent::makeSomeMemoryProgrammed(0x8000, 32)->data);
    // Progress is the share of blocks done, so three blocks give 1/3, 2/3 and 1. The completion
    // report that follows keeps the 1.
    EXPECT_DOUBLE_EQ(reports[7].progress, 1.0 / 3);
    EXPECT_DOUBLE_EQ(reports[8].progress, 2.0 / 3);
    EXPECT_DOUBLE_EQ(reports[9].progress, 1.0);
    for (std::size_t i = 0; i + 1 < reports.size(); ++i)
        EXPECT_EQ(reports[i].state, Loader::Running) << i;
    EXPECT_EQ(reports[10].progress, 1.0);
    EXPECT_EQ(last().state, Loader::Completed);
    EXPECT_EQ(finalReports(), 1);
    // Every command goes to the default node from the host.
    for (const Packet& packet : dataRequests())
    {
        // No loadnode is configured here, and the target address is 1. With loadnode 4 it is 5, so
        // the address is the node number plus one.
        EXPECT_EQ(packet->mTA, 1);
        EXPECT_EQ(packet->mSA, 0);
    }
}

// The mask names two sectors, yet no 0xD1 request goes out: in "sbl" mode the erase step is left
// out whatever the mask says.
TEST_F(Cl232Run, ModeSblSkipsFlashApiAndErase)
{
    configure(R"("mode":"sbl","baudrate":[9600])",
              accessJson("DirectTargetAccess") + R"(,"sector_mask":[[true,true]])", 16);
    ASSERT_TRUE(run());
    EXPECT_EQ(codes(), (std::vector<std::uint16_t>{0xD0, 0xD6, 0xD4, 0xD2}));
    EXPECT_EQ(events(), (std::vector<int>{E::ConnectionEstablished, E::TargetIdentified, E::AccessAuthorized,
                                          E::SomeMemoryProgrammed, E::MemoryProgrammingCompleted,
                                          E::ApplicationLaunched}));
    EXPECT_EQ(last().state, Loader::Completed);
}

TEST_F(Cl232Run, ModeMblGoesFromTheRateStraightToTheFlashApi)
{
    // No target access module is given, and none is missed, because this mode sends no security
    // access request.
    configure(R"("mode":"mbl","baudrate":[9600])", R"("sector_mask":[[false,true]])", 16);
    ASSERT_TRUE(run());
    EXPECT_EQ(parameterMessages(), (std::vector<std::string>{k9600}));
    EXPECT_EQ(codes(), (std::vector<std::uint16_t>{0xD7, 0xD1, 0xD2}));
    EXPECT_EQ(commands()[1], (Words{0x00D1, 0x0002}));
    EXPECT_EQ(last().state, Loader::Completed);
    // The rate message goes first, to the packet adapter.
    ASSERT_FALSE(packets->requests().empty());
    EXPECT_EQ(packets->requests()[0]->mType, PacketDataUnit::ChangeParameterRequest);
    // The rate message is addressed to 15, apart from the node address that the commands use.
    EXPECT_EQ(packets->requests()[0]->mTA, 15);
    EXPECT_EQ(packets->requests()[0]->mSA, 0);
}

// Two rates make the loader ask for the second one by 0xD9. The rate it then sets is taken from
// the reply, not from its own list.
TEST_F(Cl232Run, SecondRateIsAskedAfterThePingAndTheRepliedRateIsSet)
{
    configure(R"("mode":"sbl","baudrate":[9600, 115200])", accessJson("DirectTargetAccess"), 16);
    // The kernel settles on another rate than the one asked for.
    script = [](const Packet& unit, std::size_t) -> std::optional<Answer> {
        const Words words = bytesWords(unit->mData);
        // The two words after the code are the rate, high word first: the reply 0x0000, 0xE100 is
        // 57600, while the request 0x0001, 0xC200 is 115200.
        if (unit->mType == PacketDataUnit::Request && !words.empty() && words[0] == 0xD9)
            return Answer::words({0xD9, 0x0000, 0xE100});
        return std::nullopt;
    };
    ASSERT_TRUE(run());
    EXPECT_EQ(codes(), (std::vector<std::uint16_t>{0xD0, 0xD9, 0xD6, 0xD4, 0xD2}));
    EXPECT_EQ(commands()[1], (Words{0x00D9, 0x0001, 0xC200}));
    EXPECT_EQ(parameterMessages(), (std::vector<std::string>{k9600, R"({"param":"baudrate", "value":57600})"}));
    // Order on the wire: rate, ping, baud change, new rate, chip ID.
    const auto& sent = packets->requests();
    ASSERT_GE(sent.size(), 5u);
    // Index 3 follows the first rate, the ping and the 0xD9 request. The new rate has to be in
    // place before the chip ID is asked, or that exchange would still run at the old one.
    EXPECT_EQ(sent[3]->mType, PacketDataUnit::ChangeParameterRequest);
    EXPECT_EQ(last().state, Loader::Completed);
}

TEST_F(Cl232Run, LoadnodeAddressesEveryCommand)
{
    configure(R"("mode":"bl","loadnode":4,"baudrate":[9600])", accessJson("DirectTargetAccess"), 16);
    ASSERT_TRUE(run());
    // An empty list would let the loop below pass without checking a single packet.
    ASSERT_FALSE(dataRequests().empty());
    for (const Packet& packet : dataRequests())
        EXPECT_EQ(packet->mTA, 5);
}

// The short form has one word for the address and cannot hold 0x10000, so 0xD5 is used with a high
// and a low word. The 32 words make two blocks, at 0x10000 and 0x10010.
TEST_F(Cl232Run, BlocksAboveSixteenBitsUseTheLongForm)
{
    configure(R"("mode":"mbl","baudrate":[9600])", "", 32, 0x10000);
    ASSERT_TRUE(run());
    ASSERT_EQ(codes(), (std::vector<std::uint16_t>{0xD7, 0xD5, 0xD5}));
    const std::vector<Words> sent = commands();
    // Code, high address word, low address word, then the first data word. The header is three
    // words long here instead of two, and the data still has 16.
    EXPECT_EQ((Words(sent[1].begin(), sent[1].begin() + 4)), (Words{0x00D5, 0x0001, 0x0000, 0x1000}));
    EXPECT_EQ(sent[1].size(), 3u + 16u);
    EXPECT_EQ((Words(sent[2].begin(), sent[2].begin() + 3)), (Words{0x00D5, 0x0001, 0x0010}));
    EXPECT_EQ(last().state, Loader::Completed);
}

// With no mask and no data there is nothing to erase or program, yet both completion events are
// still reported and the run completes.
TEST_F(Cl232Run, EmptyImageEndsAfterErase)
{
    ASSERT_TRUE(loader->setParameter("settings", R"({"settings":{"mode":"mbl","baudrate":[9600]}})"));
    ASSERT_TRUE(loader->setProgData(boost::make_shared<ProgData>(false, 2)));
    ASSERT_TRUE(run());
    EXPECT_EQ(codes(), (std::vector<std::uint16_t>{0xD7}));
    EXPECT_EQ(events(), (std::vector<int>{E::FlashApiIdentified, E::FlashEraseCompleted,
                                          E::MemoryProgrammingCompleted, E::ApplicationLaunched}));
    EXPECT_EQ(last().state, Loader::Completed);
    // Progress moves with the blocks, and there were none, so even the completed run ends at 0.
    EXPECT_EQ(last().progress, 0.0);
}

// The key must reach the kernel unchanged but stay out of what the loader writes to its log.
TEST_F(Cl232Run, DirectModuleSendsItsKeyAndTheLogNeverShowsIt)
{
    std::vector<std::string> lines;
    loader->setLogHandler([&](std::string line) { lines.push_back(std::move(line)); }, 9, 0, 0);
    configure(R"("mode":"sbl","baudrate":[9600])", accessJson("DirectTargetAccess"), 16);
    ASSERT_TRUE(run());
    ASSERT_EQ(codes()[2], 0xD4);
    // The command code as two bytes, high byte first, followed by the key exactly as it is stored.
    Bytes expected{0x00, 0xD4};
    expected.insert(expected.end(), kKey.begin(), kKey.end());
    EXPECT_EQ(dataRequests()[2]->mData, expected);

    // The loader's own lines (the packet layer's may show the wire as it is).
    int own = 0;
    for (const std::string& line : lines)
    {
        // `rfind` with position 0 matches just at the start of the line, so lines that mention the
        // prefix further on are skipped too.
        if (line.rfind("[CL232", 0) != 0)
            continue;
        ++own;
        // Pieces of the key in several spellings, hex with and without a space, in both cases, and
        // decimal, since the log could print bytes in any of these forms.
        for (const char* piece : {"1021", "10 21", "dced", "DCED", "DC ED", "dc ed", "16,33", "16, 33"})
            EXPECT_EQ(line.find(piece), std::string::npos) << line;
    }
    // Without this the test would also pass if the loader had logged nothing at all.
    EXPECT_GT(own, 0);
    // The handler holds a reference to `lines`, which ends with this test body, while the
    // fixture's loader lives on until TearDown. It has to be taken off first.
    loader->setLogHandler({}, 0, 0, 0);
}

TEST_F(Cl232Run, ChallengeModuleLeavesSixteenZeroBytes)
{
    configure(R"("mode":"sbl","baudrate":[9600])", accessJson("DefaultTargetAccess"), 16);
    ASSERT_TRUE(run());
    ASSERT_EQ(codes()[2], 0xD4);
    Bytes expected{0x00, 0xD4};
    // Two code bytes plus sixteen more make 18; `resize` fills the new ones with 0.
    expected.resize(18, 0);
    EXPECT_EQ(dataRequests()[2]->mData, expected);
    EXPECT_EQ(last().state, Loader::Completed);
}

// A second start needs no new configuration and must send the same commands again.
TEST_F(Cl232Run, ParametersAndImageSurviveARun)
{
    configure(R"("mode":"mbl","baudrate":[9600])", R"("sector_mask":[[true]])", 16);
    ASSERT_TRUE(run());
    const auto first = codes();
    // Just the reports are cleared. The list of sent commands keeps growing, so after the second
    // run the sequence is expected twice, while the single final report counted below belongs to
    // that run.
    reports.clear();
    ASSERT_TRUE(run());
    auto twice = first;
    twice.insert(twice.end(), first.begin(), first.end());
    EXPECT_EQ(codes(), twice);
    EXPECT_EQ(last().state, Loader::Completed);
    EXPECT_EQ(finalReports(), 1);
}

TEST(Cl232Loader, StartWithoutAdapterFailsOnce)
{
    expectStartWithoutAdapterFails<Cl232Loader>();
}

} // namespace
