// The chip model read from a server's target description and memory map: the erase blocks of flash regions,
// held as runs, the parse reasons, the chip the configuration reader builds from them, and hostile
// descriptions.
#include "support/MemoryBoundChild.h"
#include "torvex/targets/ChipDef.h"
#include "tvx-gdb/GdbChipDefReader.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <utility>
#include <vector>

namespace gdb_chip_def_reader_test
{
namespace
{

using Sectors = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The C29x addresses single bytes, so with this target addresses, lengths and units are the same
// as bytes. The C28x cases bring their own description.
const std::string kTarget = R"(<?xml version="1.0"?><target><architecture>tms320c29xx</architecture></target>)";

std::string memoryMap(const std::string& regions)
{
    return "<?xml version=\"1.0\"?>\n<memory-map>" + regions + "</memory-map>";
}

// Numbers are passed as text so that cases can use hexadecimal, octal or no number at all. An
// empty block size omits the property, which makes the whole region one block.
std::string flash(const std::string& start, const std::string& length, const std::string& blockSize = "")
{
    std::string region = "<memory type=\"flash\" start=\"" + start + "\" length=\"" + length + "\">";
    if (!blockSize.empty())
        region += "<property name=\"blocksize\">" + blockSize + "</property>";
    return region + "</memory>";
}

// Deeper than the XML parse takes.
std::string deeplyNested()
{
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "<target>";
    return text;
}

// Every block of every run, as the sectors they stand for.
Sectors sectorsOf(const GdbChipDefReaderData& data)
{
    // This writes out every block, so it suits the small maps of the table only; a run can stand
    // for a billion blocks.
    Sectors result;
    for (const auto& [start, run] : data.flashBlocks().runs())
    {
        // The key of the map repeats the start held in the run, and both have to agree.
        EXPECT_EQ(start, run.start);
        for (std::uint64_t block = 0; block < run.count; ++block)
        {
            // The 64-bit block index keeps the sum from wrapping before it is cut to 32 bits. Ends
            // are inclusive: block 1 of size 0x10 from 0x100 goes from 0x110 to 0x11f.
            const std::uint64_t first = start + block * run.blockSize;
            result.emplace_back(static_cast<std::uint32_t>(first),
                                static_cast<std::uint32_t>(first + run.blockSize - 1));
        }
    }
    return result;
}

struct SectorCase
{
    const char* name;
    std::string map;
    // First and last address of each expected sector, both inclusive, in ascending order.
    Sectors sectors;
};

TEST(GdbChipDefReaderData, FlashRegionsAreCutIntoSectorsByTheirBlockSize)
{
    // Only whole blocks count: 0x1100 in blocks of 0x400 gives four and drops the last 0x100, and
    // 0x40 in blocks of 0x80 gives none. A leading 0 means octal, so 010 is 8, and text without
    // digits is 0. Block counts are judged as signed 32-bit numbers, so 0xFFFFFFFF and 0x80000000
    // are below one and give nothing.
    const SectorCase cases[] = {
        {"FourBlocks", memoryMap(flash("0x100", "0x40", "0x10")),
         {{0x100, 0x10f}, {0x110, 0x11f}, {0x120, 0x12f}, {0x130, 0x13f}}},
        {"NoBlockSize", memoryMap(flash("0x100", "0x40")), {{0x100, 0x13f}}},
        {"RemainderGetsNone", memoryMap(flash("0x0", "0x1100", "0x400")),
         {{0x0, 0x3ff}, {0x400, 0x7ff}, {0x800, 0xbff}, {0xc00, 0xfff}}},
        {"BlockAboveLength", memoryMap(flash("0x100", "0x40", "0x80")), {}},
        {"BlockSizeZeroSkipped", memoryMap(flash("0x100", "0x40", "0") + flash("0x200", "0x10")),
         {{0x200, 0x20f}}},
        {"LastBlockSizeCounts",
         memoryMap("<memory type=\"flash\" start=\"0x0\" length=\"0x20\"><property name=\"blocksize\">0x8</property>"
                   "<property>0x4</property><property name=\"other\">0x4</property>"
                   "<property name=\"blocksize\">0x10</property></memory>"),
         {{0x0, 0xf}, {0x10, 0x1f}}},
        {"OctalAndNoDigits", memoryMap(flash("010", "8") + flash("abc", "4")), {{0x0, 0x3}, {0x8, 0xf}}},
        {"FirstAtAStartWins", memoryMap(flash("0x100", "0x10") + flash("0x100", "0x20")), {{0x100, 0x10f}}},
        {"SortedByAddress", memoryMap(flash("0x300", "0x10") + flash("0x100", "0x10")),
         {{0x100, 0x10f}, {0x300, 0x30f}}},
        {"RamAndRomGiveNone",
         memoryMap("<memory type=\"ram\" start=\"0\" length=\"0x100\"/><memory type=\"rom\" start=\"0x100\" "
                   "length=\"0x10\"/><memory type=\"Flash\" start=\"0x400\" length=\"0x10\"/><other/>"),
         {}},
        // A later region that overlaps an earlier one claims none of its addresses, so none of its blocks.
        {"AnOverlappingRegionIsLeftOut", memoryMap(flash("0x100", "0x20", "0x10") + flash("0x110", "0x40", "0x10")),
         {{0x100, 0x10f}, {0x110, 0x11f}}},
        {"AdjacentRegionsBothCount", memoryMap(flash("0x100", "0x20", "0x10") + flash("0x120", "0x8", "0x8")),
         {{0x100, 0x10f}, {0x110, 0x11f}, {0x120, 0x127}}},
        // No address wraps past the top of the address space to its bottom.
        {"NoBlockPastTheTop", memoryMap(flash("0xFFFFFF00", "0x200", "0x100")), {{0xFFFFFF00, 0xFFFFFFFF}}},
        {"CountsBelowOneAsSignedGiveNone", memoryMap(flash("0x0", "0xFFFFFFFF", "1") + flash("0x0", "0x80000000", "1")),
         {}},
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.name);
        GdbChipDefReaderData data;
        // A map without a usable flash region is still a successful parse, with an empty list of
        // runs.
        ASSERT_TRUE(data.parse(kTarget, each.map)) << data.errorString;
        EXPECT_EQ(sectorsOf(data), each.sectors);
    }
}

// What the system's own GDB server writes for an F29H85x chip: flash in blocks of 16 bytes, 131072 a region.
// Each region is one run and one sector of the chip, the chip is built within a few megabytes, and its flash
// is the map's.
TEST(GdbChipDefReader, MillionsOfBlocksAreRunsAndTheChipStaysSmall)
{
    // Each of the first two regions has 0x200000 / 0x10 = 0x20000 blocks. The third has 0x3FFFFFFF
    // blocks of one unit, a positive signed count close to the limit, which would take gigabytes
    // if blocks were stored singly.
    const std::string map =
        memoryMap("<memory type=\"ram\" start=\"0x20000000\" length=\"0x40000\"/>" +
                  flash("0x10000000", "0x200000", "0x10") + flash("0x10400000", "0x200000", "0x10") +
                  flash("0x40000000", "0x3FFFFFFF", "1"));
    GdbChipDefReaderData data;
    ASSERT_TRUE(data.parse(kTarget, map)) << data.errorString;
    const auto& runs = data.flashBlocks().runs();
    // Three flash regions make three runs; the RAM region adds none.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs.at(0x10000000).count, 0x20000u);
    EXPECT_EQ(runs.at(0x10000000).blockSize, 0x10u);
    EXPECT_EQ(runs.at(0x40000000).count, 0x3FFFFFFFu);
    // One sector stands for a whole run, with an inclusive end: 0x10000000 + 0x200000 - 1 is
    // 0x101fffff, and the last region ends at 0x7ffffffe.
    EXPECT_EQ(data.getChipDefScript(), "  chip:setArchitecture(\"tms320c29xx\", 1, true)\n"
                                       "  local flash = chip:addFlash(2, 2)\n"
                                       "  local bank = flash:addBank(\"Bank0\")\n"
                                       "  bank:addSector(\"\", {0x10000000, 0x101fffff}, false)\n"
                                       "  bank:addSector(\"\", {0x10400000, 0x105fffff}, false)\n"
                                       "  bank:addSector(\"\", {0x40000000, 0x7ffffffe}, false)\n");

    // Reading the map and building the chip must both fit into 64 MiB, written as 64 shifted by 20
    // bits. The steps report through one bool, so a false stands for any of them failing.
    const auto outcome = memorybound::runBounded(
        [&map] {
            GdbChipDefReader reader;
            ChipDef chip;
            if (!reader.load(kTarget, map) || !reader.getChipDef(chip, TVX_BIN_DIR))
                return false;
            AddressRangeMap filter;
            SectorMask sectors;
            // The filter maps each start to a length, not to an end address, so these are the
            // numbers of the memory map itself.
            const AddressRangeMap expected{{0x10000000, 0x200000}, {0x10400000, 0x200000}, {0x40000000, 0x3FFFFFFF}};
            // The write at 0x101FFFF0 of 0x10 bytes ends exactly with the first region. One byte
            // more would reach 0x10200000, which belongs to no sector, and has to be refused.
            return chip.getFlashAddressFilter(filter) && filter == expected &&
                   chip.updateFlashSectorMask(0x101FFFF0, 0x10, sectors) &&
                   !chip.updateFlashSectorMask(0x101FFFF0, 0x11, sectors);
        },
        std::uint64_t{64} << 20);
    EXPECT_EQ(outcome, memorybound::Outcome::Held) << memorybound::describe(outcome);
}

TEST(GdbFlashBlocks, TheTouchedBlocksOfARangeAreJoined)
{
    // Two regions meet at 0x1100 with blocks of 0x10 below and 0x40 above. The third is a single
    // block at 0x2000, with a gap from 0x1200 before it.
    GdbFlashBlocks blocks;
    blocks.addRegion(0x1000, 0x100, 0x10);
    blocks.addRegion(0x1100, 0x100, 0x40);
    blocks.addRegion(0x2000, 0x10, 0x10);
    const struct
    {
        // Start and number of units of each range to touch; all ranges of a case are added to the
        // same result.
        std::vector<std::pair<std::uint32_t, std::uint64_t>> spans;
        // Start and length of the expected pieces, widened to whole blocks and joined where they
        // meet.
        AddressRangeMap ranges;
    } cases[] = {
        {{{0x1008, 0x10}}, {{0x1000, 0x20}}},
        {{{0x1000, 0x10}}, {{0x1000, 0x10}}},
        {{{0x1000, 1}, {0x1030, 1}}, {{0x1000, 0x10}, {0x1030, 0x10}}},
        {{{0x1000, 1}, {0x1010, 1}}, {{0x1000, 0x20}}},
        // Across two regions of different blocks: each region's own blocks, joined where they meet.
        {{{0x10f8, 0x10}}, {{0x10f0, 0x50}}},
        // Units outside every run add nothing; the run's part is still erased.
        {{{0xff0, 0x20}}, {{0x1000, 0x10}}},
        {{{0x1200, 0xe01}}, {{0x2000, 0x10}}},
        {{{0x1000, 0}}, {}},
    };
    // In the first case 0x1008 to 0x1017 touches the blocks at 0x1000 and 0x1010, hence 0x20
    // units. Across the border, 0x10f8 to 0x1107 touches 0x10 units below and 0x40 above, hence
    // 0x50 from 0x10f0. The span from 0x1200 reaches 0x2000 with its very last unit, which is
    // enough for that block.
    for (const auto& each : cases)
    {
        // One map for all spans of a case, because blocks from separate calls must be joined too:
        // 0x1000 and 0x1010 become one piece, 0x1000 and 0x1030 stay two.
        AddressRangeMap ranges;
        for (const auto& [start, units] : each.spans)
            blocks.addTouchedBlocks(start, units, ranges);
        EXPECT_EQ(ranges, each.ranges) << std::hex << each.spans.front().first;
    }

    // A run that reaches the top of the address space.
    GdbFlashBlocks top;
    top.addRegion(0x0, 0x80000000, 0x80000000);
    top.addRegion(0x80000000, 0x80000000, 0x80000000);
    AddressRangeMap whole;
    // The whole address space is 2 to the power of 32 units, one more than 32 bits can hold, so
    // the count has to be a 64-bit number.
    top.addTouchedBlocks(0, std::uint64_t{1} << 32, whole);
    // The halves meet at 0x80000000 but stay two entries; joined, their length would be
    // 0x100000000, which does not fit into 32 bits.
    EXPECT_EQ(whole, (AddressRangeMap{{0x0, 0x80000000}, {0x80000000, 0x80000000}}));
}

TEST(GdbChipDefReaderData, TheFragmentDeclaresTheArchitectureOneFlashAndItsSectors)
{
    GdbChipDefReaderData data;
    ASSERT_TRUE(data.parse(kTarget, memoryMap(flash("0x100", "0x20", "0x10") + flash("0x200", "0x10"))));
    // The two blocks at 0x100 share one sector up to 0x11f, as a run gives a single sector
    // whatever its block count.
    EXPECT_EQ(data.getChipDefScript(), "  chip:setArchitecture(\"tms320c29xx\", 1, true)\n"
                                       "  local flash = chip:addFlash(2, 2)\n"
                                       "  local bank = flash:addBank(\"Bank0\")\n"
                                       "  bank:addSector(\"\", {0x100, 0x11f}, false)\n"
                                       "  bank:addSector(\"\", {0x200, 0x20f}, false)\n");

    GdbChipDefReaderData words;
    ASSERT_TRUE(words.parse("<target><architecture>tms320c28xx</architecture></target>", memoryMap("")));
    // Only the first line matters here: the second argument is the number of bytes in an address
    // unit, 2 for the C28x against 1 for the C29x.
    EXPECT_EQ(words.getChipDefScript().substr(0, words.getChipDefScript().find('\n')),
              "  chip:setArchitecture(\"tms320c28xx\", 2, true)");

    GdbChipDefReaderData none;
    // A byte order mark and a blank before the root are accepted. Without an architecture the name
    // is "unknown" and a unit is one byte.
    ASSERT_TRUE(none.parse("\xEF\xBB\xBF <target/>", memoryMap("")));
    EXPECT_EQ(none.getChipDefScript(), "  chip:setArchitecture(\"unknown\", 1, true)\n"
                                       "  local flash = chip:addFlash(2, 2)\n"
                                       "  local bank = flash:addBank(\"Bank0\")\n");
}

TEST(GdbChipDefReader, ParseReasonsFollowThePrefix)
{
    // Type, start and length are required of RAM regions as well, although only flash regions
    // become sectors. A reason that ends in a blank is followed by the parser's own words.
    const struct
    {
        std::string target;
        std::string map;
        std::string reason;
    } cases[] = {
        {"", memoryMap(""), "No target found"},
        {"<other/>", memoryMap(""), "No target found"},
        {kTarget, "", "No memory-map found"},
        {kTarget, memoryMap("<memory start=\"0\" length=\"1\"/>"), "Memory type undefined"},
        {kTarget, memoryMap("<memory type=\"ram\" length=\"1\"/>"), "Memory start undefined"},
        {kTarget, memoryMap("<memory type=\"ram\" start=\"0\"/>"), "Memory length undefined"},
        {"junk<target/>", memoryMap(""), "Exception caught: expected <"},
        {kTarget, "<memory-map><memory", "Exception caught: "},
        {deeplyNested(), memoryMap(""), "Exception caught: "},
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.reason);
        GdbChipDefReader reader;
        EXPECT_FALSE(reader.load(each.target, each.map));
        const std::string prefix = "Unable to parse GDB data. " + each.reason;
        // Only the beginning is compared at first, since the parser's wording after "Exception
        // caught: " is not fixed. Reasons without a trailing blank are complete and are compared
        // in full below.
        EXPECT_EQ(reader.errorString.substr(0, prefix.size()), prefix) << reader.errorString;
        if (each.reason.back() != ' ')
        {
            EXPECT_EQ(reader.errorString, prefix);
        }
        ChipDef chip;
        // A failed load leaves nothing to build from, so asking for the chip fails as well and the
        // chip object remains without a definition.
        EXPECT_FALSE(reader.getChipDef(chip, TVX_BIN_DIR));
        EXPECT_FALSE(chip.hasDefinition());
    }
}

