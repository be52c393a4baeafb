/*
 * Exercises TiBootData in both directions: parsing hex text of a boot table into the segments of a
 * ProgData, and encoding a ProgData as bytes or as spaced text. The read tests build their input
 * from shared header, entry and block strings, then check the returned flag, mLastError and
 * mSegments. The write tests pin the exact layout, and the round trip feeds encoder output back to
 * the parser, so a change of byte or word order must be made on both sides. Parser state lives in
 * the object, so independent texts need a new TiBootData.
 */
#include "image/TiBootData.h"

#include "ImageFileTestUtil.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using imagetest::TemporaryDirectory;
using imagetest::writeFile;
using Bytes = std::vector<uint8_t>;
using Segments = ProgData::SegmentMap;

// The key word 0x08AA with its low byte first, then 16 zero bytes: 36 digits, the least that
// passes the start check.
const std::string kHeader = "AA08" + std::string(32, '0');
// Entry point 0x3F8000, then one block of two units at 0x3F8000 and the terminator.
const std::string kEntry = "3F000080";
// Each 16-bit word has its low byte first, but an address has its high word first: 3F00 0080 reads
// as 0x003F and 0x8000, so 0x3F8000. Size 0200 is 2 units, and the data digits 1122 are stored as
// 0x22, 0x11.
const std::string kBlock = "02003F00008011223344";
const std::string kExample = kHeader + kEntry + kBlock + "0000";

