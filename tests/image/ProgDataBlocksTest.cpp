/*
 * Tests how ProgData turns its address-to-bytes segments into output: a map of bounded blocks for
 * programming, one filled block for the whole image, or a block for an address window. Addresses
 * count units of one or two bytes while sizes count bytes, so the expected values of word images
 * advance by half the byte count. The size functions are checked against the blocks they describe,
 * and a bounded child process checks that a huge window costs no memory.
 */
#include "image/ProgData.h"

#include "ProgDataTestUtil.h"
#include "support/MemoryBoundChild.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;
using Blocks = ProgData::SegmentMap;

// Swaps the two bytes of each 16-bit word and leaves an odd last byte in place: 1 2 3 becomes 2 1
// 3.
Bytes swappedPairs(const Bytes& bytes)
{
    Bytes swapped(bytes);
    for (size_t i = 0; i + 1 < swapped.size(); i += 2)
        std::swap(swapped[i], swapped[i + 1]);
    return swapped;
}

TEST(ProgDataBlocks, WordImageIsCutIntoBoundedBlocks)
{
    ProgData image(true, 2);
    const Bytes data = counting(70);
    ASSERT_TRUE(image.addSegment(0x8000, data));
    // 32 bytes are 16 words, so block addresses rise by 0x10; the 70 bytes split into 32, 32 and a
    // rest of 6.
    const Blocks plain = {{0x8000, Bytes(data.begin(), data.begin() + 32)},
                          {0x8010, Bytes(data.begin() + 32, data.begin() + 64)},
                          {0x8020, Bytes(data.begin() + 64, data.end())}};
    Blocks swapped;
    for (const auto& [address, bytes] : plain)
        swapped[address] = swappedPairs(bytes);

    Blocks blocks;
    EXPECT_TRUE(image.getBinaryDataForProgramming(32, blocks, false));
    EXPECT_EQ(blocks, plain);

    // Cleared before each call, because entries already in the map are kept and would hide the new
    // result.
    blocks.clear();
    EXPECT_TRUE(image.getBinaryDataForProgramming(32, blocks, true));
    EXPECT_EQ(blocks, swapped);

    blocks.clear();
    EXPECT_TRUE(image.getBinaryDataForGdbProgramming(32, blocks));
    // The GDB form has no swap flag: for word images it always delivers swapped bytes.
    EXPECT_EQ(blocks, swapped);
}

TEST(ProgDataBlocks, ByteImageIsNeverSwappedAndBlocksNeverSpanSegments)
{
    ProgData image(true, 1);
    ASSERT_TRUE(image.addSegment(0x100, counting(40)));
    // The first segment ends at 0x100 + 40 = 0x128, exactly where this one starts. The 8 bytes
    // left over from the first are still not joined with these 4.
    ASSERT_TRUE(image.addSegment(0x128, counting(4, 40))); // touches the first
    for (bool gdb : {false, true})
    {
        Blocks blocks;
        // The swap flag is set on purpose: with one-byte units it must have no effect.
        EXPECT_TRUE(gdb ? image.getBinaryDataForGdbProgramming(32, blocks)
                        : image.getBinaryDataForProgramming(32, blocks, true));
        const Blocks expected = {
            {0x100, counting(32)}, {0x120, counting(8, 32)}, {0x128, counting(4, 40)}};
        EXPECT_EQ(blocks, expected) << "gdb " << gdb;
    }
}

TEST(ProgDataBlocks, ExistingEntriesAreKept)
{
    ProgData image(true, 2);
    ASSERT_TRUE(image.addSegment(0x8000, counting(70)));
    // A one-byte entry sits at the first block's address. The call must still succeed, leave that
    // entry as it is and add only the blocks for 0x8010 and 0x8020.
    Blocks blocks = {{0x8000, Bytes{0xAA}}};
    EXPECT_TRUE(image.getBinaryDataForProgramming(32, blocks, false));
    EXPECT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks.at(0x8000), Bytes{0xAA});
    EXPECT_EQ(blocks.at(0x8010), counting(32, 32));
}

TEST(ProgDataBlocks, BadBlockSizes)
{
    ProgData image(true, 2);
    ASSERT_TRUE(image.addSegment(0x8000, counting(8)));
    Blocks blocks;
    // Zero is refused by the return value, whereas a negative size throws std::length_error. In
    // both cases the map stays empty.
    EXPECT_FALSE(image.getBinaryDataForProgramming(0, blocks, false));
    EXPECT_FALSE(image.getBinaryDataForGdbProgramming(0, blocks));
    EXPECT_TRUE(blocks.empty());
    EXPECT_THROW(image.getBinaryDataForProgramming(-1, blocks, false), std::length_error);
    EXPECT_THROW(image.getBinaryDataForGdbProgramming(-32, blocks), std::length_error);
    EXPECT_TRUE(blocks.empty());
}

