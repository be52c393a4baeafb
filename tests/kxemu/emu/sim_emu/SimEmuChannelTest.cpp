// What a simulated target takes from its channel text: unit width, flash regions and the pc register.
#include "SimEmuTestSupport.h"
#include "torvex/targets/ChipDef.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <utility>
#include <vector>

using namespace sim_emu_test;

namespace
{

using Regions = std::vector<std::pair<uint32_t, uint32_t>>;

const std::string kOneByteChip = readFixture("core/chip-two-banks.json");
const std::string kWordChip = readFixture("kxemu/chip-c28x-flash.json");
// Both ends of a region are inclusive, in target units. Regions may touch: 4095 ends the first and
// 4096 starts the second.
const Regions kOneByteChipFlash = {{0, 4095}, {4096, 8191}, {32768, 36863}, {36864, 37119}};
const Regions kWordChipFlash = {{16384, 32767}, {65536, 69631}, {69632, 73727}};

// `text` as a JSON string literal.
std::string quoted(const std::string& text)
{
    // The writer adds the surrounding quotes and escapes those inside, so a whole chip definition
    // can be embedded as a string value.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    return buffer.GetString();
}

struct ChannelCase
{
    const char* name;
    std::string channel;
    // Also serves as the mask of the unit width: 0x00FF for one-byte units, 0xFFFF for words.
    uint16_t erased; // what an unwritten unit reads
    int pcRegister;  // -1: no register follows stops
    Regions flash;
};

// The pc register is the one that a stop with "sim-stop-pc" writes.
int pcRegisterOf(SimEmuAdapter& adapter)
{
    set(adapter, "sim-stop-after", "0");
    set(adapter, "sim-stop-pc", "3f00");
    // Fills all sixteen registers with a marker that differs from the stop address, so after the
    // run the changed register gives itself away.
    for (unsigned number = 0; number < 16; ++number)
        EXPECT_TRUE(adapter.writeRegister(number, 0x55));
    EXPECT_TRUE(adapter.run());
    EXPECT_EQ(adapter.getState(), EmuPort::StateBreakpoint);
    // Stays -1 if no register changed. The check in the loop also catches a stop that writes more
    // than one.
    int found = -1;
    for (unsigned number = 0; number < 16; ++number)
        if (readRegister(adapter, number) != 0x55)
        {
            EXPECT_EQ(found, -1) << "two registers changed";
            EXPECT_EQ(readRegister(adapter, number), 0x3F00u);
            found = static_cast<int>(number);
        }
    return found;
}

bool inRegions(const Regions& regions, uint32_t address)
{
    // Inclusive at both ends, to match the region tables.
    for (const auto& region : regions)
        if (region.first <= address && address <= region.second)
            return true;
    return false;
}

} // namespace

TEST(SimEmuChannel, FixturesAreChipDefinitionsTheTargetReaderTakes)
{
    // Ties the fixtures to the real chip reader, so the cases below do not rest on text that just
    // the simulator accepts.
    for (const std::string& text : {kOneByteChip, kWordChip})
    {
        ChipDef chip;
        EXPECT_TRUE(chip.set("chip", text)) << text;
    }
}

