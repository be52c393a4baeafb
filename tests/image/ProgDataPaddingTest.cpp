/*
 * Checks the two operations that reshape segments: padAndAlign, which fills images up to aligned
 * whole blocks, and removeDataBlock, which cuts a range out. Tables of small images give the
 * expected layout as start addresses and byte counts, and separate checks look at the bytes
 * themselves. Random images then test the general rules of padding against an independent byte
 * map. Addresses count units, while block size, alignment and removal length count bytes, so the
 * cases with two-byte units show where a conversion is needed.
 */
#include "image/ProgData.h"

#include "ProgDataTestUtil.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

// Segment layout as (start, byte count) pairs.
std::map<unsigned, size_t> layout(const ProgData& image)
{
    std::map<unsigned, size_t> result;
    for (const auto& [start, bytes] : image.mSegments)
        result[start] = bytes.size();
    return result;
}

// A run starts at the alignment boundary at or below its first byte and grows to a multiple of the
// block size. With block 8 and alignment 32, 0x1010 lies in the same 32-byte stretch as 0x1000, so
// it cannot start its own run; the 20 bytes up to 0x1014 are rounded up to 24. For words, unit
// 0x1001 is byte 0x2002, which aligns down to byte 0x2000, that is unit 0x1000.
TEST(ProgDataPadding, WorkedExamples)
{
    struct Case
    {
        const char* name;
        unsigned long block;
        unsigned long alignment;
        ProgData image;
        std::map<unsigned, size_t> expected;
    } cases[] = {
        {"misaligned single segment", 16, 16, makeImage(1, {{0x1005, 10}}), {{0x1000, 16}}},
        {"small gap inside a block", 16, 16, makeImage(1, {{0x1000, 10}, {0x100C, 4}}), {{0x1000, 16}}},
        {"far segment starts a new run", 16, 16, makeImage(1, {{0x1000, 10}, {0x1030, 4}}),
         {{0x1000, 16}, {0x1030, 16}}},
        {"next start in the same alignment unit", 8, 32, makeImage(1, {{0x1000, 8}, {0x1010, 4}}),
         {{0x1000, 24}}},
        {"words: byte alignment of unit addresses", 4, 8, makeImage(2, {{0x1001, 2}, {0x1010, 6}}),
         {{0x1000, 4}, {0x1010, 8}}},
        {"already padded", 16, 16, makeImage(1, {{0x2000, 32}}), {{0x2000, 32}}},
        {"segment ending at the top of the address space", 16, 16, makeImage(1, {{0xFFFFFFF4, 12}}),
         {{0xFFFFFFF0, 16}}},
    };
    for (Case& c : cases)
    {
        // Padding works in place, so the original has to be copied first for the comparison below.
        const ProgData before(c.image);
        EXPECT_TRUE(c.image.padAndAlign(c.block, c.alignment)) << c.name;
        EXPECT_EQ(layout(c.image), c.expected) << c.name;
        bool equal = false;
        std::ostringstream report;
        // compareBinary counts a missing byte as equal to 0xFF, so the padded image must still
        // match the original; moved or overwritten data would be reported.
        EXPECT_TRUE(c.image.compareBinary(before, equal, report)) << c.name << ": " << report.str();
    }

    // The fill bytes are 0xFF and the data stays in place.
    ProgData image = makeImage(1, {{0x1005, 10}});
    ASSERT_TRUE(image.padAndAlign(16, 16));
    Bytes expected(16, 0xFF);
    const Bytes data = counting(10, 1);
    // Offset 5 is 0x1005 minus the new start 0x1000. Bytes 0 to 4 and byte 15 remain fill.
    std::copy(data.begin(), data.end(), expected.begin() + 5);
    EXPECT_EQ(image.mSegments.at(0x1000), expected);
}