TEST(ProgDataBlocks, WholeImageFillsGaps)
{
    ProgData bytes = makeImage(1, {{0x10, 4}, {0x20, 4}});
    // The image numbers its bytes from 1 across segments, so the first holds 1 to 4 and the second
    // 5 to 8. Between them, 0x14 to 0x1F are 12 fill bytes.
    Bytes expected = counting(4, 1);
    expected.insert(expected.end(), 12, 0xFF);
    const Bytes second = counting(4, 5);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(bytes.getAsSingleBinaryBlock(0xFF), expected);

    // Each segment is one word. Only address 0x12 is unused, and that gap costs two fill bytes.
    ProgData words = makeImage(2, {{0x10, 2}, {0x11, 2}, {0x13, 2}});
    EXPECT_EQ(words.getAsSingleBinaryBlock(0x00), (Bytes{1, 2, 3, 4, 0, 0, 5, 6}));

    EXPECT_TRUE(ProgData(true, 1).getAsSingleBinaryBlock(0xFF).empty());

    // At the top of the address space the length must not wrap.
    ProgData top = makeImage(1, {{0xFFFFFF00, 1}, {0xFFFFFFFF, 1}});
    // From 0xFFFFFF00 to 0xFFFFFFFF inclusive are 0x100 bytes; the address after the last one
    // would be 0 in 32 bits.
    EXPECT_EQ(top.getAsSingleBinaryBlock(0xFF).size(), 0x100u);
}

TEST(ProgDataBlocks, AddressWindows)
{
    const ProgData bytes = makeImage(1, {{0x10, 4}, {0x20, 4}});
    const ProgData words = makeImage(2, {{0x10, 4}, {0x20, 4}});
    const ProgData empty(true, 1);
    struct Case
    {
        const char* name;
        // A reference, so the images above must outlive the table.
        const ProgData& image;
        unsigned address;
        unsigned size;
        // A window is filled before and between held bytes but ends at the last held byte inside
        // it. From 0x0C with 16 bytes, that gives 4 fill bytes and the 4 held ones, not 16. A
        // window without held bytes gives an empty block, as does an odd size for a word image.
        Bytes expected;
    } cases[] = {
        {"cut after the last held byte", bytes, 0x0C, 16, {0, 0, 0, 0, 1, 2, 3, 4}},
        {"inner gap filled", bytes, 0x12, 0x10, {3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6}},
        {"window inside a segment", bytes, 0x11, 2, {2, 3}},
        {"window between segments", bytes, 0x14, 0x0C, {}},
        {"window after the image", bytes, 0x30, 0x10, {}},
        {"size 0", bytes, 0x10, 0, {}},
        {"word window", words, 0x11, 4, {3, 4}},
        {"word window with gap", words, 0x1E, 6, {0, 0, 0, 0, 5, 6}},
        {"odd size with words", words, 0x10, 3, {}},
        {"empty image", empty, 0x10, 4, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.image.getBinaryBlock(c.address, c.size, 0), c.expected) << c.name;

    // A window at the top of the address space whose end lies beyond it.
    const ProgData top = makeImage(1, {{0xFFFFFFFE, 2}});
    // Two fill bytes for 0xFFFFFFFC and 0xFFFFFFFD, then the two held bytes; the window's end must
    // not wrap to a low address.
    EXPECT_EQ(top.getBinaryBlock(0xFFFFFFFC, 0x10, 0xEE), (Bytes{0xEE, 0xEE, 1, 2}));
}

TEST(ProgDataBlocks, SizesAreCountedWithoutFilling)
{
    const ProgData bytes = makeImage(1, {{0x10, 4}, {0x20, 4}});
    const ProgData words = makeImage(2, {{0x10, 4}, {0x20, 4}});
    // Holds both ends of the 32-bit address space, so its full size of 0x100000000 needs a type
    // wider than 32 bits.
    const ProgData far = makeImage(1, {{0x0, 16}, {0xFFFFFFF0, 16}});
    for (const ProgData* image : {&bytes, &words, &far})
    {
        // For the far image the size is compared with a constant, since building the block would
        // take 4 GiB.
        EXPECT_EQ(image->getSingleBinaryBlockSize(), image == &far ? 0x100000000u : image->getAsSingleBinaryBlock(0).size());
        for (const auto& [address, size] : {std::pair<unsigned, unsigned>{0x0C, 16}, {0x12, 0x10}, {0x14, 0x0C},
                                            {0x1E, 6}, {0x10, 3}, {0x10, 0}})
            EXPECT_EQ(image->getBinaryBlockSize(address, size), image->getBinaryBlock(address, size, 0).size())
                << std::hex << address << " " << size;
    }
    EXPECT_EQ(ProgData(true, 1).getSingleBinaryBlockSize(), 0u);
    // This window stops one byte short of the last address, and its final byte is held, so nothing
    // is cut off.
    EXPECT_EQ(far.getBinaryBlockSize(0x0, 0xFFFFFFFF), 0xFFFFFFFFu);
}

// A window as wide as the address space over a few bytes: the block holds those bytes, and nothing the size
// of the window is ever allocated.
TEST(ProgDataBlocks, WideWindowOverASmallImageStaysSmall)
{
    const auto outcome = memorybound::runBounded(
        []
        {
            // The image is built inside the child. The first window runs past the top of the
            // address space, the second would need 1.5 GiB if filled, and the third needs 0x1000
            // fill bytes before the 0x20 held ones, hence 0x1020.
            const ProgData image = makeImage(1, {{0x1000, 32}});
            return image.getBinaryBlock(0x1000, 0xFFFFFFFF, 0xFF) == counting(32, 1) &&
                   image.getBinaryBlock(0x1000, 0x60000000, 0x00) == counting(32, 1) &&
                   image.getBinaryBlock(0x0, 0xFFFFFFFF, 0xFF).size() == 0x1020;
        });
    EXPECT_EQ(outcome, memorybound::Outcome::Held) << memorybound::describe(outcome);
}

} // namespace
