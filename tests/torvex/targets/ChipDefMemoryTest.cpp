/*
 * Checks the address arithmetic and the lookups of ChipDef against small chips described in JSON.
 * A test loads a description with setOrFail, runs a query and compares both the return value and
 * the outputs; the last test queries a ChipDef that was never loaded. Sector masks hold one row
 * per bank, and an AddressRangeMap maps a start address to a length. The mask given to
 * getEraseableSectorMask has a column for every sector, OTP included, while its result and the
 * input of getEraseAddressRange count erasable sectors only, so the two numberings must not be
 * mixed.
 */
#include "ChipJson.h"

#include "torvex/targets/ChipDef.h"

#include <gtest/gtest.h>

using namespace chipjson;

namespace {

// Bank 0: (0..99), (100..199); bank 1: (200..299).
std::string twoBankChip(int dataWidth = 1, const std::string& extra = "")
{
    // The sectors touch without a gap, even across the bank border at 200, so tests can tell
    // joining by address from joining by bank. Sector ends are inclusive.
    return withBanks("[" + bank("B0", sector("S0", 0, 99) + "," + sector("S1", 100, 199)) + ","
                         + bank("B1", sector("S2", 200, 299)) + "]",
                     extra, dataWidth);
}

// One bank: OTP (0..99), normal (100..199), normal (200..299).
std::string otpFirstChip()
{
    // Putting the OTP sector first makes the two numberings differ: S1 is column 1 among all
    // sectors but column 0 among the erasable ones.
    return withBanks("[" + bank("B0", sector("OTP", 0, 99, true) + "," + sector("S1", 100, 199) + "," + sector("S2", 200, 299))
                     + "]");
}

} // namespace

TEST(ChipDefMemory, UpdateFlashSectorMaskMarksTouchedSectors)
{
    ChipDef chipDef;
    setOrFail(chipDef, twoBankChip());

    SectorMask mask;
    // The range covers 150 to 269, so it touches S1 and S2 only partly; a partly covered sector is
    // marked like a full one.
    EXPECT_TRUE(chipDef.updateFlashSectorMask(150, 120, mask));
    EXPECT_EQ(mask, (SectorMask{{false, true}, {true}}));

    mask.clear();
    // The range is 50 to 349. The result is false because of its uncovered tail, yet the sectors
    // it does touch are still marked, so a caller must look at the return value and not only at
    // the mask.
    EXPECT_FALSE(chipDef.updateFlashSectorMask(50, 300, mask)); // address 300 lies in no sector
    EXPECT_EQ(mask, (SectorMask{{true, true}, {true}}));

    // Length 0 only shapes the mask.
    SectorMask shaped{{true}};
    // The mask passed in has one cell where the chip needs rows of two and one. It is rebuilt to
    // the chip's shape and its old mark is dropped.
    EXPECT_TRUE(chipDef.updateFlashSectorMask(0, 0, shaped));
    EXPECT_EQ(shaped, (SectorMask{{false, false}, {false}}));

    // Marks accumulate over calls with the same mask.
    mask.clear();
    EXPECT_TRUE(chipDef.updateFlashSectorMask(0, 1, mask));
    EXPECT_TRUE(chipDef.updateFlashSectorMask(250, 10, mask));
    EXPECT_EQ(mask, (SectorMask{{true, false}, {true}}));

    // A range that runs past the top of the address space is not taken for a short one.
    ChipDef top;
    // Negative bounds stand for the top of the 32-bit space: -256 to -1 is 0xFFFFFF00 to
    // 0xFFFFFFFF. Start plus length is then 0 for a length of 0x100, which must pass, and wraps to
    // 0x100 for a length of 0x200, which must fail.
    setOrFail(top, withBanks("[" + bank("B0", sector("S0", -256, -1)) + "]"));
    mask.clear();
    EXPECT_TRUE(top.updateFlashSectorMask(0xFFFFFF00u, 0x100, mask));
    mask.clear();
    EXPECT_FALSE(top.updateFlashSectorMask(0xFFFFFF00u, 0x200, mask));
}