TEST(ProgDataPadding, RefusalsLeaveTheImageUnchanged)
{
    struct Case
    {
        const char* name;
        int lau;
        unsigned long block;
        unsigned long alignment;
        bool result;
        std::string error;
    } cases[] = {
        {"block 1, alignment 1 needs nothing", 1, 1, 1, true, ""},
        {"odd block with bytes", 1, 3, 16, false, ""},
        {"odd block with words", 2, 3, 16, false, ""},
        {"odd alignment with words", 2, 16, 3, false, ""},
        {"block size 0", 1, 0, 16, false, "Block size and alignment must be at least 1."},
        {"alignment 0", 1, 16, 0, false, "Block size and alignment must be at least 1."},
        {"unit size 4", 4, 16, 16, false, ""},
    };
    for (const Case& c : cases)
    {
        ProgData image(true, c.lau);
        // The segments are written straight into the map because addSegment would refuse a unit
        // size of 4. This also leaves mLastError empty, so any text found later comes from
        // padAndAlign.
        image.mSegments = {{0x1005, counting(static_cast<size_t>(c.lau) * 3)}, {0x1010, counting(4)}};
        const auto before = image.mSegments;
        EXPECT_EQ(image.padAndAlign(c.block, c.alignment), c.result) << c.name;
        EXPECT_EQ(image.mSegments, before) << c.name;
        EXPECT_EQ(image.mLastError, c.error) << c.name;
    }

    // Overlapping input and a fill beyond the address space are refused before anything changes.
    ProgData overlap = makeImage(1, {{0x1000, 8}, {0x1004, 8}});
    EXPECT_FALSE(overlap.padAndAlign(16, 16));
    EXPECT_EQ(overlap.mLastError, "Data overlap.");
    EXPECT_EQ(layout(overlap), (std::map<unsigned, size_t>{{0x1000, 8}, {0x1004, 8}}));

    // The start is already aligned, but rounding 16 bytes up to a block of 32 would end at
    // 0x100000010, past the 32-bit range.
    ProgData top = makeImage(1, {{0xFFFFFFF0, 16}});
    EXPECT_FALSE(top.padAndAlign(32, 16));
    EXPECT_EQ(top.mLastError, "Segment exceeds the address space.");
    EXPECT_EQ(layout(top), (std::map<unsigned, size_t>{{0xFFFFFFF0, 16}}));
}

TEST(ProgDataPadding, RandomImagesKeepTheirDataInAlignedWholeBlocks)
{
    // The fixed seed makes every run produce the same images, so a failing round can be repeated.
    std::mt19937 random(1216);
    // The (block, alignment) pairs cover equal sizes, either one larger, and an alignment of 6,
    // which is not a power of two and would break mask-based rounding.
    const std::pair<unsigned long, unsigned long> shapes[] = {{16, 16}, {8, 32}, {32, 8}, {16, 4}, {2, 2}, {4, 6}};
    for (int lau : {1, 2})
    {
        for (const auto& [block, alignment] : shapes)
        {
            for (int round = 0; round < 25; ++round)
            {
                ProgData image(true, lau);
                // Keyed by 64-bit byte address, so that units of both sizes can be looked up in
                // the same way after padding.
                std::map<uint64_t, uint8_t> reference; // byte address to byte
                unsigned address = random() % 64;
                const int segments = 1 + static_cast<int>(random() % 12);
                for (int i = 0; i < segments; ++i)
                {
                    const unsigned units = 1 + random() % 40;
                    Bytes bytes(units * static_cast<unsigned>(lau));
                    for (size_t b = 0; b < bytes.size(); ++b)
                    {
                        bytes[b] = static_cast<uint8_t>(random());
                        reference[uint64_t{address} * static_cast<unsigned>(lau) + b] = bytes[b];
                    }
                    ASSERT_TRUE(image.addSegment(static_cast<int>(address), bytes));
                    // The address advances by at least the length just written, so segments never
                    // overlap and consolidate must succeed. The extra gap is zero or up to 98
                    // units.
                    address += units + random() % 3 * (random() % 50); // often touching, sometimes far
                }
                ASSERT_TRUE(image.consolidate());
                SCOPED_TRACE("lau " + std::to_string(lau) + " block " + std::to_string(block) + " alignment " +
                             std::to_string(alignment) + " round " + std::to_string(round));

                ASSERT_TRUE(image.padAndAlign(block, alignment));
                // Counts the original bytes met in the result. The loop visits only bytes that are
                // present, so a lost one would go unnoticed without the final comparison with the
                // reference size.
                size_t held = 0;
                for (const auto& [start, bytes] : image.mSegments)
                {
                    const uint64_t startByte = uint64_t{start} * static_cast<unsigned>(lau);
                    EXPECT_EQ(startByte % alignment, 0u) << "run at 0x" << std::hex << start;
                    EXPECT_EQ(bytes.size() % block, 0u) << "run at 0x" << std::hex << start;
                    for (size_t b = 0; b < bytes.size(); ++b)
                    {
                        const auto original = reference.find(startByte + b);
                        // A byte without a reference entry was added by padding and must be 0xFF.
                        if (original == reference.end())
                            EXPECT_EQ(bytes[b], 0xFF);
                        else
                        {
                            EXPECT_EQ(bytes[b], original->second);
                            ++held;
                        }
                    }
                }
                EXPECT_EQ(held, reference.size()) << "every data byte is kept";
            }
        }
    }
}

