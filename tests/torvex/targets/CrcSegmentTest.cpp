/*
 * Checks the CRC arithmetic in ReverseCrc32 and the patch segment that ChipDef::calcCrcSegment
 * builds for an image. The arithmetic tests run the register backward and forward again and
 * compare it with python3 crcmod as an independent reference. The segment tests add the computed
 * segment to the image, list the bytes from the highest address down to the lowest and expect the
 * register to end at 0. The last tests cover the failures and the exact room needed at the end of
 * the range.
 */
#include "ChipJson.h"

#include "torvex/targets/ChipDef.h"
#include "torvex/targets/ReverseCrc32.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>

using namespace chipjson;
using SegmentMap = ChipDef::SegmentMap;

namespace {

// Two lower-case digits per byte, high half first, so 0x5A becomes "5a". This is the form
// bytes.fromhex reads, and it has no characters the shell would treat specially.
std::string toHex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t byte : bytes)
    {
        hex += digits[byte >> 4];
        hex += digits[byte & 0xF];
    }
    return hex;
}

// CRC-32/MPEG-2 by Debian's python3-crcmod, over four zero bytes and then `bytes`. The shift-in register
// over `bytes` from 0xFFFFFFFF is 0 exactly when this is 0 (the leading zeros turn the direct form into
// the shift-in form, times x^32).
uint32_t crcmodMpeg2AfterFourZeros(const std::vector<uint8_t>& bytes)
{
    // The hex text is the script's only argument. An empty list would give no argument at all, so
    // python would stop with an error and the function would throw.
    const std::string command = "/usr/bin/python3 -c 'import sys, crcmod.predefined; "
                                "f = crcmod.predefined.mkCrcFun(\"crc-32-mpeg\"); "
                                "print(f(bytes(4) + bytes.fromhex(sys.argv[1])))' "
                                + toHex(bytes);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run python3");
    // A 32-bit value has at most ten decimal digits, so one line fits with plenty of room.
    char line[64] = {};
    const bool read = fgets(line, sizeof line, pipe) != nullptr;
    // The pipe is closed before the result of the read is judged, so it is closed on the failure
    // path too. The exit status is only known at this point.
    const int status = pclose(pipe);
    if (!read || status != 0)
        throw std::runtime_error("python3 crcmod failed");
    return static_cast<uint32_t>(std::stoul(line));
}

// The bytes the chip's CRC check runs over: addresses from `top` down to `bottom`, the bytes of each address
// in image order, 0xFF where the image (data plus patch segment) has none.
std::vector<uint8_t> checkedBytes(const SegmentMap& image, unsigned unitBytes, uint32_t top, uint32_t bottom)
{
    std::vector<uint8_t> bytes;
    // The counter has 64 bits so that top + 1 can't wrap at 0xFFFFFFFF. It is compared first and
    // lowered afterwards, so the body sees top first and bottom last, even when bottom is 0. From
    // 0x113 down to 0x100 that makes 20 addresses.
    for (uint64_t address = top + uint64_t{1}; address-- > bottom;)
    {
        std::vector<uint8_t> unit(unitBytes, 0xFF);
        for (const auto& [start, data] : image)
        {
            // The division drops a trailing byte that doesn't fill an address, so such an address
            // keeps its 0xFF filling.
            if (address >= start && address < start + data.size() / unitBytes)
                std::copy_n(data.begin() + (address - start) * unitBytes, unitBytes, unit.begin());
        }
        bytes.insert(bytes.end(), unit.begin(), unit.end());
    }
    return bytes;
}

// The range is passed as the text of a JSON array. The only sector runs from 0 to 0xFFFF and so
// covers the CRC ranges used in these tests.
std::string crcChip(const std::string& crcRange, int dataWidth)
{
    return chip(R"("memory":{"flash":{"crc_range":)" + crcRange + R"(,"alignment":16,"block_size":8,"banks":[)"
                    + bank("B0", sector("S0", 0, 0xFFFF)) + "]}}",
                dataWidth);
}

using Segment = std::pair<unsigned int, std::vector<uint8_t>>;

} // namespace