TEST(ChipDefMemory, UpdateFlashSectorMaskCountsAddressesOfWordChips)
{
    ChipDef chipDef;
    setOrFail(chipDef, twoBankChip(2));
    SectorMask mask;
    // The length is in bytes while sector bounds are in addresses of two bytes. Three bytes round
    // down to address 99 alone; four bytes make 99 and 100, which crosses from S0 into S1.
    EXPECT_TRUE(chipDef.updateFlashSectorMask(99, 3, mask)); // 3 bytes are one address
    EXPECT_EQ(mask, (SectorMask{{true, false}, {false}}));
    mask.clear();
    EXPECT_TRUE(chipDef.updateFlashSectorMask(99, 4, mask));
    EXPECT_EQ(mask, (SectorMask{{true, true}, {false}}));
}

TEST(ChipDefMemory, VirtualMemoryRangeNeedsNoSector)
{
    ChipDef chipDef;
    // Both bounds are inclusive, so 4096 bytes from 4096 end exactly at 8191 and fit, while 200
    // bytes from 8000 would end at 8199. A fitting range succeeds with no sector marked, but the
    // mask still gets the chip's shape.
    setOrFail(chipDef, twoBankChip(1, R"("virtual_memory":[4096,8191])"));
    SectorMask mask;
    EXPECT_TRUE(chipDef.updateFlashSectorMask(4096, 4096, mask));
    EXPECT_EQ(mask, (SectorMask{{false, false}, {false}}));
    EXPECT_FALSE(chipDef.updateFlashSectorMask(8000, 200, mask)); // runs out of the virtual range
}

TEST(ChipDefMemory, ErasableAndOtpMasks)
{
    ChipDef chipDef;
    setOrFail(chipDef, otpFirstChip());
    const SectorMask image{{true, false, true}};

    SectorMask erasable;
    // The OTP column is removed from the result, so the image columns OTP, S1, S2 become S1, S2
    // and the mark on S2 moves from column 2 to column 1. getOtpSectorMask keeps the complementary
    // column. The return value tells whether a marked sector remains.
    EXPECT_TRUE(chipDef.getEraseableSectorMask(image, erasable));
    EXPECT_EQ(erasable, (SectorMask{{false, true}}));
    SectorMask otp;
    EXPECT_TRUE(chipDef.getOtpSectorMask(image, otp));
    EXPECT_EQ(otp, (SectorMask{{true}}));

    const SectorMask onlyOtp{{true, false, false}};
    // The output still holds the marks of the call above. It must be overwritten with unmarked
    // cells even though the result is false, or a stale mark would survive.
    EXPECT_FALSE(chipDef.getEraseableSectorMask(onlyOtp, erasable));
    EXPECT_EQ(erasable, (SectorMask{{false, false}}));
    const SectorMask noOtp{{false, true, true}};
    EXPECT_FALSE(chipDef.getOtpSectorMask(noOtp, otp));
    EXPECT_EQ(otp, (SectorMask{{false}}));

    // An image mask shorter than the bank reads as unmarked, without running past it.
    EXPECT_FALSE(chipDef.getEraseableSectorMask(SectorMask{{true}}, erasable));
    EXPECT_EQ(erasable, (SectorMask{{false, false}}));

    ChipDef noFlash;
    setOrFail(noFlash, chip());
    EXPECT_FALSE(noFlash.getEraseableSectorMask(image, erasable));
    EXPECT_FALSE(noFlash.getOtpSectorMask(image, otp));
}

