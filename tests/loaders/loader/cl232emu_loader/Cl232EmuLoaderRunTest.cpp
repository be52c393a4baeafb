// Whole runs of the CL232 loader through a debug probe against a kernel the test plays: the wire, the
// steps of each mode, erasing, and programming inside the commands or through the program buffer.
#include "Cl232EmuKernel.h"
#include "comm/ra_packet/CrcOracle.h"
#include "image/Crc16.h"

#include <random>
#include <sstream>

using namespace cl232emu_test;
using E = LoaderEvent::Type;

namespace cl232emu_run_cases
{

// Used by the runs whose mode has a security step; without a module they would stop there.
const std::string kUnlock = accessJson("DirectTargetAccess");

class Cl232EmuRun : public Cl232EmuKernel
{
};

// The mailbox and the switch to active go out as parameter messages before the first data command,
// so the ping is the third unit sent.
TEST_F(Cl232EmuRun, WireUnitsAndParameterTextsAreExact)
{
    configureEmu(R"("mode":"bl")", kUnlock, 16);
    ASSERT_TRUE(run());
    EXPECT_EQ(last().state, Loader::Completed);
    EXPECT_EQ(parameterMessages(), (std::vector<std::string>{kBufferMessage, kActive}));
    const auto& sent = packets->requests();
    ASSERT_GE(sent.size(), 3u);
    for (std::size_t i = 0; i < sent.size(); ++i)
    {
        // The first two units are the parameter messages, addressed to 15; the data commands after
        // them go to 1. Both kinds have source 0.
        const bool parameter = i < 2;
        EXPECT_EQ(sent[i]->mType, parameter ? PacketDataUnit::ChangeParameterRequest : PacketDataUnit::Request) << i;
        EXPECT_EQ(sent[i]->mTA, parameter ? 15 : 1) << i;
        EXPECT_EQ(sent[i]->mSA, 0) << i;
    }
    // Codes travel as a word: 0x00 0xD0.
    EXPECT_EQ(sent[2]->mData, (Bytes{0x00, 0xD0}));
}

// With no mode given, the loader behaves as "sbl": identify, unlock, program. "mbl" skips
// identifying and unlocking but reads the flash API and erases, and "bl" does both. Ping and
// buffer info together give one ConnectionEstablished.
TEST_F(Cl232EmuRun, ModesSendTheirChains)
{
    const struct
    {
        std::string settings;
        std::vector<std::uint16_t> codes;
        std::vector<int> events;
    } cases[] = {
        {"",
         {0xD0, 0xDA, 0xD6, 0xD4, 0xD2},
         {E::ConnectionEstablished, E::TargetIdentified, E::AccessAuthorized, E::SomeMemoryProgrammed,
          E::MemoryProgrammingCompleted, E::ApplicationLaunched}},
        {R"("mode":"sbl")",
         {0xD0, 0xDA, 0xD6, 0xD4, 0xD2},
         {E::ConnectionEstablished, E::TargetIdentified, E::AccessAuthorized, E::SomeMemoryProgrammed,
          E::MemoryProgrammingCompleted, E::ApplicationLaunched}},
        {R"("mode":"mbl")",
         {0xD0, 0xDA, 0xD7, 0xD1, 0xD1, 0xD2},
         {E::ConnectionEstablished, E::FlashApiIdentified, E::SomeFlashErased, E::SomeFlashErased,
          E::FlashEraseCompleted, E::SomeMemoryProgrammed, E::MemoryProgrammingCompleted, E::ApplicationLaunched}},
        {R"("mode":"bl")",
         {0xD0, 0xDA, 0xD6, 0xD4, 0xD7, 0xD1, 0xD1, 0xD2},
         {E::ConnectionEstablished, E::TargetIdentified, E::AccessAuthorized, E::FlashApiIdentified, E::SomeFlashErased,
          E::SomeFlashErased, E::FlashEraseCompleted, E::SomeMemoryProgrammed, E::MemoryProgrammingCompleted,
          E::ApplicationLaunched}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.settings);
        renew();
        // "sbl" never erases, even with sectors in the mask.
        configureEmu(c.settings, kUnlock + R"(,"sector_mask":[[true,false,true]])", 16);
        ASSERT_TRUE(run());
        EXPECT_EQ(codes(), c.codes);
        EXPECT_EQ(events(), c.events);
        EXPECT_EQ(last().state, Loader::Completed);
        EXPECT_EQ(finalReports(), 1);
        // Blocks sent inside the commands need no switching of the link, so there are no parameter
        // messages beyond the first two in any of the modes.
        EXPECT_EQ(parameterMessages(), (std::vector<std::string>{kBufferMessage, kActive}));
    }
}

// The mask is not sent whole: each sector gets a request with only its own bit, in rising order.
// Sector 0 asks with 0x0001, sector 2 with 0x0004 and sector 7 with 0x0080.
TEST_F(Cl232EmuRun, BlErasesTheMaskSectorBySectorWithTheirTags)
{
    // Sector 7 has no tag in the chip: "?".
    configureEmu(R"("mode":"bl")", kUnlock + R"(,"sector_mask":[[true,false,true,false,false,false,false,true]])", 16);
    // Only the chip ID and the flash API are answered specially, to fix the texts in their events.
    // 0x00AB becomes "0xAB" without leading zeros, and 0x021F splits into its high and low byte as
    // "2.1F".
    script = [](const Packet& unit, std::size_t) -> std::optional<Answer>
    {
        const Words words = bytesWords(unit->mData);
        if (unit->mType != PacketDataUnit::Request || words.empty())
            return std::nullopt;
        if (words[0] == 0xD6)
            return Answer::words({0xD6, 0x00AB, 3});
        if (words[0] == 0xD7)
            return Answer::words({0xD7, 0x021F});
        return std::nullopt;
    };
    ASSERT_TRUE(run());
    const auto sent = commands();
    ASSERT_EQ(codes(), (std::vector<std::uint16_t>{0xD0, 0xDA, 0xD6, 0xD4, 0xD7, 0xD1, 0xD1, 0xD1, 0xD2}));
    EXPECT_EQ(sent[5], (Words{0x00D1, 0x0001}));
    EXPECT_EQ(sent[6], (Words{0x00D1, 0x0004}));
    EXPECT_EQ(sent[7], (Words{0x00D1, 0x0080}));
    // Connection, target, access, flash API, three erased sectors, erase completed, one block,
    // programming completed and launch: eleven, which the fixed positions below rely on.
    ASSERT_EQ(reports.size(), 11u);
    EXPECT_EQ(reports[1].data, LoaderEvent::makeTargetIdentified("0xAB", "3")->data);
    EXPECT_EQ(reports[3].data, LoaderEvent::makeFlashApiIdentified("2.1F")->data);
    EXPECT_EQ(reports[4].data, LoaderEvent::makeSomeFlashErased({"S0"})->data);
    EXPECT_EQ(reports[5].data, LoaderEvent::makeSomeFlashErased({"S2"})->data);
    EXPECT_EQ(reports[6].data, LoaderEvent::makeSomeFlashErased({"?"})->data);
    EXPECT_EQ(reports[7].type, E::FlashEraseCompleted);
}

// Neither setup names a sector mask. The erase step still reports its completion, so whoever
// follows the events sees the same end of the step with or without sectors.
TEST_F(Cl232EmuRun, EmptyMaskCompletesTheEraseRightAfterTheFlashApi)
{
    for (const char* mode : {R"("mode":"mbl")", R"("mode":"bl")"})
    {
        SCOPED_TRACE(mode);
        renew();
        configureEmu(mode, kUnlock, 16);
        ASSERT_TRUE(run());
        EXPECT_EQ(count(0xD1), 0u);
        const auto seen = events();
        const auto api = std::find(seen.begin(), seen.end(), E::FlashApiIdentified);
        // Both checks come before the iterator is read, because the event after the flash API
        // exists only if the run went on.
        ASSERT_NE(api, seen.end());
        ASSERT_NE(api + 1, seen.end());
        EXPECT_EQ(*(api + 1), E::FlashEraseCompleted);
    }
}

// A block's start address alone decides its form. The one at 0xFFFF still fits 16 bits and goes as
// 0xD2, although its 16 words reach up to 0x1000E.
TEST_F(Cl232EmuRun, InlineBlocksChooseTheirFormByAddressAndReportProgress)
{
    // 64 words from 0xFFDF: blocks at 0xFFDF, 0xFFEF and 0xFFFF (0xD2), 0x1000F (0xD5).
    configureEmu(R"("mode":"mbl")", "", 64, 0xFFDF);
    ASSERT_TRUE(run());
    ASSERT_EQ(codes(), (std::vector<std::uint16_t>{0xD0, 0xDA, 0xD7, 0xD2, 0xD2, 0xD2, 0xD5}));
    const auto sent = commands();
    EXPECT_EQ(sent[5][1], 0xFFFF);
    EXPECT_EQ(sent[5].size(), 2u + 16u);
    // 0xD5 has the address as high and low word, then the data. Word i of the test image is 0x1000
    // + 0x0101 * i, so the fourth block starts with word 48: 0x1000 + 0x3030 = 0x4030.
    EXPECT_EQ((Words(sent[6].begin(), sent[6].begin() + 4)), (Words{0x00D5, 0x0001, 0x000F, 0x1000 + 0x0101 * 48}));
    EXPECT_EQ(sent[6].size(), 3u + 16u);
    std::vector<double> progress;
    for (const Report& report : reports)
    {
        // Progress moves only with programmed blocks, a quarter for each of the four. The other
        // events of the running loader stay at 0.0, apart from the completion of programming,
        // which is left out here.
        if (report.type == E::SomeMemoryProgrammed)
            progress.push_back(report.progress);
        else if (report.state == Loader::Running && report.type != E::MemoryProgrammingCompleted)
        {
            EXPECT_EQ(report.progress, 0.0);
        }
    }
    EXPECT_EQ(progress, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
    EXPECT_TRUE(probe->writes.empty());
}

// The size the kernel reports for its program buffer replaces the 16 words of the inline form, and
// the data goes through the probe. The command itself carries only address, length and CRC.
TEST_F(Cl232EmuRun, ProgramBufferTakesBlocksOfItsSizeThroughTheProbe)
{
    // 1024 words at 0x8000 against a 256-word buffer at 0x3F8000: four blocks of 512 bytes.
    configureEmu(R"("mode":"mbl")", "", 1024, 0x8000);
    programBuffer(0x3F8000, 256);
    ASSERT_TRUE(run());
    EXPECT_EQ(last().state, Loader::Completed);
    ASSERT_EQ(codes(), (std::vector<std::uint16_t>{0xD0, 0xDA, 0xD7, 0xDB, 0xDB, 0xDB, 0xDB}));
    // Every block: passive, the probe's write, active, then 0xDB.
    std::vector<std::string> expected{kBufferMessage, kActive};
    for (int i = 0; i < 4; ++i)
    {
        expected.push_back(kPassive);
        expected.push_back(kActive);
    }
    EXPECT_EQ(parameterMessages(), expected);
    const auto& sent = packets->requests();
    std::size_t block = 0;
    // Goes through the raw units, parameter messages and commands together, because the separate
    // lists would not show how the two kinds follow one another.
    for (std::size_t i = 0; i < sent.size(); ++i)
    {
        if (text(sent[i]->mData) != kPassive)
            continue;
        ASSERT_LT(i + 2, sent.size());
        EXPECT_EQ(text(sent[i + 1]->mData), kActive);
        EXPECT_EQ(bytesWords(sent[i + 2]->mData).at(0), 0xDB);
        ++block;
    }
    EXPECT_EQ(block, 4u);
    ASSERT_EQ(probe->writes.size(), 4u);
    const auto dbs = commands();
    for (std::size_t i = 0; i < 4; ++i)
    {
        SCOPED_TRACE(i);
        const auto& write = probe->writes[i];
        // Always at the buffer's start, whatever the block's address.
        EXPECT_EQ(write.address, 0x3F8000u);
        ASSERT_EQ(write.words.size(), 256u);
        // The image pattern wraps at 16 bits. Block 1 starts with word 256: 0x1000 + 0x10100 =
        // 0x11100, kept as 0x1100. Blocks 2 and 3 start with 0x1200 and 0x1300, so a block written
        // twice or out of order would show.
        EXPECT_EQ(write.words[0], static_cast<std::uint16_t>(0x1000 + 0x0101 * 256 * i));
        const std::uint32_t address = 0x8000 + 256 * static_cast<std::uint32_t>(i);
        // Ping, buffer info and flash API come first, so the 0xDB commands begin at index 3. Block
        // 3, for example, has the address 0x8000 + 768 = 0x8300.
        const Words& db = dbs[3 + i];
        ASSERT_EQ(db.size(), 5u);
        EXPECT_EQ(db[1], address >> 16);
        EXPECT_EQ(db[2], address & 0xFFFF);
        // The length in the command counts words, whereas the event below gives the same block as
        // 512 bytes.
        EXPECT_EQ(db[3], 256);
    }
    std::vector<double> progress;
    for (const Report& report : reports)
    {
        if (report.type == E::SomeMemoryProgrammed)
            progress.push_back(report.progress);
    }
    EXPECT_EQ(progress, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
    const auto first = std::find_if(reports.begin(), reports.end(),
                                    [](const Report& report) { return report.type == E::SomeMemoryProgrammed; });
    ASSERT_NE(first, reports.end());
    EXPECT_EQ(first->data, LoaderEvent::makeSomeMemoryProgrammed(0x8000, 512)->data);
}

// First ties the CRC routine to a known check value, then compares what the loader puts on the
// wire with an independent implementation, so a mistake shared by the loader and Crc16 would not
// pass unseen.
TEST_F(Cl232EmuRun, BlockCrcIsCcittFalseAsPythonComputesIt)
{
    // The check value of the CRC the blocks are summed with.
    unsigned short check = 0;
    Crc16::init(check);
    for (const char digit : std::string("123456789"))
        Crc16::update(static_cast<unsigned char>(digit), check);
    EXPECT_EQ(check, 0x29B1);
    // Random blocks then, whose CRCs python's crc_hqx computes from 0xFFFF.
    std::mt19937 random(82);
    std::vector<std::vector<unsigned char>> blocks;
    for (int i = 0; i < 6; ++i)
    {
        // Even lengths from 2 to 120 bytes, since the loader refuses an odd number of bytes.
        std::vector<unsigned char> bytes(2 * (1 + random() % 60));
        for (auto& byte : bytes)
            byte = static_cast<unsigned char>(random());
        blocks.push_back(bytes);
    }
    std::string oracle = "import binascii, sys\nfor line in sys.stdin:\n"
                         "    print(binascii.crc_hqx(bytes.fromhex(line.strip()), 0xFFFF))\n";
    // One line of hex digits per block. The script prints one decimal CRC per line in the same
    // order, so the loop below can read them one after another.
    std::string input;
    for (const auto& bytes : blocks)
    {
        for (const unsigned char byte : bytes)
        {
            static const char* hex = "0123456789abcdef";
            input += hex[byte >> 4];
            input += hex[byte & 15];
        }
        input += "\n";
    }
    std::istringstream expected(crcoracle::runPython(oracle, input));
    for (std::size_t i = 0; i < blocks.size(); ++i)
    {
        SCOPED_TRACE(i);
        renew();
        configureEmu(R"("mode":"mbl")");
        auto image = boost::make_shared<ProgData>(false, 1);
        ASSERT_TRUE(image->addSegment(0x20000, blocks[i]));
        ASSERT_TRUE(loader->setProgData(image));
        // 64 words hold the longest block of 60 words. Each image therefore goes out in one 0xDB,
        // whose CRC covers exactly the bytes given to python.
        programBuffer(0x3F8000, 64);
        ASSERT_TRUE(run());
        ASSERT_EQ(codes().back(), 0xDB);
        unsigned crc = 0;
        ASSERT_TRUE(expected >> crc);
        // The last command has the CRC in its fifth word and the length in words in its fourth,
        // half the number of bytes.
        EXPECT_EQ(commands().back()[4], crc);
        EXPECT_EQ(commands().back()[3], blocks[i].size() / 2);
    }
}

// With nothing to program, neither 0xD2 nor 0xDB is sent, even though a program buffer is offered,
// and no block is reported. The run still passes through its closing events and completes.
TEST_F(Cl232EmuRun, EmptyImageEndsAtOnceAfterTheErase)
{
    configureEmu(R"("mode":"mbl")");
    ASSERT_TRUE(loader->setProgData(boost::make_shared<ProgData>(false, 2)));
    programBuffer(0x3F8000, 256);
    ASSERT_TRUE(run());
    EXPECT_EQ(codes(), (std::vector<std::uint16_t>{0xD0, 0xDA, 0xD7}));
    EXPECT_EQ(events(), (std::vector<int>{E::ConnectionEstablished, E::FlashApiIdentified, E::FlashEraseCompleted,
                                          E::MemoryProgrammingCompleted, E::ApplicationLaunched}));
    EXPECT_EQ(last().state, Loader::Completed);
    // Zero words of zero must give 0.0. A plain division would give NaN, which compares unequal to
    // everything and would fail here.
    EXPECT_EQ(last().progress, 0.0);
}

// The module's key follows the code word 0x00D4 byte for byte, with no length in front of it.
TEST_F(Cl232EmuRun, UnlockSendsTheModulesKey)
{
    configureEmu(R"("mode":"sbl")", kUnlock, 16);
    ASSERT_TRUE(run());
    Bytes expected{0x00, 0xD4};
    expected.insert(expected.end(), kKey.begin(), kKey.end());
    // The security command is the fourth data request, after ping, buffer info and chip ID. This
    // check stops the test before a different request is compared with the key.
    ASSERT_EQ(codes().at(3), 0xD4);
    EXPECT_EQ(dataRequests()[3]->mData, expected);
}

TEST(Cl232EmuLoader, StartWithoutAdapterFailsOnce)
{
    expectStartWithoutAdapterFails<Cl232EmuLoader>();
}

} // namespace cl232emu_run_cases