// Entry 1 is the CRC-32 polynomial, entry 2 is the same shifted left by one bit, and entry 3 is
// the XOR of the two.
TEST(ReverseCrc32, TableHeads)
{
    EXPECT_EQ(ReverseCrc32::mCrcLookup[0], 0x00000000u);
    EXPECT_EQ(ReverseCrc32::mCrcLookup[1], 0x04C11DB7u);
    EXPECT_EQ(ReverseCrc32::mCrcLookup[2], 0x09823B6Eu);
    EXPECT_EQ(ReverseCrc32::mCrcLookup[3], 0x0D4326D9u);
    EXPECT_EQ(ReverseCrc32::mCrcRevLookupIndex[0], 0);
    EXPECT_EQ(ReverseCrc32::mCrcRevLookupIndex[1], 169);
    EXPECT_EQ(ReverseCrc32::mCrcRevLookupIndex[2], 87);
    EXPECT_EQ(ReverseCrc32::mCrcRevLookupIndex[3], 254);
    // The low bytes of the 256 table entries are all different, so a low byte identifies its
    // entry. The index table is that inverse, which is what makes a step backward possible.
    for (unsigned v = 0; v < 256; ++v)
        EXPECT_EQ(ReverseCrc32::mCrcLookup[ReverseCrc32::mCrcRevLookupIndex[v]] & 0xFF, v);
}