TEST(ChipDefMemory, EraseAddressRangeJoinsAdjacentSectors)
{
    ChipDef chipDef;
    setOrFail(chipDef, twoBankChip());

    AddressRangeMap ranges;
    // S0 ends at 99 and S1 starts at 100, so both become one entry of start 0 and length 200. With
    // S1 unmarked, as in the next call, the gap keeps two entries apart.
    EXPECT_TRUE(chipDef.getEraseAddressRange({{true, true}, {false}}, ranges));
    EXPECT_EQ(ranges, (AddressRangeMap{{0, 200}}));

    ranges.clear();
    EXPECT_TRUE(chipDef.getEraseAddressRange({{true, false}, {true}}, ranges));
    EXPECT_EQ(ranges, (AddressRangeMap{{0, 100}, {200, 100}}));

    // Sectors of different banks join too; an existing entry keeps its length.
    ranges = {{0, 5}};
    EXPECT_TRUE(chipDef.getEraseAddressRange({{false, true}, {true}}, ranges));
    EXPECT_EQ(ranges, (AddressRangeMap{{0, 5}, {100, 200}}));

    // Nothing marked (or a mask with fewer rows) adds nothing.
    ranges.clear();
    EXPECT_TRUE(chipDef.getEraseAddressRange({{false, false}}, ranges));
    EXPECT_TRUE(ranges.empty());

    // OTP sectors are not in the erasable numbering.
    ChipDef otpChip;
    setOrFail(otpChip, otpFirstChip());
    ranges.clear();
    // Column 0 means S1 here, because the OTP sector has no column. The range therefore starts at
    // 100 and not at 0.
    EXPECT_TRUE(otpChip.getEraseAddressRange({{true, false}}, ranges));
    EXPECT_EQ(ranges, (AddressRangeMap{{100, 100}}));

    // A reversed sector has no addresses to erase.
    ChipDef reversed;
    // R runs from 300 down to 250. Computing its length as end minus start plus one would wrap to
    // a huge unsigned number, so it has to be skipped before that.
    setOrFail(reversed, withBanks("[" + bank("B0", sector("S0", 0, 99) + "," + sector("R", 300, 250)) + "]"));
    ranges.clear();
    EXPECT_TRUE(reversed.getEraseAddressRange({{true, true}}, ranges));
    EXPECT_EQ(ranges, (AddressRangeMap{{0, 100}}));
}

TEST(ChipDefMemory, FlashAddressFilterKeepsOtpAndSkipsReversedSectors)
{
    ChipDef chipDef;
    setOrFail(chipDef, withBanks("[" + bank("B0", sector("OTP", 0, 99, true) + "," + sector("S1", 100, 199)) + ","
                                 + bank("B1", sector("R", 300, 250) + "," + sector("S3", 400, 499)) + "]"));
    AddressRangeMap ranges;
    // Unlike the erase ranges, this covers OTP sectors: 0 to 99 joins with 100 to 199 into length
    // 200. The reversed sector between them and S3 adds no entry.
    EXPECT_TRUE(chipDef.getFlashAddressFilter(ranges));
    EXPECT_EQ(ranges, (AddressRangeMap{{0, 200}, {400, 100}}));
}

TEST(ChipDefMemory, ErasableSectorTagCountsErasableSectorsOnly)
{
    ChipDef chipDef;
    setOrFail(chipDef, otpFirstChip());
    std::string tag = "unchanged";
    EXPECT_TRUE(chipDef.getErasableSectorTag(0, 0, tag));
    EXPECT_EQ(tag, "S1");
    // Only S1 and S2 count, so index 2 is already past the end, and bank 1 does not exist. A
    // failed lookup leaves the tag as it was.
    EXPECT_FALSE(chipDef.getErasableSectorTag(0, 2, tag));
    EXPECT_FALSE(chipDef.getErasableSectorTag(1, 0, tag));
    EXPECT_EQ(tag, "S1");
}