std::string toText(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes)
    {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

TEST(TiBootDataRead, PartExample)
{
    TiBootData boot(true, 2);
    ASSERT_TRUE(boot.processData(kExample)) << boot.mLastError;
    EXPECT_EQ(boot.mProgData->mStartAddress, 0x3F8000u);
    EXPECT_EQ(boot.mProgData->mSegments, (Segments{{0x3F8000, {0x22, 0x11, 0x44, 0x33}}}));
    EXPECT_EQ(boot.mParsingState, 2);
}

struct TextCase
{
    std::string name;
    std::string text;
    std::string error; // empty: the text reads
    Segments segments = {};
};

TEST(TiBootDataRead, Cases)
{
    // White space and bytes above 0x7F are dropped before lengths are checked, so a group may be
    // split anywhere. Ending exactly between groups, even after a block header, is success; ending
    // inside a group is an error. A zero size does not stop reading: the block after it, at 0x100,
    // is still stored. The last two cases fail differently: an equal start is refused when the
    // segment is added, while 0x3F8001 lies inside the two units at 0x3F8000 and is found on
    // consolidation.
    const std::vector<TextCase> cases = {
        {"key written the other way round", "08AA" + kExample.substr(4), "Invalid key."},
        {"35 kept characters", kHeader.substr(0, 35), "Not enough data at start."},
        {"35 kept characters among white space", " \n" + kHeader.substr(0, 20) + "\t\r\n " + kHeader.substr(20, 15),
         "Not enough data at start."},
        {"key not hexadecimal", "0A0G" + kExample.substr(4), "Unable to parse key."},
        {"entry cut short", kHeader + "3F00", "Note enough data at entry."},
        {"entry not hexadecimal", kHeader + "3F0X0080", "Unable to parse entry."},
        {"block size cut short", kHeader + kEntry + "02", "Note enough data at block header."},
        {"block address cut short", kHeader + kEntry + "02003F00", "Note enough data at block header."},
        {"block size not hexadecimal", kHeader + kEntry + "0Z00", "Unable to parse blocksize."},
        {"block address not hexadecimal", kHeader + kEntry + "02003F00-080", "Unable to parse address."},
        {"block cut short", kHeader + kEntry + "02003F000080112233", "Note enough data in block."},
        {"block data not hexadecimal", kHeader + kEntry + "02003F0000801122 33 4g", "Unable to parse data."},
        {"ends after the entry point", kHeader + kEntry, ""},
        {"ends after a block header", kHeader + kEntry + "02003F000080", ""},
        {"blocks after the terminator", kExample + "01000000000199AA0000", "",
         {{0x100, {0xAA, 0x99}}, {0x3F8000, {0x22, 0x11, 0x44, 0x33}}}},
        {"white space and high characters inside groups",
         "A A\t0\r\n8" + kHeader.substr(4) + "3F\xC3\xA9" "00 0080" + "0\n2\n0\n0" + kBlock.substr(4) + "00 00", "",
         {{0x3F8000, {0x22, 0x11, 0x44, 0x33}}}},
        {"empty text", " \r\n\t", ""},
        {"same block start twice", kHeader + kEntry + kBlock + kBlock,
         "Unable to add memory segment. Data already exists for this address."},
        {"overlapping blocks", kHeader + kEntry + kBlock + "02003F0001805566 7788",
         "Unable to consolidate image. Data overlap."},
    };
    for (const TextCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TiBootData boot(true, 2);
        const bool ok = boot.processData(c.text);
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(boot.mLastError, c.error);
        if (ok)
        {
            EXPECT_EQ(boot.mProgData->mSegments, c.segments);
        }
    }
}

TEST(TiBootDataRead, SecondCallReadsFurtherBlocks)
{
    TiBootData boot(true, 2);
    ASSERT_TRUE(boot.processData(kHeader + kEntry));
    // Header and entry are not expected again: the object remembers how far it got, so this text
    // must begin with a block. Earlier segments are kept.
    ASSERT_TRUE(boot.processData(kBlock));
    ASSERT_TRUE(boot.processData("0100 0000 1000 AABB 0000"));
    EXPECT_EQ(boot.mProgData->mStartAddress, 0x3F8000u);
    EXPECT_EQ(boot.mProgData->mSegments,
              (Segments{{0x10, {0xBB, 0xAA}}, {0x3F8000, {0x22, 0x11, 0x44, 0x33}}}));
}

TEST(TiBootDataRead, Files)
{
    TemporaryDirectory directory;
    const auto path = directory / "table.hex";
    // The second line break falls inside the block's address, between the two bytes of its low
    // word, so lines carry no meaning to the reader.
    writeFile(path, kHeader + "\r\n" + kEntry + "\n" + kBlock.substr(0, 10) + "\n" + kBlock.substr(10) + "\n0000\n");
    TiBootData boot(true, 2);
    ASSERT_TRUE(boot.load(path)) << boot.mLastError;
    EXPECT_EQ(boot.mProgData->mSegments, (Segments{{0x3F8000, {0x22, 0x11, 0x44, 0x33}}}));

    TiBootData missing(true, 2);
    EXPECT_FALSE(missing.load(directory / "absent.hex"));
    EXPECT_EQ(missing.mLastError, "File not found.");

    TiBootData folder(true, 2);
    // The path exists but is a directory, which must give a different message from a missing file.
    EXPECT_FALSE(folder.load(directory.path()));
    EXPECT_EQ(folder.mLastError, "Unable to read file.");

    writeFile(path, "08AA" + kExample.substr(4));
    TiBootData badKey(true, 2);
    EXPECT_FALSE(badKey.load(path));
    EXPECT_EQ(badKey.mLastError, "Invalid key.");
}

// --- Writing ----------------------------------------------------------------------------------------

TEST(TiBootDataWrite, HeaderOnly)
{
    ProgData image(true, 2);
    image.mStartAddress = 0x123456;
    // These old bytes must vanish: encodeForTransmission replaces the vector's content, while
    // encodeBytes below appends.
    Bytes bytes{1, 2, 3};
    TiBootData::encodeForTransmission(image, bytes);
    Bytes expected{0xAA, 0x08};
    expected.insert(expected.end(), 16, 0);
    expected.insert(expected.end(), {0x12, 0x00, 0x56, 0x34, 0x00, 0x00});
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(bytes.size(), 24u);
}

TEST(TiBootDataWrite, LongSegmentsSplitInto65535Units)
{
    ProgData image(true, 2);
    Bytes data(140000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    // The 140000 bytes are 70000 units, more than a 16-bit size can hold, so they go out as 65535
    // and 4465 units. A start above 0xFFFF makes a swap of the address words visible.
    const uint32_t start = 0x00012345;
    image.mSegments[start] = data;
    Bytes bytes;
    TiBootData::encodeForTransmission(image, bytes);
    // Header 22, two block headers of 6, 140000 data bytes, terminator 2.
    ASSERT_EQ(bytes.size(), 22u + 6 + 131070 + 6 + 8930 + 2);
    auto word = [&](size_t at) { return bytes[at] | (bytes[at + 1] << 8); };
    EXPECT_EQ(word(22), 65535);
    EXPECT_EQ((word(24) << 16) | word(26), static_cast<int>(start));
    // Each unit goes out low byte first.
    EXPECT_EQ(bytes[28], data[1]);
    EXPECT_EQ(bytes[29], data[0]);
    const size_t second = 28 + 131070;
    EXPECT_EQ(word(second), 4465);
    // Addresses advance by units, not bytes: 0x12345 + 0xFFFF = 0x22344, which also carries into
    // the high word.
    EXPECT_EQ((word(second + 2) << 16) | word(second + 4), static_cast<int>(start + 65535));
    EXPECT_EQ(word(bytes.size() - 2), 0);
}

TEST(TiBootDataWrite, TextLayout)
{
    ProgData image(true, 2);
    const std::string empty = TiBootData::encode(image);
    EXPECT_EQ(empty, "AA 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n");

    image.mStartAddress = 0x3F8000;
    image.mSegments[0x3F8000] = {0xab, 0xcd};
    const std::string text = TiBootData::encode(image);
    // A line holds 24 bytes, and the newline takes the place of the space after the last of them.
    // Here the 22 header bytes and the block size fill the first line; the unfinished second line
    // keeps its trailing space.
    EXPECT_EQ(text, "AA 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 3F 00 00 80 01 00\n"
                    "3F 00 00 80 CD AB 00 00 ");
}

TEST(TiBootDataWrite, EncodeBytes)
{
    Bytes bytes{0x77};
    EXPECT_EQ(TiBootData::encodeBytes("08aa", bytes), 1);
    EXPECT_EQ(bytes, (Bytes{0x77, 0xAA, 0x08}));
    bytes.clear();
    // Digits are taken in groups of four and a shorter rest is ignored, so five digits still give
    // one word and three give none.
    EXPECT_EQ(TiBootData::encodeBytes("08aa0", bytes), 1);
    EXPECT_EQ(bytes, (Bytes{0xAA, 0x08}));
    bytes.clear();
    EXPECT_EQ(TiBootData::encodeBytes("08a", bytes), 0);
    EXPECT_TRUE(bytes.empty());
    // Digits that are not hexadecimal raise no error here: the pair "zz" becomes 0x00.
    EXPECT_EQ(TiBootData::encodeBytes("zz12", bytes), 1);
    EXPECT_EQ(bytes, (Bytes{0x12, 0x00}));
}

TEST(TiBootDataRoundTrip, RandomWordImages)
{
    std::mt19937 random(42);
    for (int round = 0; round < 30; ++round)
    {
        SCOPED_TRACE(round);
        ProgData image(true, 2);
        image.mStartAddress = static_cast<uint32_t>(random());
        uint64_t address = random() % 0x400000;
        const int count = static_cast<int>(random() % 5);
        for (int i = 0; i < count; ++i)
        {
            // Sizes are even, so each segment holds whole units. Round 0 allows up to 70000 units,
            // past the 65535 of one block; a segment split that way must come back as one for the
            // maps to match.
            Bytes bytes(2 * (1 + random() % (round == 0 ? 70000 : 500)));
            for (auto& b : bytes)
                b = static_cast<uint8_t>(random());
            image.mSegments[static_cast<uint32_t>(address)] = bytes;
            // The gap of at least one unit keeps segments from touching, so joining neighbours on
            // reading cannot change the map.
            address += bytes.size() / 2 + 1 + random() % 0x10000;
        }
        TiBootData boot(true, 2);
        ASSERT_TRUE(boot.processData(TiBootData::encode(image))) << boot.mLastError;
        EXPECT_EQ(boot.mProgData->mStartAddress, image.mStartAddress);
        EXPECT_EQ(boot.mProgData->mSegments, image.mSegments);

        Bytes bytes;
        TiBootData::encodeForTransmission(image, bytes);
        TiBootData fromBytes(true, 2);
        ASSERT_TRUE(fromBytes.processData(toText(bytes)));
        EXPECT_EQ(fromBytes.mProgData->mSegments, image.mSegments);
    }
}

// Outside bytes: damaged tables must fail or succeed cleanly, never crash or allocate wildly.
TEST(TiBootDataRobustness, MutatedInput)
{
    std::mt19937 random(99);
    ProgData image(true, 2);
    image.mStartAddress = 0x3F8000;
    image.mSegments[0x100] = Bytes(40, 0x5A);
    image.mSegments[0x3F8000] = Bytes(20, 0xA5);
    const std::string original = TiBootData::encode(image);
    const std::string alphabet = "0123456789ABCDEFabcdefFFFF \n\x01\xFFg";
    for (int round = 0; round < 5000; ++round)
    {
        std::string text = original;
        const int edits = 1 + static_cast<int>(random() % 6);
        // Erasing can empty the text, and the modulo by text.size() would then divide by zero.
        for (int e = 0; e < edits && !text.empty(); ++e)
        {
            const size_t at = random() % text.size();
            switch (random() % 3)
            {
            case 0: text[at] = alphabet[random() % alphabet.size()]; break;
            case 1: text.erase(at, 1 + random() % 12); break;
            // substr makes its copy before insert changes the text, so duplicating a piece of the
            // string into itself is well defined.
            default: text.insert(at, text.substr(random() % text.size(), random() % 16)); break;
            }
        }
        TiBootData boot(true, 2);
        boot.processData(text);
    }
}

} // namespace