// With no bytes the register keeps its start value 0xFFFFFFFF. A new byte enters at the low end of
// the register, which is why 0x5A shows up as a plain XOR.
TEST(ReverseCrc32, ForwardMatchesReferenceTool)
{
    EXPECT_EQ(ReverseCrc32::calcForward({}), 0xFFFFFFFFu);
    const std::vector<uint8_t> check{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(ReverseCrc32::calcForward(check), 0x466A5B7Au);
    EXPECT_EQ(ReverseCrc32::updateByte(0x5A, 0xFFFFFFFF), 0x5Au ^ 0x4E08BFB4u);

    // Shift-in register over A || B (B four bytes) = direct CRC over 00000000 || A, XOR B read big-endian.
    std::mt19937 random(7);
    std::vector<uint8_t> data(61);
    for (auto& byte : data)
        byte = static_cast<uint8_t>(random());
    const std::vector<uint8_t> head(data.begin(), data.end() - 4);
    // byteArrayToLong takes the lowest byte first, so passing the last four bytes from back to
    // front reads them as a big-endian number.
    const uint32_t tail = ReverseCrc32::byteArrayToLong({data[60], data[59], data[58], data[57]});
    EXPECT_EQ(ReverseCrc32::calcForward(data), crcmodMpeg2AfterFourZeros(head) ^ tail);
}

// The lengths run from 0 to 16, so the empty list is included and must leave the register
// unchanged.
TEST(ReverseCrc32, BackwardThenForwardReturnsToStart)
{
    std::mt19937 random(11);
    for (int round = 0; round < 100; ++round)
    {
        const uint32_t start = static_cast<uint32_t>(random());
        std::vector<uint8_t> bytes(round % 17);
        for (auto& byte : bytes)
            byte = static_cast<uint8_t>(random());
        uint32_t crc = start;
        ReverseCrc32::calcReverse(bytes, crc);
        // calcReverse undoes the bytes in list order, so going forward must feed them from the
        // last to the first to come back to the start value.
        for (auto it = bytes.rbegin(); it != bytes.rend(); ++it)
            crc = ReverseCrc32::updateByte(*it, crc);
        EXPECT_EQ(crc, start);
    }

    // Calls in a row act as one call over the joined lists.
    uint32_t split = 0x12345678;
    uint32_t joined = split;
    ReverseCrc32::calcReverse({1, 2, 3}, split);
    // The register is passed by reference and carries the state from one call to the next, so the
    // second call goes on where the first one stopped.
    const uint32_t patch = ReverseCrc32::calcReverse({4, 5}, split);
    EXPECT_EQ(ReverseCrc32::calcReverse({1, 2, 3, 4, 5}, joined), patch);
    EXPECT_EQ(split, joined);
}

// Four bytes fill the whole 32-bit register, so a word can be found for any pair of start and end
// values.
TEST(ReverseCrc32, InverseCrcTakesTheRegisterFromAToB)
{
    std::mt19937 random(2024);
    for (int i = 0; i < 10000; ++i)
    {
        const uint32_t a = static_cast<uint32_t>(random());
        const uint32_t b = static_cast<uint32_t>(random());
        const auto w = ReverseCrc32::longToByteArray(ReverseCrc32::inverseCRC(a, b));
        uint32_t crc = a;
        // longToByteArray puts the lowest byte first, so counting down from 3 feeds the word from
        // its highest byte.
        for (int k = 3; k >= 0; --k)
            crc = ReverseCrc32::updateByte(w[k], crc);
        ASSERT_EQ(crc, b) << a << " " << b;
    }
}

TEST(ReverseCrc32, ByteArrays)
{
    EXPECT_EQ(ReverseCrc32::longToByteArray(0x11223344), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(ReverseCrc32::byteArrayToLong({0x44, 0x33, 0x22, 0x11, 0x99}), 0x11223344u);
    EXPECT_EQ(ReverseCrc32::byteArrayToLong({0x44}), 0x44u);
}

// The 16 data bytes take 0x100 to 0x10F, and the segment goes directly behind them at 0x110. It
// has four patch bytes followed by 0x00 and 0xFF.
TEST(CrcSegment, ByteAddressedChip)
{
    ChipDef chipDef;
    setOrFail(chipDef, crcChip("[256,511]", 1));
    SegmentMap image{{0x100, {}}};
    for (int i = 0; i < 16; ++i)
        image[0x100].push_back(static_cast<uint8_t>(i * 7 + 3));
    // Segments wholly below the range or starting above it play no part.
    SegmentMap withOutsiders = image;
    withOutsiders[0x40] = {1, 2, 3};
    withOutsiders[0x300] = {4, 5, 6};

    Segment segment;
    ASSERT_TRUE(chipDef.calcCrcSegment(image, segment)) << chipDef.getLastError();
    EXPECT_EQ(segment.first, 0x110u);
    ASSERT_EQ(segment.second.size(), 6u);
    EXPECT_EQ(segment.second[4], 0x00);
    EXPECT_EQ(segment.second[5], 0xFF);

    Segment again;
    ASSERT_TRUE(chipDef.calcCrcSegment(withOutsiders, again));
    EXPECT_EQ(again, segment);

    image.insert(segment);
    // The check starts at 0x113, the last of the four patch bytes. The two bytes behind it, at
    // 0x114 and 0x115, are not part of the sum.
    const auto checked = checkedBytes(image, 1, 0x113, 0x100);
    EXPECT_EQ(ReverseCrc32::calcForward(checked), 0u);
    EXPECT_EQ(crcmodMpeg2AfterFourZeros(checked), 0u);
}

// Each address holds two bytes here. The first block fills 0x8000 to 0x8003 and the second 0x8010
// to 0x8011, so the 12 addresses between them count as 0xFF bytes.
TEST(CrcSegment, WordAddressedChipFillsGapsWithErasedWords)
{
    ChipDef chipDef;
    setOrFail(chipDef, crcChip("[32768,65535]", 2));
    SegmentMap image{{0x8000, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}}, {0x8010, {0xA5, 0x5A, 0x01, 0x02}}};

    Segment segment;
    ASSERT_TRUE(chipDef.calcCrcSegment(image, segment)) << chipDef.getLastError();
    EXPECT_EQ(segment.first, 0x8012u);
    ASSERT_EQ(segment.second.size(), 6u); // three addresses
    EXPECT_EQ(segment.second[4], 0x00);
    EXPECT_EQ(segment.second[5], 0x00);

    // A trailing byte that fills no address changes nothing.
    SegmentMap withOddByte = image;
    withOddByte[0x8010].push_back(0x77);
    Segment again;
    ASSERT_TRUE(chipDef.calcCrcSegment(withOddByte, again));
    EXPECT_EQ(again, segment);

    image.insert(segment);
    // The patch fills the two addresses 0x8012 and 0x8013, so the check starts at the second. The
    // closing zero word at 0x8014 stays outside.
    const auto checked = checkedBytes(image, 2, 0x8013, 0x8000);
    EXPECT_EQ(checked.size(), 0x14u * 2);
    EXPECT_EQ(ReverseCrc32::calcForward(checked), 0u);
    EXPECT_EQ(crcmodMpeg2AfterFourZeros(checked), 0u);
}

TEST(CrcSegment, Failures)
{
    const std::vector<uint8_t> sixteen(16, 0x42);
    // Some rows worked out: 16 bytes from 0xF8 end at 0x107 and cross the start of the range, and
    // 16 bytes from 0x1F8 end at 0x207. 0xFB bytes from 0x100 leave 0x1FB to 0x1FF free, five
    // bytes where six are needed.
    struct Case
    {
        std::string crcRange; // empty: the definition has none
        SegmentMap image;
        std::string message;
    } cases[] = {
        {"[256,511]", {{0xF8, sixteen}}, "Data extends below CRC range (from 0xF8)."},
        {"[256,511]", {{0x100, {1}}, {0x1F8, sixteen}}, "Data extends above CRC range (to 0x207)."},
        {"", {{0x100, sixteen}}, "No data found in CRC range."},
        {"[256,511]", {}, "No data found in CRC range."},
        {"[256,511]", {{0x40, sixteen}, {0x300, sixteen}}, "No data found in CRC range."},
        {"[0,255]", {{0x300, sixteen}}, "No data found in CRC range."},
        {"[256,511]", {{0x100, std::vector<uint8_t>(0xFB, 1)}}, "Unable to place CRC segment at 0x1FB."},
        {"[256,511]", {{0x100, sixteen}, {0x108, {1, 2, 3, 4}}}, "Data overlap."},
        // Overlap is found before anything is walked, even far below the range.
        {"[256,511]", {{0x10, sixteen}, {0x18, {1}}, {0x100, sixteen}}, "Data overlap."},
    };
    for (const auto& c : cases)
    {
        ChipDef chipDef;
        setOrFail(chipDef, c.crcRange.empty() ? withBanks("[" + bank("B0", sector("S0", 0, 0xFFFF)) + "]")
                                              : crcChip(c.crcRange, 1));
        // Filled with marker values, so the last check in the loop proves that a failed call
        // leaves the caller's segment as it was.
        Segment segment{7, {9}};
        EXPECT_FALSE(chipDef.calcCrcSegment(c.image, segment)) << c.message;
        EXPECT_EQ(chipDef.getLastError(), c.message);
        EXPECT_EQ(segment, (Segment{7, {9}}));
    }
}

TEST(CrcSegment, ExactFitAtTheEndOfTheRange)
{
    ChipDef chipDef;
    setOrFail(chipDef, crcChip("[256,511]", 1));
    Segment segment;
    // Last data address 0x1F9 = end - 6: the six bytes fill 0x1FA..0x1FF.
    ASSERT_TRUE(chipDef.calcCrcSegment({{0x100, std::vector<uint8_t>(0xFA, 1)}}, segment));
    EXPECT_EQ(segment.first, 0x1FAu);
    // Last data address 0x1FA = end - 5: one byte too many.
    EXPECT_FALSE(chipDef.calcCrcSegment({{0x100, std::vector<uint8_t>(0xFB, 1)}}, segment));

    ChipDef wordChip;
    setOrFail(wordChip, crcChip("[256,511]", 2));
    // 0xFD addresses of two bytes end at 0x1FC, which leaves exactly the three addresses the six
    // bytes need. One address more leaves only two, and the call fails.
    ASSERT_TRUE(wordChip.calcCrcSegment({{0x100, std::vector<uint8_t>(0xFD * 2, 1)}}, segment));
    EXPECT_EQ(segment.first, 0x1FDu); // three addresses 0x1FD..0x1FF
    EXPECT_FALSE(wordChip.calcCrcSegment({{0x100, std::vector<uint8_t>(0xFE * 2, 1)}}, segment));
    EXPECT_EQ(wordChip.getLastError(), "Unable to place CRC segment at 0x1FE.");
}