TEST(ChipDefMemory, ContainsProtected)
{
    ChipDef chipDef;
    // Zone bounds are inclusive. P covers 10 to 20, and T covers -16 to -9, which is 0xFFFFFFF0 to
    // 0xFFFFFFF7.
    setOrFail(chipDef, withBanks("[" + bank("B0", sector("S0", 0, 99), R"("protected_zone":[{"tag":"P","range":[10,20]}])")
                                 + "," + bank("B1", sector("S1", -256, -1), R"("protected_zone":[{"tag":"T","range":[-16,-9]}])")
                                 + "]"));
    // The cases sit on the zone edges: 0 plus 10 ends at 9 and misses, 0 plus 11 reaches 10. A
    // length of 0 touches nothing even inside the zone. In the last case start plus length wraps
    // to 0x20, so an end computed in 32 bits would lie below the start.
    struct Case
    {
        uint32_t start;
        uint32_t length;
        bool touched;
    } cases[] = {
        {20, 1, true},   {21, 4, false}, {0, 10, false}, {0, 11, true}, {15, 0, false},
        {5, 100, true},  {9, 1, false},  {0xFFFFFFE0u, 0x10, false},
        {0xFFFFFFE0u, 0x40, true}, // reaches past the top of the address space
    };
    for (const auto& c : cases)
        EXPECT_EQ(chipDef.containsProtected(c.start, c.length), c.touched) << c.start << "+" << c.length;

    ChipDef wordChip;
    // With two bytes per address, 8 bytes from 6 stop one address short of the zone, and 10 bytes
    // reach its first address.
    setOrFail(wordChip, withBanks("[" + bank("B0", sector("S0", 0, 99), R"("protected_zone":[{"tag":"P","range":[10,20]}])") + "]",
                                  "", 2));
    EXPECT_FALSE(wordChip.containsProtected(6, 8)); // addresses 6..9
    EXPECT_TRUE(wordChip.containsProtected(6, 10)); // addresses 6..10
}

TEST(ChipDefMemory, SecurityZoneInfo)
{
    ChipDef chipDef;
    setOrFail(chipDef, chip(R"("security":{"num_keys":4,"key_size_bytes":4,"zones":[{"tag":"Z1","base":-2},{"tag":"Z2"}]})"));
    std::string tag;
    // The start value differs from both expected bases, and Z2 has no base of its own, so the
    // later 0 shows that a missing base is written as 0 instead of keeping the previous zone's
    // value.
    uint32_t base = 7;
    EXPECT_TRUE(chipDef.getSecurityZoneInfo(0, tag, base));
    EXPECT_EQ(tag, "Z1");
    EXPECT_EQ(base, 0xFFFFFFFEu);
    EXPECT_TRUE(chipDef.getSecurityZoneInfo(1, tag, base));
    EXPECT_EQ(tag, "Z2");
    EXPECT_EQ(base, 0u);
    EXPECT_FALSE(chipDef.getSecurityZoneInfo(2, tag, base));
}

