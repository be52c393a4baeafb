// The chip model read from a server's target description and memory map: sectors cut from flash regions,
// the parse reasons, the chip the configuration reader builds from them, and hostile descriptions.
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

const std::string kTarget = R"(<?xml version="1.0"?><target><architecture>tms320c29xx</architecture></target>)";

std::string memoryMap(const std::string& regions)
{
    return "<?xml version=\"1.0\"?>\n<memory-map>" + regions + "</memory-map>";
}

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

Sectors sectorsOf(const GdbChipDefReaderData& data)
{
    Sectors result;
    for (const auto& [start, sector] : data.sectors())
    {
        EXPECT_EQ(start, sector->start);
        EXPECT_TRUE(sector->tag.empty());
        result.emplace_back(sector->start, sector->end);
    }
    return result;
}

struct SectorCase
{
    const char* name;
    std::string map;
    Sectors sectors;
};

TEST(GdbChipDefReaderData, FlashRegionsAreCutIntoSectorsByTheirBlockSize)
{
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
        {"AtTheSectorLimit", memoryMap(flash("0x0", "0x10000", "1")), {}},
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.name);
        GdbChipDefReaderData data;
        ASSERT_TRUE(data.parse(kTarget, each.map)) << data.errorString;
        if (std::string(each.name) == "AtTheSectorLimit")
        {
            EXPECT_EQ(data.sectors().size(), GdbChipDefReaderData::kMaxSectors);
            continue;
        }
        EXPECT_EQ(sectorsOf(data), each.sectors);
    }
}

TEST(GdbChipDefReaderData, TheFragmentDeclaresTheArchitectureOneFlashAndItsSectors)
{
    GdbChipDefReaderData data;
    ASSERT_TRUE(data.parse(kTarget, memoryMap(flash("0x100", "0x20", "0x10"))));
    EXPECT_EQ(data.getChipDefScript(), "  chip:setArchitecture(\"tms320c29xx\", 1, true)\n"
                                       "  local flash = chip:addFlash(2, 2)\n"
                                       "  local bank = flash:addBank(\"Bank0\")\n"
                                       "  bank:addSector(\"\", {0x100, 0x10f}, false)\n"
                                       "  bank:addSector(\"\", {0x110, 0x11f}, false)\n");

    GdbChipDefReaderData none;
    ASSERT_TRUE(none.parse("\xEF\xBB\xBF <target/>", memoryMap("")));
    EXPECT_EQ(none.getChipDefScript(), "  chip:setArchitecture(\"unknown\", 1, true)\n"
                                       "  local flash = chip:addFlash(2, 2)\n"
                                       "  local bank = flash:addBank(\"Bank0\")\n");
}

TEST(GdbChipDefReader, ParseReasonsFollowThePrefix)
{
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
        {kTarget, memoryMap(flash("0x0", "0xFFFFFFFF", "1")), "Too many flash sectors in the memory map"},
        {kTarget, memoryMap(flash("0x0", "0x10001", "1")), "Too many flash sectors in the memory map"},
        {kTarget, memoryMap(flash("0x0", "0x8000", "1") + flash("0x10000", "0x8001", "1")),
         "Too many flash sectors in the memory map"},
        {deeplyNested(), memoryMap(""), "Exception caught: "},
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.reason);
        GdbChipDefReader reader;
        EXPECT_FALSE(reader.load(each.target, each.map));
        const std::string prefix = "Unable to parse GDB data. " + each.reason;
        EXPECT_EQ(reader.errorString.substr(0, prefix.size()), prefix) << reader.errorString;
        if (each.reason.back() != ' ')
        {
            EXPECT_EQ(reader.errorString, prefix);
        }
        ChipDef chip;
        EXPECT_FALSE(reader.getChipDef(chip, TVX_BIN_DIR));
        EXPECT_FALSE(chip.hasDefinition());
    }
}

TEST(GdbChipDefReader, TheChipIsBuiltByTheConfigurationReader)
{
    GdbChipDefReader reader;
    ASSERT_TRUE(reader.load(kTarget, memoryMap("<memory type=\"ram\" start=\"0\" length=\"0x100\"/>" +
                                               flash("0x100", "0x40", "0x10") + flash("0x200", "0x20", "0x20"))));
    for (int round = 0; round < 2; ++round)
    {
        ChipDef chip;
        ASSERT_TRUE(reader.getChipDef(chip, TVX_BIN_DIR)) << reader.errorString;
        EXPECT_EQ(chip.getType(), "tms320c29xx");
        EXPECT_EQ(chip.getLauInBytes(), 1u);
        EXPECT_EQ(chip.getFlashBlockSize(), 2);
        EXPECT_EQ(chip.getFlashAlignment(), 2u);
        AddressRangeMap filter;
        EXPECT_TRUE(chip.getFlashAddressFilter(filter));
        EXPECT_EQ(filter, (AddressRangeMap{{0x100, 0x40}, {0x200, 0x20}}));
        SectorMask sectors;
        EXPECT_TRUE(chip.updateFlashSectorMask(0x110, 0x20, sectors));
        EXPECT_EQ(sectors, (SectorMask{{false, true, true, false, false}}));
    }

    // Without flash regions the bank has no sectors, which the chip definition refuses.
    GdbChipDefReader ramOnly;
    ASSERT_TRUE(ramOnly.load("<target/>", memoryMap("<memory type=\"ram\" start=\"0\" length=\"0x100\"/>")));
    ChipDef chip;
    EXPECT_FALSE(ramOnly.getChipDef(chip, TVX_BIN_DIR));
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
    EXPECT_FALSE(chip.hasDefinition());
}

// The architecture comes from the server: quotes, backslashes, line breaks and Lua code stay its text.
TEST(GdbChipDefReader, AHostileArchitectureNameStaysData)
{
    const boost::filesystem::path marker =
        boost::filesystem::temp_directory_path() / ("gdb-chip-marker-" + std::to_string(::getpid()));
    boost::filesystem::remove(marker);
    const std::string hostile = "\")\"\\\nos.execute(\"touch " + marker.string() + "\")";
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
        EXPECT_EQ(chip.getType(), name);
        EXPECT_EQ(chip.getLauInBytes(), 1u);
        EXPECT_FALSE(boost::filesystem::exists(marker));
    }
}

} // namespace
} // namespace gdb_chip_def_reader_test