TEST(GdbChipDefReader, TheChipIsBuiltByTheConfigurationReader)
{
    GdbChipDefReader reader;
    ASSERT_TRUE(reader.load(kTarget, memoryMap("<memory type=\"ram\" start=\"0\" length=\"0x100\"/>" +
                                               flash("0x100", "0x40", "0x10") + flash("0x200", "0x20", "0x20"))));
    // Building a chip must not use up what was loaded, so the same reader gives an equal chip a
    // second time.
    for (int round = 0; round < 2; ++round)
    {
        ChipDef chip;
        ASSERT_TRUE(reader.getChipDef(chip, TVX_BIN_DIR)) << reader.errorString;
        EXPECT_EQ(chip.getType(), "tms320c29xx");
        EXPECT_EQ(chip.getLauInBytes(), 1u);
        // Block size and alignment are the two arguments of chip:addFlash(2, 2) in the generated
        // script; they do not come from the block sizes in the map.
        EXPECT_EQ(chip.getFlashBlockSize(), 2);
        EXPECT_EQ(chip.getFlashAlignment(), 2u);
        AddressRangeMap filter;
        EXPECT_TRUE(chip.getFlashAddressFilter(filter));
        EXPECT_EQ(filter, (AddressRangeMap{{0x100, 0x40}, {0x200, 0x20}}));
        // One sector a region's run of blocks.
        SectorMask sectors;
        EXPECT_TRUE(chip.updateFlashSectorMask(0x110, 0x20, sectors));
        // One bank with two sectors: the write from 0x110 to 0x12f lies in the first, 0x100 to
        // 0x13f, and leaves the second unmarked.
        EXPECT_EQ(sectors, (SectorMask{{true, false}}));
        // This one runs from 0x130 to 0x14f and leaves the first sector at 0x13f, with no sector
        // following directly.
        EXPECT_FALSE(chip.updateFlashSectorMask(0x130, 0x20, sectors));
    }

    // A C28x counts 16-bit words: 0x20 bytes are 0x10 units, and the sectors' check counts them so.
    GdbChipDefReader words;
    ASSERT_TRUE(words.load("<target><architecture>tms320c28xx</architecture></target>",
                           memoryMap(flash("0x100", "0x20", "0x10"))));
    ChipDef wordChip;
    ASSERT_TRUE(words.getChipDef(wordChip, TVX_BIN_DIR)) << words.errorString;
    EXPECT_EQ(wordChip.getType(), "tms320c28xx");
    EXPECT_EQ(wordChip.getLauInBytes(), 2u);
    SectorMask wordSectors;
    // From unit 0x110 the 0x10 units end at 0x11f, the last unit of the sector. Counted as bytes,
    // the write would run to 0x12f and be refused.
    EXPECT_TRUE(wordChip.updateFlashSectorMask(0x110, 0x20, wordSectors));
    // Two bytes more are a 17th unit at 0x120, outside the sector.
    EXPECT_FALSE(wordChip.updateFlashSectorMask(0x110, 0x22, wordSectors));

    // Without flash regions the bank has no sectors, which the chip definition refuses.
    GdbChipDefReader ramOnly;
    // Loading succeeds, because a map without flash is valid in itself; the refusal comes only
    // when the chip is built.
    ASSERT_TRUE(ramOnly.load("<target/>", memoryMap("<memory type=\"ram\" start=\"0\" length=\"0x100\"/>")));
    ChipDef chip;
    EXPECT_FALSE(ramOnly.getChipDef(chip, TVX_BIN_DIR));
    // Searching backwards from position 0 can match only at the very beginning, so this tests for
    // the prefix and lets the detailed reason follow.
    EXPECT_EQ(ramOnly.errorString.rfind("Unable to parse the generated chip definition. ", 0), 0u)
        << ramOnly.errorString;
}