TEST(ChipDefMemory, CpuFlashAddressRange)
{
    // With sectors 0 to 99 and 101 to 199 the message names 0x63, which is 99, the last address
    // before the gap. A certificate block of 0 to 15 at the start of flash moves the start to 16
    // and leaves 100 - 16 = 84 addresses. CPU names and certificate keys match in either case, but
    // messages repeat the name as the caller wrote it.
    struct Case
    {
        std::string banks;
        std::string extra;
        std::string cpu;
        bool ok;
        uint32_t start;
        uint32_t length;
        // Compared only when ok is false; start and length are compared only when it is true.
        std::string error;
    } cases[] = {
        {"[" + bank("B0", sector("S0", 0, 99) + "," + sector("S1", 100, 199)) + "]", "", "cpu1", true, 0, 200, ""},
        // Sorted by start; OTP and single-address sectors left out; domains compared in upper case.
        {"[" + bank("B0", sector("S1", 100, 199, false, "cpu2") + "," + sector("S0", 0, 99, false, "Cpu2") + ","
                    + sector("O", 200, 299, true, "CPU2") + "," + sector("X", 300, 300, false, "CPU2")) + "]",
         "", "CPU2", true, 0, 200, ""},
        {"[" + bank("B0", sector("S0", 0, 99) + "," + sector("S1", 101, 199)) + "]", "", "cpu1", false, 0, 0,
         "Non-consecutive memory blocks (at 0x63)."},
        {"[" + bank("B0", sector("S0", 0, 99)) + "]", R"("cert":{"CPU1":[0,15]})", "cpu1", true, 16, 84, ""},
        {"[" + bank("B0", sector("S0", 0, 99)) + "]", R"("cert":{"cpu1":[0,15]})", "CPU1", true, 16, 84, ""},
        // A certificate block elsewhere does not cut the range.
        {"[" + bank("B0", sector("S0", 0, 99)) + "]", R"("cert":{"CPU1":[32,47]})", "cpu1", true, 0, 100, ""},
        {"[" + bank("B0", sector("S0", 0, 99)) + "]", "", "Cpu7", false, 0, 0, "No flash sectors found for Cpu7"},
        // A certificate block that fills the flash, or more, leaves none.
        {"[" + bank("B0", sector("S0", 0, 99)) + "]", R"("cert":{"CPU1":[0,99]})", "cpu1", false, 0, 0,
         "The certificate block leaves no flash for cpu1."},
        {"[" + bank("B0", sector("S0", 0, 99)) + "]", R"("cert":{"CPU1":[0,199]})", "cpu1", false, 0, 0,
         "The certificate block leaves no flash for cpu1."},
    };
    for (const auto& c : cases)
    {
        ChipDef chipDef;
        setOrFail(chipDef, withBanks(c.banks, c.extra));
        // These marker values appear in no expected result, so the failing cases can prove that a
        // refused query leaves both outputs alone.
        uint32_t start = 0xAAAA;
        uint32_t length = 0xBBBB;
        EXPECT_EQ(chipDef.getCpuFlashAddressRange(c.cpu, start, length), c.ok) << c.banks << c.extra;
        if (c.ok)
        {
            EXPECT_EQ(start, c.start) << c.banks << c.extra;
            EXPECT_EQ(length, c.length) << c.banks << c.extra;
        }
        else
        {
            EXPECT_EQ(chipDef.getLastError(), c.error);
            EXPECT_EQ(start, 0xAAAAu);
            EXPECT_EQ(length, 0xBBBBu);
        }
    }
}

TEST(ChipDefMemory, CheckPartId)
{
    // The mask is 0xFFFF0000, and the two ids are 0x12340000 and 0x56780000. An identification is
    // masked before it is compared with them.
    const std::string identity = R"("part_identity":{"device":"F29H85x","mask":4294901760,"parts":[)"
                                 R"({"id":305397760,"gpn":"F29H850TU","device":"F29H85x"},)"
                                 R"({"id":1450704896,"gpn":"F29P580DM","device":"F29P58x"}]})";
    ChipDef chipDef;
    setOrFail(chipDef, chip(identity));

    std::string message = "untouched";
    EXPECT_TRUE(chipDef.checkPartId(0x1234ABCD, message)); // only the masked upper half decides
    EXPECT_EQ(message, "untouched");
    // Masked, this gives 0x56780000, a known part of another device, so the message can name the
    // part and suggest its target.
    EXPECT_FALSE(chipDef.checkPartId(0x56780001, message));
    EXPECT_EQ(message, "The selected target programs the F29H85x parts, but the device identifies as F29P580DM. "
                       "Select a F29P58x target instead.");
    // 6699 is 0x1A2B, and the mask leaves 0, which matches no id. The message shows the full value
    // as read, not the masked one.
    EXPECT_FALSE(chipDef.checkPartId(6699, message));
    EXPECT_EQ(message, "The selected target programs the F29H85x parts, but the device reports identification "
                       "0x00001A2B, which names no part this version of Torvex knows.");

    ChipDef unmasked;
    // The only listed part belongs to device D and its id does not match either, yet the result is
    // true: a mask of 0 switches the check off.
    setOrFail(unmasked, chip(R"("part_identity":{"device":"F29H85x","mask":0,"parts":[{"id":1,"gpn":"G","device":"D"}]})"));
    EXPECT_TRUE(unmasked.checkPartId(0xFFFFFFFF, message));
}

