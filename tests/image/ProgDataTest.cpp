/*
 * Tests how an image stores, merges, reads and copies its segments. A table drives most of it:
 * each case gets a fresh image, runs one action on it, and then has its result, last error and
 * whole segment map compared, with an optional extra check. Two further tests cover the
 * independence of copies, including nested loaders, and compare getVal with a plain scan on random
 * images. Refused operations are expected to leave earlier segments as they were, which is why the
 * full map is compared even when an action fails.
 */
#include "image/ProgData.h"

#include "ProgDataTestUtil.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;
using Segments = ProgData::SegmentMap;

// One row of the table. The unit size and byte order configure the image before the action runs;
// an action may also replace the image altogether, as the filtered copy cases do.
struct EdgeCase
{
    std::string name;
    int lau;
    bool littleEndian;
    // Builds the image and returns the result of the operation under test.
    std::function<bool(ProgData&)> act;
    bool expectedResult;
    std::string expectedError;
    Segments expectedSegments;
    // Left empty when the result, error and segments say enough; the loop tests for that, since
    // calling an empty std::function throws.
    std::function<void(const ProgData&)> check = {};
};

// Four distinct bytes with B0 as the lowest, so the stored order can be read directly from the
// expected segments.
const uint32_t kDword = 0xB3B2B1B0;

// Provides one segment, one note and one loader, so that a case can show which of the three an
// operation removes and which it keeps.
ProgData imageWithNotesAndLoader()
{
    ProgData image = makeImage(1, {{0x10, 4}});
    image.addNote(std::string("note"));
    ProgData loader = makeImage(1, {{0x20, 2}});
    image.addLoader(loader);
    return image;
}

