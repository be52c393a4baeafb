// The session's memory, registers, image loading and chip model against tvx-gdb-server on the simulated
// target, a process of its own: a chip of 2-byte units ("Sim28_JTAG") and one of bytes ("Sim29_JTAG"), whose
// memory is read back with the monitor command "get sim-peek:<address>".
#include "GdbImageFiles.h"
#include "GdbServerStage.h"

#include "image/ProgData.h"
#include "torvex/targets/ChipDef.h"
#include "torvex/targets/TargetConfReader.h"
#include "tvx-gdb/GdbChipDefReader.h"
#include "tvx-gdb/GdbClient.h"

#include <gtest/gtest.h>

#include <boost/format.hpp>

#include <memory>

namespace gdb_client_served_test
{
namespace
{

using gdb_image_files::ImageDirectory;
using namespace gdb_server_program;

// The static local is built on the first call and shared by the tests of this process, so the
// stage is set up once.
const GdbServerStage& simulatorStage()
{
    static GdbServerStage stage(GdbServerStage::Parts{true, false});
    return stage;
}

// tvx-gdb-server on the simulator with the named configuration, and a session with it.
class ServedTarget
{
public:
    ServedTarget(const std::string& configuration, int lau)
        : mPort(freePort()),
          mServer(simulatorStage(), {"--ccs-base-path=/nonexistent", "--server-port=" + std::to_string(mPort),
                                     configuration, "sim"})
    {
        // The client connects only after the server has given its ready line. The client object is
        // created in either case, because the destructor and the tests' error messages use it
        // without a null check.
        ready = mServer.readyLine().has_value();
        client = std::make_unique<GdbClient>("127.0.0.1:" + std::to_string(mPort), true, lau);
        opened = ready && client->open();
    }

    // The session is closed while the server is still running, and only then is the server
    // interrupted and finished.
    ~ServedTarget()
    {
        client->close();
        mServer.interrupt();
        mServer.finish();
    }

    // The unit at `address` as the simulator holds it.
    unsigned int peek(unsigned int address)
    {
        std::string output;
        // A unit here has at most 16 bits, so 0x10000 can't equal an expected value, and a failed
        // command shows up as a mismatch in the comparison that called it.
        if (!client->remoteCommand((boost::format("get sim-peek:%x") % address).str(), output))
            return 0x10000;
        return static_cast<unsigned int>(std::stoul(output, nullptr, 16));
    }

    std::string errors() const { return mServer.errorText(); }

    bool ready = false;
    bool opened = false;
    std::unique_ptr<GdbClient> client;

private:
    // The port has to be declared before the server: members are initialized in this order, and
    // the server's arguments contain the port number.
    unsigned short mPort;
    ServerProcess mServer;
};

std::vector<std::uint8_t> patternBytes(std::size_t count)
{
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
    return bytes;
}

// Reading back through the client alone would not notice an error made the same way in both
// directions, so the memory is also checked through the simulator's own command.
TEST(GdbClientServed, MemoryLargerThanAPieceGoesAndComesBackWhole)
{
    const struct
    {
        const char* configuration;
        int lau;
        unsigned int address;
    } cases[] = {
        {"Sim28_JTAG", 2, 0x100},
        {"Sim29_JTAG", 1, 0x2000},
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.configuration);
        ServedTarget target(each.configuration, each.lau);
        ASSERT_TRUE(target.opened) << target.errors();
        // 2200 bytes: five write pieces of 488 and one of 248; five read pieces of 504 and one of 184.
        const auto bytes = patternBytes(2200);
        ASSERT_TRUE(target.client->writeMemory(each.address, bytes, false)) << target.client->lastError;
        std::vector<std::uint8_t> back;
        ASSERT_TRUE(target.client->readMemory(each.address, bytes.size(), back)) << target.client->lastError;
        EXPECT_EQ(back, bytes);
        EXPECT_FALSE(target.client->isOutOfStep());

        // The simulator holds what was written: the units in the target's byte order.
        const unsigned int units = 2200 / each.lau;
        // The first and last units are checked along with 251 and 252. With 2-byte units, a read
        // piece of 504 bytes ends after unit 251, so these two lie on either side of the cut.
        for (const unsigned int unit : {0u, 251u, 252u, units - 1})
        {
            const unsigned int expected =
                each.lau == 2 ? bytes[2 * unit] | (bytes[2 * unit + 1] << 8) : bytes[unit];
            EXPECT_EQ(target.peek(each.address + unit), expected) << unit;
        }

        // Values as the target orders them.
        ASSERT_TRUE(target.client->writeMemory(each.address, std::vector<std::uint32_t>{0x11223344}));
        // The bytes go out as 44 33 22 11. A 2-byte unit at the first address holds 0x3344 and a
        // 1-byte unit 0x44, while reading two 16-bit words gives the same pair on both chips.
        EXPECT_EQ(target.peek(each.address), each.lau == 2 ? 0x3344u : 0x44u);
        std::vector<std::uint16_t> words;
        ASSERT_TRUE(target.client->readMemory(each.address, 2, words));
        EXPECT_EQ(words, (std::vector<std::uint16_t>{0x3344, 0x1122}));
    }
}

// The image is written for the unit size of the chip, and its entry lies 4 units after the
// segment's start on both. The 100 bytes fill 50 units of two bytes or 100 of one, and each is
// compared through the simulator.
TEST(GdbClientServed, AnImageLoadedIntoRamReadsBackFromTheSimulator)
{
    const struct
    {
        const char* configuration;
        int lau;
        unsigned int address;
    } cases[] = {
        {"Sim28_JTAG", 2, 0x400},
        {"Sim29_JTAG", 1, 0x8000},
    };
    ImageDirectory files;
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.configuration);
        std::vector<std::uint8_t> bytes;
        const auto path = files.randomSegmentElf(each.configuration, each.address, each.lau == 2, bytes);
        ServedTarget target(each.configuration, each.lau);
        ASSERT_TRUE(target.opened) << target.errors();
        unsigned int entry = 0;
        ASSERT_TRUE(target.client->loadBinary(path, entry)) << target.client->lastError;
        EXPECT_EQ(entry, each.address + 4);
        const unsigned int units = 100 / each.lau;
        for (unsigned int unit = 0; unit < units; ++unit)
        {
            // The file holds each unit low byte first.
            const unsigned int expected =
                each.lau == 2 ? bytes[2 * unit] | (bytes[2 * unit + 1] << 8) : bytes[unit];
            ASSERT_EQ(target.peek(each.address + unit), expected) << unit;
        }
    }
}