TEST(ChipDefMemory, EmptyChipDefAnswersEveryQueryWithoutData)
{
    ChipDef chipDef;
    // Starts with a mark so that the first call shows the mask being reduced to no rows, the shape
    // of a chip without banks.
    SectorMask mask{{true}};
    AddressRangeMap ranges;
    std::string text;
    uint32_t a = 0;
    uint32_t b = 0;
    EXPECT_FALSE(chipDef.updateFlashSectorMask(0, 16, mask));
    EXPECT_TRUE(mask.empty());
    EXPECT_TRUE(chipDef.updateFlashSectorMask(0, 0, mask));
    EXPECT_FALSE(chipDef.getEraseableSectorMask({{true}}, mask));
    EXPECT_FALSE(chipDef.getOtpSectorMask({{true}}, mask));
    // Having no ranges to report counts as success here, whereas the mask queries above return
    // false when nothing is marked.
    EXPECT_TRUE(chipDef.getEraseAddressRange({{true}}, ranges));
    EXPECT_TRUE(chipDef.getFlashAddressFilter(ranges));
    EXPECT_TRUE(ranges.empty());
    EXPECT_FALSE(chipDef.getErasableSectorTag(0, 0, text));
    EXPECT_FALSE(chipDef.containsProtected(0, 100));
    EXPECT_FALSE(chipDef.getSecurityZoneInfo(0, text, a));
    EXPECT_FALSE(chipDef.getCertificateAddressRange("CPU1", a, b));
    EXPECT_FALSE(chipDef.getCpuFlashAddressRange("CPU1", a, b));
    EXPECT_TRUE(chipDef.getDomainTags().empty());
    EXPECT_TRUE(chipDef.checkPartId(1, text));
    EXPECT_TRUE(chipDef.getDebugCores().empty());
    EXPECT_EQ(chipDef.getDefinition(), "");
    EXPECT_EQ(chipDef.getScript(), "");
    EXPECT_EQ(chipDef.getLauInBytes(), 1u);
    EXPECT_FALSE(chipDef.hasFlashMemory());

    std::pair<unsigned int, std::vector<uint8_t>> segment;
    EXPECT_FALSE(chipDef.calcCrcSegment({{0, {1, 2, 3}}}, segment));
    EXPECT_FALSE(chipDef.getGdbMemoryMap(text));
    EXPECT_EQ(text, "");

    rapidjson::StringBuffer fieldsText;
    rapidjson::StringBuffer valuesText;
    FormJsonWriter fields(fieldsText);
    FormJsonWriter values(valuesText);
    // The writer variants add members to an object that is already open, so both objects must be
    // started before the calls.
    fields.StartObject();
    values.StartObject();
    EXPECT_FALSE(chipDef.getErasableSectorSelector("Flash sectors to be erased", fields, values));
    EXPECT_TRUE(chipDef.getCsmKeyConfigurator(fields, values));
    std::string fieldsJson = "{}";
    std::string valuesJson = "{}";
    // Without flash the text variant returns true and leaves its arguments alone, while the writer
    // variant above returns false. Callers cannot treat the two results alike.
    EXPECT_TRUE(chipDef.getErasableSectorSelector(fieldsJson, valuesJson));
    EXPECT_TRUE(chipDef.getCsmKeyConfigurator(fieldsJson, valuesJson));
    EXPECT_EQ(fieldsJson, "{}");
    EXPECT_EQ(valuesJson, "{}");
}