TEST(ProgData, EdgeCases)
{
    // With two-byte units, byte order decides which half of a dword comes first, but each unit is
    // stored high byte first. Little endian 0xB3B2B1B0 becomes the words 0xB1B0 and 0xB3B2, hence
    // B1 B0 B3 B2; big endian gives B3 B2 B1 B0.
    const std::vector<EdgeCase> cases = {
        {"dword little endian, bytes", 1, true,
         [](ProgData& p) { return p.addSegment(0, std::vector<uint32_t>{kDword}); }, true, "",
         {{0, {0xB0, 0xB1, 0xB2, 0xB3}}}},
        {"dword big endian, bytes", 1, false,
         [](ProgData& p) { return p.addSegment(0, std::vector<uint32_t>{kDword}); }, true, "",
         {{0, {0xB3, 0xB2, 0xB1, 0xB0}}}},
        {"dword little endian, words", 2, true,
         [](ProgData& p) { return p.addSegment(0, std::vector<uint32_t>{kDword}); }, true, "",
         {{0, {0xB1, 0xB0, 0xB3, 0xB2}}}},
        {"dword big endian, words", 2, false,
         [](ProgData& p) { return p.addSegment(0, std::vector<uint32_t>{kDword}); }, true, "",
         {{0, {0xB3, 0xB2, 0xB1, 0xB0}}}},
        {"word little endian, bytes", 1, true,
         [](ProgData& p) { return p.addSegment(0, std::vector<uint16_t>{0x1234}); }, true, "",
         {{0, {0x34, 0x12}}}},
        {"empty lists store nothing", 2, true,
         [](ProgData& p) {
             // All three calls use address 0 and succeed, and the expected map is empty: an empty
             // list must not leave an entry behind that would occupy the address.
             return p.addSegment(0, Bytes{}) && p.addSegment(0, std::vector<uint16_t>{}) &&
                    p.addSegment(0, std::vector<uint32_t>{});
         },
         true, "", {}},
        {"byte count not a multiple of the unit", 2, true,
         [](ProgData& p) { return p.addSegment(0x10, counting(4)) && p.addSegment(0x20, counting(3)); }, false,
         "Invalid number of bytes.", {{0x10, counting(4)}}},
        {"same start address", 2, true,
         [](ProgData& p) { return p.addSegment(0x10, counting(4)) && p.addSegment(0x10, counting(2, 9)); },
         false, "Data already exists for this address.", {{0x10, counting(4)}}},
        {"pair overload", 1, true,
         [](ProgData& p) { return p.addSegment(std::make_pair(0x10u, counting(2))); }, true, "",
         {{0x10, counting(2)}}},
        {"overlap at A + 1 is stored, then refused by consolidate", 2, true,
         [](ProgData& p) {
             // Four bytes cover units 0x10 and 0x11, so the second segment overlaps the first by
             // one unit. addSegment accepts it because the start addresses differ; the overlap
             // comes to light only in consolidate, which must leave both segments unmerged.
             EXPECT_TRUE(p.addSegment(0x10, counting(4)));
             EXPECT_TRUE(p.addSegment(0x11, counting(4, 9)));
             return p.consolidate();
         },
         false, "Data overlap.", {{0x10, counting(4)}, {0x11, counting(4, 9)}}},
        {"touching segments merge", 1, true,
         [](ProgData& p) {
             // Added in descending order, yet merged by address: 0x100 plus 16 bytes ends exactly
             // at 0x110, and the counting values run on from 15 to 16.
             return p.addSegment(0x110, counting(16, 16)) && p.addSegment(0x100, counting(16)) && p.consolidate();
         },
         true, "", {{0x100, counting(32)}}},
        {"a gap of one unit keeps segments apart", 1, true,
         [](ProgData& p) {
             // The first segment ends before 0x110 and the second starts at 0x111, so unit 0x110
             // is missing and merging would have to invent data.
             return p.addSegment(0x100, counting(16)) && p.addSegment(0x111, counting(16)) && p.consolidate();
         },
         true, "", {{0x100, counting(16)}, {0x111, counting(16)}}},
        {"segment reaching past 0xFFFFFFFF", 1, true,
         [](ProgData& p) { return p.addSegment(0x10, counting(1)) && p.addSegment(-1, counting(2)); }, false,
         "Segment exceeds the address space.", {{0x10, counting(1)}}},
        {"word segment reaching past 0xFFFFFFFF", 2, true,
         [](ProgData& p) { return p.addSegment(std::make_pair(0xFFFFFFFEu, counting(6))); },
         false, "Segment exceeds the address space.", {}},
        {"last unit at 0xFFFFFFFF is accepted and merges", 2, true,
         [](ProgData& p) {
             // Two units from 0xFFFFFFFE end exactly at 2^32, which is still allowed; a third
             // would be refused. An end address kept in 32 bits would wrap to 0 here and spoil
             // both the range check and the merge.
             return p.addSegment(std::make_pair(0xFFFFFFFEu, counting(4))) &&
                    p.addSegment(std::make_pair(0xFFFFFFFCu, counting(4))) && p.consolidate();
         },
         true, "", {{0xFFFFFFFC, {0, 1, 2, 3, 0, 1, 2, 3}}},
         [](const ProgData& p) { EXPECT_EQ(p.getVal(0xFFFFFFFF), 0x0203u); }},
        {"unit size 4 refuses every segment", 4, true,
         [](ProgData& p) { return p.addSegment(0, counting(4)); }, false, "Unsupported unit size.", {}},
        {"unit size 0 refuses even an empty one", 0, true,
         [](ProgData& p) { return p.addSegment(0, Bytes{}); }, false, "Unsupported unit size.", {}},
        {"gaps read erased bytes", 1, true, [](ProgData& p) { return p.addSegment(0x10, Bytes{0x5A}); }, true, "",
         {{0x10, {0x5A}}},
         [](const ProgData& p) {
             // Checks the units directly before and after the only stored byte, where an
             // off-by-one in the lookup would show.
             EXPECT_EQ(p.getVal(0x0F), 0xFFu);
             EXPECT_EQ(p.getVal(0x10), 0x5Au);
             EXPECT_EQ(p.getVal(0x11), 0xFFu);
         }},
        {"gaps read 0xFFFFFFFF with words; a unit reads high byte first", 2, true,
         [](ProgData& p) { return p.addSegment(0x10, Bytes{0x12, 0x34}); }, true, "", {{0x10, {0x12, 0x34}}},
         [](const ProgData& p) {
             // The stored unit is 0x12 * 256 + 0x34. The gap value 0xFFFFFFFF lies outside the
             // range of a word, so callers can tell a gap from a stored 0xFFFF; with single bytes
             // they cannot.
             EXPECT_EQ(p.getVal(0x10), 0x1234u);
             EXPECT_EQ(p.getVal(0x11), 0xFFFFFFFFu);
         }},
        {"a word unit reads the same in big endian", 2, false,
         [](ProgData& p) { return p.addSegment(0x10, Bytes{0x12, 0x34}); }, true, "", {{0x10, {0x12, 0x34}}},
         [](const ProgData& p) { EXPECT_EQ(p.getVal(0x10), 0x1234u); }},
        {"bounds", 2, true, [](ProgData& p) { return p.addSegment(0x8000, counting(8)); }, true, "",
         {{0x8000, counting(8)}},
         [](const ProgData& p) {
             // Eight bytes are four units, so the top address 0x8004 is one past the last unit,
             // not the last unit itself.
             EXPECT_EQ(p.getBottomAddress(), 0x8000u);
             EXPECT_EQ(p.getTopAddress(), 0x8004u);
         }},
        {"bounds of an empty image", 2, true, [](ProgData&) { return true; }, true, "", {},
         [](const ProgData& p) {
             EXPECT_EQ(p.getBottomAddress(), 0u);
             EXPECT_EQ(p.getTopAddress(), 0u);
         }},
        {"filtered copy keeps a segment inside the range", 1, true,
         [](ProgData& p) {
             // A filter range is a start and a length in units. The first segment fills its range
             // exactly and is kept; the one at 0x9000 lies outside.
             ProgData source = makeImage(1, {{0x8000, 0x100}, {0x9000, 4}});
             p = ProgData(source, {{0x8000, 0x100}});
             return true;
         },
         true, "", {{0x8000, counting(0x100, 1)}}},
        {"filtered copy drops a segment straddling the range end", 1, true,
         [](ProgData& p) {
             // The segment at 0x80F0 runs to 0x8110, past the range end 0x8100, and is dropped
             // whole rather than trimmed. The kept segment counts from 0x21 because makeImage
             // filled it second. The start address and the notes are carried over regardless of
             // the filter.
             ProgData source = makeImage(1, {{0x80F0, 0x20}, {0x8000, 0x10}});
             source.mStartAddress = 0x8004;
             source.addNote(std::string("kept"));
             p = ProgData(source, {{0x7000, 0x10}, {0x8000, 0x100}});
             return true;
         },
         true, "", {{0x8000, counting(0x10, 0x21)}},
         [](const ProgData& p) {
             EXPECT_EQ(p.mStartAddress, 0x8004u);
             EXPECT_EQ(p.getNoteAsString(0), "kept");
         }},
        {"filtered copy with a range up to the top of the address space", 2, true,
         [](ProgData& p) {
             // 0x200 bytes are 0x100 units, so both segment and range end at 2^32. A range end
             // computed in 32 bits would become 0 and drop the segment.
             ProgData source = makeImage(2, {{0xFFFFFF00, 0x200}});
             p = ProgData(source, {{0xFFFFFF00, 0x100}});
             return true;
         },
         true, "", {{0xFFFFFF00, counting(0x200, 1)}}},
        {"prune leaves the segments", 1, true,
         [](ProgData& p) {
             p = imageWithNotesAndLoader();
             p.prune();
             return true;
         },
         true, "", {{0x10, counting(4, 1)}},
         [](const ProgData& p) {
             EXPECT_TRUE(p.mNotes.empty());
             EXPECT_EQ(p.mLoader, nullptr);
         }},
        {"eraseAllSegments leaves notes and loader", 1, true,
         [](ProgData& p) {
             p = imageWithNotesAndLoader();
             p.eraseAllSegments();
             return true;
         },
         true, "", {},
         [](const ProgData& p) {
             EXPECT_EQ(p.getNoteAsString(0), "note");
             ASSERT_NE(p.mLoader, nullptr);
             EXPECT_EQ(p.mLoader->mSegments.size(), 1u);
         }},
    };

    for (const EdgeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        ProgData image(c.littleEndian, c.lau);
        // The checks do not stop at the first mismatch, so a broken case shows its result, error
        // and segments together, labelled by the trace above.
        EXPECT_EQ(c.act(image), c.expectedResult);
        EXPECT_EQ(image.mLastError, c.expectedError);
        EXPECT_EQ(image.mSegments, c.expectedSegments);
        if (c.check)
            c.check(image);
    }
}