// The address is in units, but the length and the returned count are in bytes. For words, 4 bytes
// from 0x1002 remove units 0x1002 and 0x1003 and leave a piece starting at 0x1004; an odd length
// would split a unit and removes nothing. The range 0x1008 to 0x1038 takes 8 + 4 + 8 = 20 bytes
// from three segments. With the longest length, 3 bytes of the first segment and all 16 of the
// last go, which gives 19.
TEST(ProgDataPadding, RemoveDataBlock)
{
    struct Case
    {
        const char* name;
        ProgData image;
        unsigned address;
        unsigned long length;
        unsigned long removed;
        std::map<unsigned, size_t> expected;
    } cases[] = {
        {"middle of a segment", makeImage(1, {{0x1000, 16}}), 0x1004, 4, 4, {{0x1000, 4}, {0x1008, 8}}},
        {"range covering the segment", makeImage(1, {{0x1000, 16}}), 0x0FF0, 0x20, 16, {}},
        {"head of a segment", makeImage(1, {{0x1000, 16}}), 0x0FF0, 0x14, 4, {{0x1004, 12}}},
        {"tail of a segment", makeImage(1, {{0x1000, 16}}), 0x100C, 0x100, 4, {{0x1000, 12}}},
        {"between segments", makeImage(1, {{0x1000, 16}, {0x1020, 4}}), 0x1010, 0x10, 0,
         {{0x1000, 16}, {0x1020, 4}}},
        {"across several segments", makeImage(1, {{0x1000, 16}, {0x1020, 4}, {0x1030, 16}}), 0x1008, 0x30, 20,
         {{0x1000, 8}, {0x1038, 8}}},
        {"words", makeImage(2, {{0x1000, 16}}), 0x1002, 4, 4, {{0x1000, 4}, {0x1004, 8}}},
        {"odd length with words", makeImage(2, {{0x1000, 16}}), 0x1002, 3, 0, {{0x1000, 16}}},
        {"length 0", makeImage(1, {{0x1000, 16}}), 0x1000, 0, 0, {{0x1000, 16}}},
        {"empty image", ProgData(true, 1), 0x1000, 4, 0, {}},
        {"longest length does not wrap", makeImage(1, {{0x10, 4}, {0xFFFFFFF0, 16}}), 0x11, ~0UL, 19,
         {{0x10, 1}}},
    };
    for (Case& c : cases)
    {
        EXPECT_EQ(c.image.removeDataBlock(c.address, c.length), c.removed) << c.name;
        EXPECT_EQ(layout(c.image), c.expected) << c.name;
    }

    // The kept pieces hold the original bytes.
    ProgData image = makeImage(1, {{0x1000, 16}});
    // The segment holds 1 to 16. Removing 5 to 8 leaves 1 to 4 in place and 9 to 16 under the new
    // start 0x1008.
    image.removeDataBlock(0x1004, 4);
    EXPECT_EQ(image.mSegments.at(0x1000), counting(4, 1));
    EXPECT_EQ(image.mSegments.at(0x1008), counting(8, 9));
}

} // namespace