TEST(GdbChipDefReader, WithoutLoadThereIsNoChip)
{
    GdbChipDefReader reader;
    ChipDef chip;
    EXPECT_FALSE(reader.getChipDef(chip, TVX_BIN_DIR));
    EXPECT_FALSE(reader.errorString.empty());
    // A module directory without the cjson module fails with the configuration reader's text.
    ASSERT_TRUE(reader.load(kTarget, memoryMap("")));
    EXPECT_FALSE(reader.getChipDef(chip, "/nonexistent"));
    EXPECT_FALSE(reader.errorString.empty());
    // The same chip object went through both failures, one before any load and one with an
    // unusable module directory, and neither may leave a definition in it.
    EXPECT_FALSE(chip.hasDefinition());
}

// The architecture comes from the server: quotes, backslashes, line breaks and Lua code stay its text.
TEST(GdbChipDefReader, AHostileArchitectureNameStaysData)
{
    // The process id keeps test runs side by side from seeing each other's file, and removing it
    // first keeps a leftover from failing the test.
    const boost::filesystem::path marker =
        boost::filesystem::temp_directory_path() / ("gdb-chip-marker-" + std::to_string(::getpid()));
    boost::filesystem::remove(marker);
    // The name closes the quoted string and the call, adds a backslash and a line break, and goes
    // on with a statement that would create the marker file if Lua ran it.
    const std::string hostile = "\")\"\\\nos.execute(\"touch " + marker.string() + "\")";
    // The second name supplies the remaining arguments itself and opens another call, so that the
    // script would still be valid Lua. The third has bracket and comment signs, control characters
    // and a non-ASCII letter. None holds < or &, as they are put into the XML unescaped.
    const std::string names[] = {
        hostile,
        "\", 2, false) os.execute(\"touch " + marker.string() + "\") chip:setArchitecture(\"x",
        "]] --[[ \t\x01\x7f\xc3\xa9",
    };
    for (const auto& name : names)
    {
        SCOPED_TRACE(name);
        GdbChipDefReader reader;
        ASSERT_TRUE(reader.load("<target><architecture>" + name + "</architecture></target>",
                                memoryMap(flash("0x100", "0x20", "0x10"))));
        ChipDef chip;
        ASSERT_TRUE(reader.getChipDef(chip, TVX_BIN_DIR)) << reader.errorString;
        // The name has to survive the way through XML, Lua and the chip definition byte for byte,
        // so dropping or replacing awkward characters would fail too.
        EXPECT_EQ(chip.getType(), name);
        // The second name contains a 2 where the unit size would go, so a value of 1 shows that
        // the argument is the reader's own.
        EXPECT_EQ(chip.getLauInBytes(), 1u);
        // Checked after getChipDef, because the generated script runs there and not in load.
        EXPECT_FALSE(boost::filesystem::exists(marker));
    }
}

} // namespace
} // namespace gdb_chip_def_reader_test