// The original is changed after copying, at three levels: its own segments, its loader and the
// loader's loader. A copy that shared any of these would show the change.
TEST(ProgData, CopiesAreDeepAndIndependent)
{
    ProgData inner = makeImage(1, {{0x1, 1}});
    ProgData loader = makeImage(2, {{0x20, 2}});
    loader.addLoader(inner);
    ProgData image = makeImage(2, {{0x10, 4}});
    image.mStartAddress = 0x1234;
    // The error text belongs to the copied state too, so a copy can report a failure that happened
    // on the original.
    image.mLastError = "earlier";
    image.addNote(std::string("n"));
    image.addLoader(loader);

    ProgData copy(image);
    image.mSegments[0x10][0] = 0xEE;
    image.mLoader->mSegments.clear();
    image.mLoader->mLoader->mSegments.clear();

    EXPECT_EQ(copy.mSegments.at(0x10), counting(4, 1));
    EXPECT_EQ(copy.mStartAddress, 0x1234u);
    EXPECT_EQ(copy.mLastError, "earlier");
    EXPECT_EQ(copy.mLauInBytes, 2);
    EXPECT_EQ(copy.getNoteAsString(0), "n");
    ASSERT_NE(copy.mLoader, nullptr);
    EXPECT_EQ(copy.mLoader->mSegments.size(), 1u);
    ASSERT_NE(copy.mLoader->mLoader, nullptr);
    EXPECT_EQ(copy.mLoader->mLoader->mSegments.size(), 1u);

    // The filtered copy carries the loader image whole, whatever the filter.
    ProgData filtered(copy, {});
    EXPECT_TRUE(filtered.mSegments.empty());
    ASSERT_NE(filtered.mLoader, nullptr);
    EXPECT_EQ(filtered.mLoader->mSegments.size(), 1u);
}