// The chip and its erase blocks that a session reads from the server's description and memory map.
void chipOfServer(GdbClient& client, ChipDef& chip, GdbFlashBlocks* blocks = nullptr)
{
    // Follows the path of a real session: both texts come from the server, and the reader turns
    // them into a chip. The blocks are optional because a test that only compares address ranges
    // has no use for them.
    std::string description;
    std::string map;
    ASSERT_TRUE(client.readTargetDescription(description));
    ASSERT_TRUE(client.readObject("memory-map", "", map));
    GdbChipDefReader reader;
    ASSERT_TRUE(reader.load(description, map)) << reader.errorString;
    ASSERT_TRUE(reader.getChipDef(chip, TVX_BIN_DIR)) << reader.errorString;
    if (blocks)
        *blocks = reader.flashBlocks();
}

// The same chip is obtained twice, once from the server's memory map and once from the definitions
// in the stage's directory, and the flash ranges of both must agree.
TEST(GdbClientServed, TheServersMemoryMapGivesBackTheCataloguesFlash)
{
    ServedTarget target("Sim29_JTAG", 1);
    ASSERT_TRUE(target.opened) << target.errors();
    ChipDef served;
    chipOfServer(*target.client, served);
    EXPECT_EQ(served.getType(), "unknown");

    TargetConfReader catalogue({simulatorStage().directory() + "/targets"}, TVX_BIN_DIR);
    ASSERT_TRUE(catalogue.loadDefinitions()) << catalogue.getLastError();
    std::string json;
    ASSERT_TRUE(catalogue.getChipDef("Sim29", json)) << catalogue.getLastError();
    ChipDef original;
    ASSERT_TRUE(original.set("Sim29", json)) << original.getLastError();

    AddressRangeMap originalFilter;
    AddressRangeMap servedFilter;
    original.getFlashAddressFilter(originalFilter);
    served.getFlashAddressFilter(servedFilter);
    // Without this check, two empty filters would compare equal and the loop below would test
    // nothing.
    ASSERT_FALSE(originalFilter.empty());
    EXPECT_EQ(servedFilter, originalFilter);
    // Flash is erased in whole blocks, so a range has to be a multiple of the block size.
    for (const auto& [start, length] : originalFilter)
        EXPECT_EQ(length % static_cast<unsigned int>(original.getFlashBlockSize()), 0u) << start;
}

// The segment lies in flash at 0x10000, so the load starts with an erase, which this server
// doesn't carry out. The entry is set all the same, as the file was read before the first request.
TEST(GdbClientServed, AFlashLoadFailsAtTheFirstEraseOnAServerWithoutFlashRequests)
{
    ServedTarget target("Sim29_JTAG", 1);
    ASSERT_TRUE(target.opened) << target.errors();
    ChipDef chip;
    GdbFlashBlocks blocks;
    chipOfServer(*target.client, chip, &blocks);
    ImageDirectory files;
    std::vector<std::uint8_t> bytes;
    const auto path = files.randomSegmentElf("flash", 0x10000, false, bytes);
    unsigned int entry = 0;
    EXPECT_FALSE(target.client->loadBinary(path, chip, blocks, entry));
    EXPECT_EQ(target.client->lastError, "Unable to erase flash.");
    EXPECT_EQ(entry, 0x10004u);
    // Nothing was written.
    EXPECT_EQ(target.peek(0x10000), 0xFFu);
    // The refused request must not upset the pairing of requests and replies; the peek above
    // already relies on the session still working.
    EXPECT_FALSE(target.client->isOutOfStep());
}

TEST(GdbClientServed, RegistersByNameNumberAndWidth)
{
    ServedTarget target("Sim29_JTAG", 1);
    ASSERT_TRUE(target.opened) << target.errors();
    const auto& map = target.client->getRegisterMap();
    // Stops the test if the name is missing, since at() would throw.
    ASSERT_EQ(map.count("PC"), 1u);
    const unsigned int pc = map.at("PC");
    EXPECT_EQ(pc, 8u);
    EXPECT_EQ(target.client->getRegisterBits(pc), 32u);
    ASSERT_TRUE(target.client->writeRegister(pc, 0x12345678u));
    unsigned int value = 0;
    ASSERT_TRUE(target.client->readRegister(pc, value));
    EXPECT_EQ(value, 0x12345678u);
    // The register has 4 bytes and the variable 8, so the same value must come back with the upper
    // half cleared.
    unsigned long wide = 0;
    ASSERT_TRUE(target.client->readRegister(pc, wide));
    EXPECT_EQ(wide, 0x12345678ul);
}

} // namespace
} // namespace gdb_client_served_test