TEST(SimEmuChannel, UnitWidthFlashAndPcRegisterComeFromTheChannelText)
{
    const std::string wordChipText = R"({"chip":)" + kWordChip + R"(,"pc_register":4})";
    // Each case gives a channel text and what must come of it; without usable settings a target
    // has word units, no flash and no pc register. 4294967303 is 2^32 + 7, so its low 32 bits give
    // register 7, and a range of -2 to -1 becomes 0xFFFFFFFE to 0xFFFFFFFF. Broken outer JSON
    // loses all settings, while a broken chip string inside a valid object still leaves
    // pc_register in force.
    const ChannelCase cases[] = {
        {"chip object, one-byte units", R"(sim:{"chip":)" + kOneByteChip + R"(,"pc_register":4})", 0x00FF, 4,
         kOneByteChipFlash},
        {"chip as JSON text", R"(sim:{"chip":)" + quoted(kOneByteChip) + R"(,"pc_register":4})", 0x00FF, 4,
         kOneByteChipFlash},
        {"chip text inside a chip object",
         R"(sim:{"chip":{"chip":)" + quoted(R"({"chip":)" + kOneByteChip + "}") + "}}", 0x00FF, -1, kOneByteChipFlash},
        {"word chip, any prefix before the object", "sim:anything " + wordChipText, 0xFFFF, 4, kWordChipFlash},
        {"root is the chip", "sim:" + kWordChip, 0xFFFF, -1, kWordChipFlash},
        {"pc register beyond 32 bits is cut", R"(sim:{"pc_register":4294967303})", 0xFFFF, 7, {}},
        {"pc register as text", R"(sim:{"pc_register":"4"})", 0xFFFF, -1, {}},
        {"width 1.0 is no integer", R"(sim:{"architecture":{"data_width_bytes":1.0}})", 0xFFFF, -1, {}},
        {"width as text", R"(sim:{"architecture":{"data_width_bytes":"1"}})", 0xFFFF, -1, {}},
        {"architecture that is no object ends the search",
         R"(sim:{"architecture":1,"chip":{"architecture":{"data_width_bytes":1}}})",
         0xFFFF,
         -1,
         {}},
        {"memory ends the search for flash",
         R"(sim:{"memory":{},"chip":{"memory":{"flash":{"banks":[{"sectors":[{"range":[16384,32767]}]}]}}}})",
         0xFFFF,
         -1,
         {}},
        {"ranges of three integers or of strings add nothing",
         R"(sim:{"memory":{"flash":{"banks":[{"sectors":[{"range":[16384,32767,1]},{"range":["16384","32767"]},)"
         R"({"range":[16384]},7]},{"sectors":{}},3,{"sectors":[{"range":[65536,65540]}]}]}}})",
         0xFFFF,
         -1,
         {{65536, 65540}}},
        {"negative range ends are cut to 32 bits",
         R"(sim:{"memory":{"flash":{"banks":[{"sectors":[{"range":[-2,-1]}]}]}}})",
         0xFFFF,
         -1,
         {{0xFFFFFFFE, 0xFFFFFFFF}}},
        {"no object", "sim:", 0xFFFF, -1, {}},
        {"broken JSON", R"(sim:{"pc_register":4,"chip":)" + kOneByteChip, 0xFFFF, -1, {}},
        {"chip text that is broken JSON",
         R"(sim:{"chip":"{\"architecture\":{\"data_width_bytes\":1}","pc_register":2})",
         0xFFFF,
         2,
         {}},
    };
    for (const ChannelCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Adapter adapter = makeAdapter(c.channel);
        EXPECT_EQ(adapter->channel(), c.channel);

        // 0x2000 is 8192, one past the second bank of the one-byte chip and outside the flash of
        // all cases, so the write that follows must take. One-byte units keep 0x34 of 0x1234.
        EXPECT_EQ(readUnit(*adapter, 0x2000), c.erased);
        writeUnit(*adapter, 0x2000, 0x1234);
        EXPECT_EQ(readUnit(*adapter, 0x2000), 0x1234 & c.erased);

        // Each region and one unit either side written in one block: only the units outside take the data,
        // each the buffer entry of its own address.
        for (const auto& [first, last] : c.flash)
        {
            // The neighbours are left out at the ends of the address space, where subtracting or
            // adding one would wrap. The region 0 to 4095 gives a block from 0 to 4096, 4097
            // units.
            const uint32_t start = first == 0 ? 0 : first - 1;
            const uint32_t end = last == 0xFFFFFFFF ? last : last + 1;
            // The block length is passed as an unsigned short, so a region in the table must stay
            // below 65534 units. The largest here gives 16386.
            std::vector<unsigned short> block(end - start + 1);
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<unsigned short>(0xA500 + i);
            ASSERT_TRUE(adapter->writeMemory(start, block.data(), static_cast<unsigned short>(block.size())));
            std::vector<unsigned short> back(block.size());
            ASSERT_TRUE(adapter->readMemory(start, back.data(), static_cast<unsigned short>(back.size())));
            for (size_t i = 0; i < block.size(); ++i)
            {
                const uint32_t address = start + static_cast<uint32_t>(i);
                // All regions are asked, not just the current one, since a neighbour can be flash
                // as well: the block for 4096 to 8191 starts at 4095, the last unit of the first
                // bank.
                const uint16_t expected = inRegions(c.flash, address) ? c.erased : (block[i] & c.erased);
                ASSERT_EQ(back[i], expected) << "at 0x" << std::hex << address;
            }
        }
        // These sit at region edges: 0x4000 and 0x7FFF are the first and last unit of a word chip
        // region, with 0x3FFF and 0x8000 just outside. For the one-byte chip 0x8000 starts a bank.
        for (const uint32_t address : {0x3FFFu, 0x4000u, 0x7FFFu, 0x8000u, 0x10000u})
        {
            writeUnit(*adapter, address, 0xBEEF);
            EXPECT_EQ(readUnit(*adapter, address), inRegions(c.flash, address) ? c.erased : (0xBEEF & c.erased))
                << "at 0x" << std::hex << address;
        }

        // Comes last because it overwrites the registers and runs the target.
        EXPECT_EQ(pcRegisterOf(*adapter), c.pcRegister);
    }
}

// One block read over units written one by one, with unwritten units between them, each unit its own value,
// and past the top of the address space on at address 0.
TEST(SimEmuMemory, ABlockReadShowsEachUnitAndTheErasedValueBetweenAcrossTheTopOfTheAddressSpace)
{
    Adapter adapter = makeAdapter("sim:");
    // Sixteen units below the top, so entry 15 is 0xFFFFFFFF, entry 16 is address 0 and entry 39
    // is 0x17.
    const uint32_t start = 0xFFFFFFF0;
    std::vector<unsigned short> expected(40, 0xFFFF);
    // Every third unit is written: entry 15 at the top address and entry 18 at address 2, with
    // address 0 left erased between them.
    for (size_t i = 0; i < expected.size(); i += 3)
    {
        const uint32_t address = start + static_cast<uint32_t>(i);
        writeUnit(*adapter, address, static_cast<unsigned short>(0x1000 + i));
        expected[i] = static_cast<unsigned short>(0x1000 + i);
    }
    // A unit below the block stays outside it.
    writeUnit(*adapter, start - 1, 0x2222);
    // Prefilled with a value that is not expected anywhere, so a unit the read skips shows up.
    std::vector<unsigned short> back(expected.size(), 0xDEAD);
    ASSERT_TRUE(adapter->readMemory(start, back.data(), static_cast<unsigned short>(back.size())));
    EXPECT_EQ(back, expected);
}