// The straightforward scan over every segment, as the reference for the ordered-map lookup.
unsigned scanVal(const ProgData& image, unsigned address)
{
    const unsigned lau = static_cast<unsigned>(image.mLauInBytes);
    for (const auto& [start, bytes] : image.mSegments)
    {
        // Relies on the map being sorted by start address: once a segment begins beyond the
        // address, no later one can contain it.
        if (start > address)
            break;
        if (address < start + bytes.size() / lau)
        {
            // Converts the distance in units to a byte offset; a word is then put together high
            // byte first, whatever the image's byte order.
            const size_t offset = (address - start) * lau;
            return lau == 2 ? bytes[offset] * 256u + bytes[offset + 1] : bytes[offset];
        }
    }
    return lau == 1 ? 0xFFu : 0xFFFFFFFFu;
}

TEST(ProgData, GetValMatchesTheScanOnRandomImages)
{
    std::mt19937 random(20261216);
    for (int lau : {1, 2})
    {
        for (int round = 0; round < 20; ++round)
        {
            ProgData image(true, lau);
            // A start above 0 leaves a gap below the first segment, so lookups before any data are
            // covered as well.
            unsigned address = random() % 8;
            for (int i = 0; i < 30; ++i)
            {
                const unsigned units = 1 + random() % 6;
                Bytes bytes(units * static_cast<unsigned>(lau));
                for (auto& b : bytes)
                    b = static_cast<uint8_t>(random());
                ASSERT_TRUE(image.addSegment(static_cast<int>(address), bytes));
                // Advancing by at least the units written rules out overlap, for which the scan
                // and the lookup could give different answers.
                address += units + random() % 3; // touching or with a gap
            }
            // Runs a few units past the last segment so that reads beyond the end are compared
            // too.
            for (unsigned a = 0; a < address + 4; ++a)
                ASSERT_EQ(image.getVal(a), scanVal(image, a)) << "lau " << lau << " address " << a;
        }
    }
}

} // namespace
