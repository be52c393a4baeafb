/*
 * Checks the Intel hex reader and writer HexData on hand-written records, random images and
 * damaged text, and against the srecord and binutils command line tools. Reading goes through load
 * for files, or processData and processHexLine for text in memory; load merges adjoining records
 * into segments, while the in-memory calls leave them apart until consolidate. Writing goes from a
 * ProgData through encode, into a string or a stream. The base address and the end-of-file flag
 * live in the HexData object, so independent cases use a fresh one.
 */
#include "image/HexData.h"

#include "ImageFileTestUtil.h"

#include <gtest/gtest.h>

#include <boost/format.hpp>

#include <iostream>
#include <random>
#include <regex>
#include <sstream>

namespace {

using imagetest::quoted;
using imagetest::run;
using imagetest::TemporaryDirectory;
using imagetest::writeFile;
using Bytes = std::vector<uint8_t>;
using Segments = ProgData::SegmentMap;

// Appends the checksum pair that makes the record's byte sum 0 (test-side, independent of HexData).
std::string withChecksum(const std::string& record)
{
    // The loop starts past the colon and takes whole pairs. For :0100000055 the sum is 0x56, so
    // the pair is 0x100 - 0x56 = AA. The outer remainder turns 256 into 0 when the sum is already
    // a multiple of 256; without it three digits would be printed.
    unsigned sum = 0;
    for (size_t i = 1; i + 1 < record.size(); i += 2)
        sum += static_cast<unsigned>(std::stoul(record.substr(i, 2), nullptr, 16));
    return record + (boost::format("%02X") % ((256 - sum % 256) % 256)).str();
}

// One text and what load must make of it. The defaults let a failing case stop after ok; segments
// and endOfFile are compared only when ok is true, printed in both cases.
struct ReadCase
{
    std::string name;
    int lau;
    std::string text;
    bool ok;
    Segments segments = {};
    bool endOfFile = false;
    std::string printed = "";
};

TEST(HexDataRead, Cases)
{
    const std::string eof = ":00000001FF\n";
    // A record is a colon followed by digit pairs, so its length is odd. substr(17) and substr(11)
    // drop the record given to withChecksum and leave its checksum pair, which lets the line
    // itself keep lower-case digits. Type 02 shifts its value by 4 bits and type 04 by 16, so
    // 0x1000 and 0x0001 both give 0x10000. In the overlap case the records cover 0 to 3 and 2 to
    // 5.
    const std::vector<ReadCase> cases = {
        {"blank lines, CR LF and lower-case digits", 1,
         ":0400100001020304E2\r\n\r\n \t \r\n:04001400a0b0c0d0" + withChecksum(":04001400A0B0C0D0").substr(17)
             + "\r\n:00000001ff\r\n",
         true, {{0x10, {1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}}}, true},
        {"data after the end-of-file record is still read", 1, eof + ":0100000055AA\n", true, {{0, {0x55}}}, true},
        {"no end-of-file record", 1, ":0100000055AA\n", true, {{0, {0x55}}}, false},
        {"end-of-file record with a byte count of 1", 1, ":0100000100FE\n", false},
        {"type 02 gives base 0x10000", 1, ":020000021000EC\n:0100000055AA\n" + eof, true, {{0x10000, {0x55}}}, true},
        {"type 04 gives base 0x10000", 1, ":020000040001F9\n:0100000055AA\n" + eof, true, {{0x10000, {0x55}}}, true},
        {"type 04 with a byte count of 1", 1, withChecksum(":0100000400") + "\n", false},
        {"start segment record with 4 bytes", 1, withChecksum(":0400000312345678") + "\n" + eof, true, {}, true},
        {"start linear record with 4 bytes", 1, withChecksum(":0400000512345678") + "\n" + eof, true, {}, true},
        {"start linear record with 2 bytes", 1, withChecksum(":020000051234") + "\n", false},
        {"start segment record with 5 bytes", 1, withChecksum(":050000031234567800") + "\n", false},
        {"type 06", 1, withChecksum(":00000006") + "\n", false},
        {"even length", 1, ":0100000055AA0\n", false},
        {"ten characters", 1, ":00000001F\n", false},
        {"no colon", 1, ";0100000055AA\n", false},
        {"short data record", 1, withChecksum(":040000000102") + "\n", false},
        {"byte count above the line", 1, withChecksum(":02000000AA") + "\n", false},
        {"long data record keeps n bytes", 1, withChecksum(":0100000055667788") + "\n", true, {{0, {0x55}}}, false},
        {"data record of no bytes", 1, withChecksum(":00123400") + "\n", true, {}, false},
        {"LAU 2 record fills units 0x100 and 0x101", 2, ":04010000AABBCCDDED\n" + eof, true,
         {{0x100, {0xAA, 0xBB, 0xCC, 0xDD}}}, true},
        {"wrong checksum", 1, ":0100000055AB\n", false, {}, false, "Invalid checksum\n"},
        {"a digit that is not hexadecimal", 1, ":01000000G5AA\n", false, {}, false, "Invalid checksum\n"},
        {"same start twice", 1, ":0100000055AA\n:0100000066" + withChecksum(":0100000066").substr(11) + "\n", false},
        {"odd byte count with LAU 2", 2, withChecksum(":03000000010203") + "\n", false},
        {"overlap at the final merge", 1,
         withChecksum(":0400000001020304") + "\n" + withChecksum(":0400020005060708") + "\n" + eof, false},
    };
    TemporaryDirectory directory;
    for (const ReadCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto path = directory / "case.hex";
        writeFile(path, c.text);
        HexData hex(true, c.lau);
        // The captured text must be fetched before the expectations, or their failure messages
        // would be swallowed. An empty printed also requires that failures other than a bad
        // checksum stay silent.
        testing::internal::CaptureStdout();
        const bool ok = hex.load(path);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(printed, c.printed);
        if (c.ok)
        {
            EXPECT_EQ(hex.mProgData->mSegments, c.segments);
            EXPECT_EQ(hex.hasEndOfFile(), c.endOfFile);
            EXPECT_EQ(hex.mLastError, "");
        }
        else
        {
            EXPECT_EQ(hex.mLastError, "File data error.");
        }
    }
}

TEST(HexDataRead, LauTwoUnitsReadMostSignificantByteFirst)
{
    // Although the image is little-endian, the first byte of each pair is the high one. The record
    // address counts units, not bytes, so 4 bytes from 0x100 reach 0x101.
    HexData hex(true, 2);
    ASSERT_TRUE(hex.processHexLine(":04010000AABBCCDDED"));
    EXPECT_EQ(hex.mProgData->getVal(0x100), 0xAABBu);
    EXPECT_EQ(hex.mProgData->getVal(0x101), 0xCCDDu);
}

TEST(HexDataRead, BaseAddressCarriesOverCalls)
{
    HexData hex(true, 1);
    ASSERT_TRUE(hex.processHexLine(":020000040001F9"));
    // The base stays in the object between calls of processHexLine and processData and applies to
    // later data records: offset 0 in the next one lands at 0x10000.
    EXPECT_EQ(hex.mBaseAddress, 0x10000u);
    ASSERT_TRUE(hex.processData(":0100000055AA\n"));
    ASSERT_TRUE(hex.processHexLine(":020000021000EC"));
    EXPECT_EQ(hex.mBaseAddress, 0x10000u);
    EXPECT_FALSE(hex.hasEndOfFile());
    // A carriage return left over from splitting CR LF text at the line feed is accepted.
    ASSERT_TRUE(hex.processHexLine(":00000001FF\r"));
    EXPECT_TRUE(hex.hasEndOfFile());
    EXPECT_EQ(hex.mProgData->mSegments, (Segments{{0x10000, {0x55}}}));
}

TEST(HexDataRead, ProcessDataEchoesTheFailingPieceAndDoesNotMerge)
{
    HexData hex(true, 1);
    testing::internal::CaptureStdout();
    // The records fill addresses 0 and 1, which load would join. processData leaves two segments,
    // so a caller that needs whole ones has to call consolidate itself.
    EXPECT_TRUE(hex.processData(":0100000055AA\r\n\r\n:0100010066" + withChecksum(":0100010066").substr(11)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(hex.mProgData->mSegments.size(), 2u);

    testing::internal::CaptureStdout();
    // The second record fails because an end-of-file record must have a byte count of 0. The
    // failing piece alone is echoed, and the message differs from the one load gives.
    EXPECT_FALSE(hex.processData(":00000001FF\n:0100000100FE\n:00000001FF"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ":0100000100FE\n");
    EXPECT_EQ(hex.mLastError, "Data error.");

    // Both records are well formed; the second is refused because a segment already starts at
    // address 0.
    HexData refused(true, 1);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(refused.processData(":0100000055AA\n:0100000055AA\n"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(refused.mLastError, "Data error.");
}

TEST(HexDataRead, FilesThatCannotBeRead)
{
    TemporaryDirectory directory;
    HexData missing(true, 1);
    EXPECT_FALSE(missing.load(directory / "absent.hex"));
    EXPECT_EQ(missing.mLastError, "File not found.");

    // A directory exists but cannot be read as a file, so it must not be reported as missing.
    HexData folder(true, 1);
    EXPECT_FALSE(folder.load(directory.path()));
    EXPECT_EQ(folder.mLastError, "Unable to read file.");

    HexData empty(true, 1);
    writeFile(directory / "empty.hex", std::string());
    // A file without records is a success. A caller that wants proof of a complete file has to ask
    // hasEndOfFile.
    EXPECT_TRUE(empty.load(directory / "empty.hex"));
    EXPECT_FALSE(empty.hasEndOfFile());
}

TEST(HexDataRead, Checksum)
{
    // The result is the byte sum modulo 256, not the checksum to write: 0x01 + 0x55 = 0x56, and
    // adding AA makes 0x100 and so 0. A lone last digit is ignored. A character that is no digit
    // gives 255, which differs from the 0 of a good record.
    EXPECT_EQ(HexData::calcChecksum(":0100000055AA"), 0);
    EXPECT_EQ(HexData::calcChecksum(":01000000550"), 0x56);
    EXPECT_EQ(HexData::calcChecksum(":0100000055"), 0x56);
    EXPECT_EQ(HexData::calcChecksum(":01000000xx"), 255);
}

// --- Writing ----------------------------------------------------------------------------------------

ProgData imageOf(int lau, const Segments& segments)
{
    // Assigning the map bypasses addSegment, so segments are stored exactly as given, an empty one
    // included. Keeping them apart and made of whole units is up to the caller.
    ProgData image(true, lau);
    image.mSegments = segments;
    return image;
}

// Byte i is first + i, wrapping after 255, so a lost or misplaced byte shows up in a comparison.
Bytes counting(size_t count, uint8_t first = 0)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

TEST(HexDataWrite, Examples)
{
    EXPECT_EQ(HexData::encode(ProgData(true, 1)), ":00000001FF\n");

    // A record carries at most 32 bytes, so 40 are split into 0x20 at address 0 and 8 at 0x20.
    // Page 0 needs no type 04 record.
    const std::string forty = HexData::encode(imageOf(1, {{0, counting(40)}}));
    EXPECT_EQ(forty, withChecksum(":20000000000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F") + "\n"
                         + withChecksum(":080020002021222324252627") + "\n:00000001FF\n");

    // The address splits into 0x00FA for the type 04 record and 0x0010 for the data record. The
    // page record sums to 0x02 + 0x04 + 0xFA = 0x100, which makes its checksum 00.
    const std::string paged = HexData::encode(imageOf(1, {{0x00FA0010, {0x12, 0x34}}}));
    EXPECT_EQ(paged, ":0200000400FA00\n" + withChecksum(":020010001234") + "\n:00000001FF\n");

    // Pages are counted in units: 0x10000 - 0xFFF8 leaves 8 units, so 16 bytes fit before the
    // border and the other 16 start at offset 0 of page 1.
    const std::string wordImage = HexData::encode(imageOf(2, {{0xFFF8, counting(32)}}));
    EXPECT_EQ(wordImage, withChecksum(":10FFF800000102030405060708090A0B0C0D0E0F") + "\n:020000040001F9\n"
                             + withChecksum(":10000000101112131415161718191A1B1C1D1E1F") + "\n:00000001FF\n");
}

TEST(HexDataWrite, PageChangesBackToZeroAreWritten)
{
    // Both data records carry offset 0, so only the page record in front of each tells them apart.
    const std::string text = HexData::encode(imageOf(1, {{0x10000, {1}}, {0x20000, {2}}}));
    EXPECT_EQ(text, ":020000040001F9\n" + withChecksum(":0100000001") + "\n:020000040002F8\n"
                        + withChecksum(":0100000002") + "\n:00000001FF\n");
    // An empty segment leaves no trace, not even a data record of no bytes.
    EXPECT_EQ(HexData::encode(imageOf(1, {{0, {}}})), ":00000001FF\n");
}

// Random LAU-1 images with gaps and segments that cross 64 KiB pages, at most 1 MiB in all.
Segments randomSegments(std::mt19937& random)
{
    Segments segments;
    uint64_t address = random() % 0x100;
    size_t total = 0;
    const int count = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < count; ++i)
    {
        // Every other segment starts just below a page border.
        if (i % 2 == 1)
            address = ((address >> 16) + 1 + random() % 3) * 0x10000 - (1 + random() % 40);
        // The bound shrinks with the room left, so total cannot pass 1 MiB, as six segments of
        // 200000 bytes would. The check at the end of the loop leaves before the room reaches 0,
        // which would make this a remainder by zero.
        const size_t size = 1 + random() % std::min<size_t>(200000, (1u << 20) - total);
        Bytes bytes(size);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(random());
        segments[static_cast<uint32_t>(address)] = bytes;
        total += size;
        // At least one address is skipped, since a segment starting right at this one's end would
        // be merged with it on reading.
        address += size + 1 + random() % 0x300;
        if (total >= (1u << 20) - 1)
            break;
    }
    return segments;
}

TEST(HexDataWrite, StreamedTextEqualsTheWholeText)
{
    // Images of up to 1 MiB make texts of several pieces; the word image's records still carry bytes.
    std::mt19937 random(20261218);
    std::vector<ProgData> images;
    images.push_back(ProgData(true, 1));
    // 600000 bytes are 300000 units, so the second segment runs from page 3 into page 7 and page
    // records also fall in the middle of the streamed text.
    images.push_back(imageOf(2, {{0xFFF8, counting(32)}, {0x30000, Bytes(600000, 0x5A)}}));
    for (int round = 0; round < 3; ++round)
        images.push_back(imageOf(1, randomSegments(random)));
    for (size_t i = 0; i < images.size(); ++i)
    {
        SCOPED_TRACE(i);
        std::ostringstream streamed;
        ASSERT_TRUE(HexData::encode(images[i], streamed));
        EXPECT_EQ(streamed.str(), HexData::encode(images[i]));
    }

    // A stream that fails is reported, not taken for a written file.
    std::ostringstream failed;
    // The stream is bad before the first write, so encode has to look at its state to return
    // false.
    failed.setstate(std::ios::badbit);
    EXPECT_FALSE(HexData::encode(images.back(), failed));
}

// The segments srecord reads from an Intel hex file: its ranges from srec_info, its bytes by cropping.
Segments srecordSegments(const boost::filesystem::path& file, const TemporaryDirectory& directory)
{
    const std::string info = run("srec_info " + quoted(file) + " -Intel");
    // Cutting at the word keeps numbers in the lines above from matching as ranges. If it is
    // absent, find gives npos and substr throws, so the test fails instead of comparing nothing.
    const std::string data = info.substr(info.find("Data:"));
    const std::regex range("([0-9A-Fa-f]+) - ([0-9A-Fa-f]+)");
    Segments segments;
    for (std::sregex_iterator it(data.begin(), data.end(), range), end; it != end; ++it)
    {
        const auto first = std::stoul((*it)[1].str(), nullptr, 16);
        // srec_info prints the last address of a range itself, while -crop excludes its upper end,
        // hence last + 1 below. The negative offset moves the range down to 0; otherwise the
        // binary file would begin with filler up to the first address.
        const auto last = std::stoul((*it)[2].str(), nullptr, 16);
        const auto bin = directory / "crop.bin";
        run((boost::format("srec_cat %1% -Intel -crop 0x%2$X 0x%3$X -offset -0x%2$X -o %4% -Binary") % quoted(file)
             % first % (last + 1) % quoted(bin))
                .str());
        const std::string bytes = imagetest::readFile(bin);
        segments[static_cast<uint32_t>(first)] = Bytes(bytes.begin(), bytes.end());
    }
    return segments;
}

TEST(HexDataCrossCheck, WrittenImagesEqualSrecordsOwn)
{
    std::mt19937 random(20250107);
    for (int round = 0; round < 4; ++round)
    {
        SCOPED_TRACE(round);
        TemporaryDirectory directory;
        const Segments segments = randomSegments(random);
        std::string inputs;
        int index = 0;
        // Each segment reaches srec_cat as a raw binary with an offset, so the reference file is
        // made without HexData.
        for (const auto& [address, bytes] : segments)
        {
            const auto bin = directory / ("segment" + std::to_string(index++) + ".bin");
            writeFile(bin, bytes);
            inputs += (boost::format(" %1% -Binary -offset 0x%2$X") % quoted(bin) % address).str();
        }
        const auto reference = directory / "ref.hex";
        const auto ours = directory / "ours.hex";
        run("srec_cat" + inputs + " -o " + quoted(reference) + " -Intel");
        writeFile(ours, HexData::encode(imageOf(1, segments)));
        // srec_cmp fails (and run throws) when the two files hold different data.
        run("srec_cmp " + quoted(ours) + " -Intel " + quoted(reference) + " -Intel");

        // The other direction: HexData reads the tool's file. load merges what adjoins, so the
        // expected image is consolidated before the comparison.
        HexData readBack(true, 1);
        ASSERT_TRUE(readBack.load(reference));
        ProgData expected = imageOf(1, segments);
        ASSERT_TRUE(expected.consolidate());
        EXPECT_EQ(readBack.mProgData->mSegments, expected.mSegments);
    }
}

TEST(HexDataCrossCheck, ReadsSrecordGeneratedFiles)
{
    TemporaryDirectory directory;
    const auto file = directory / "x.hex";
    // Upper ends are exclusive. The second range crosses 0x20000 and the third 0x1000000, so each
    // arrives under two base addresses and load must join the parts. The bytes are random, so the
    // expected ones are taken from the file with srecord's own reader.
    run("srec_cat -generate 0x1000 0x1800 -random -generate 0x1FFF0 0x20123 -random -generate 0xFFFFF0 0x1000010 "
        "-random -o " + quoted(file) + " -Intel");
    HexData hex(true, 1);
    ASSERT_TRUE(hex.load(file));
    EXPECT_TRUE(hex.hasEndOfFile());
    const Segments expected = srecordSegments(file, directory);
    // Without this count, two empty maps would pass as equal.
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(hex.mProgData->mSegments, expected);
}

TEST(HexDataCrossCheck, ReadsObjcopyOutputOfALinkedElf)
{
    TemporaryDirectory directory;
    const std::string source = TVX_TEST_DATA_DIR "/hex/page-crossing.s";
    run("as --32 -o " + quoted(directory / "page-crossing.o") + " '" + source + "'");
    // The text section starts 16 bytes below the page border at 0x110000.
    run("ld -m elf_i386 -Ttext=0x10FFF0 -Tdata=0x200000 -o " + quoted(directory / "page-crossing.elf") + " "
        + quoted(directory / "page-crossing.o"));
    const auto file = directory / "page-crossing.hex";
    run("objcopy -O ihex " + quoted(directory / "page-crossing.elf") + " " + quoted(file));
    const std::string text = imagetest::readFile(file);
    // The input must really hold type 04 and type 05 records, or the comparison would pass without
    // covering them. Type 05 gives a start address and adds no data.
    ASSERT_NE(text.find(":02000004"), std::string::npos);
    ASSERT_NE(text.find(":04000005"), std::string::npos);

    HexData hex(true, 1);
    ASSERT_TRUE(hex.load(file));
    EXPECT_EQ(hex.mProgData->mSegments, srecordSegments(file, directory));
    EXPECT_EQ(hex.mProgData->mSegments.begin()->first, 0x10FFF0u);
}

TEST(HexDataRoundTrip, WordImagesReadBackEqual)
{
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round)
    {
        Segments segments;
        uint64_t address = random() % 0x30000;
        for (int i = 0; i < 4; ++i)
        {
            // The byte count must be even, since a unit has two bytes.
            Bytes bytes(2 * (1 + random() % 300));
            for (auto& b : bytes)
                b = static_cast<uint8_t>(random());
            segments[static_cast<uint32_t>(address)] = bytes;
            // Addresses advance by units, half the byte count, and at least one is left free.
            // consolidate then cannot join two of the segments, and the original map is what must
            // come back.
            address += bytes.size() / 2 + 1 + random() % 0x20000;
        }
        HexData hex(true, 2);
        ASSERT_TRUE(hex.processData(HexData::encode(imageOf(2, segments))));
        EXPECT_TRUE(hex.hasEndOfFile());
        // processData stores record by record, at most 32 bytes each, so the pieces have to be
        // joined before they can equal the original segments.
        ASSERT_TRUE(hex.mProgData->consolidate());
        EXPECT_EQ(hex.mProgData->mSegments, segments);
    }
}

// A file is read in large chunks: lines that cross a chunk's end, a record longer than a chunk (its extra
// characters count towards the checksum only), CR LF ends and a last line without a line feed read as
// the same text does line by line in memory.
TEST(HexDataRead, FilesReadAsTheirLinesAreWhereverChunksEnd)
{
    // Records made here, byte by byte with their sums, to keep the large text quick to build.
    const auto record = [](std::vector<unsigned> fields, size_t zeroPairs)
    {
        // The fields are the record's bytes from the count to the data, and just the low 8 bits of
        // each are written and summed. The zeros go in before the checksum and add nothing to it.
        static const char digits[] = "0123456789ABCDEF";
        std::string line = ":";
        unsigned sum = 0;
        for (unsigned field : fields)
        {
            line += digits[field >> 4 & 0xF];
            line += digits[field & 0xF];
            sum += field & 0xFF;
        }
        line += std::string(2 * zeroPairs, '0');
        const unsigned checksum = (256 - sum % 256) % 256;
        line += digits[checksum >> 4];
        line += digits[checksum & 0xF];
        return line;
    };
    std::mt19937 random(99);
    std::string text;
    Bytes expected;
    uint32_t address = 0;
    bool longWritten = false;
    while (text.size() < 1200 * 1024)
    {
        // The address hits each border exactly because the length below is cut there: at 0xFFF0 at
        // most 0x10000 - 0xFFF0 = 16 bytes are taken. Without the cut a record would run over the
        // end of its page.
        if (address % 0x10000 == 0 && address != 0)
            text += record({2, 0, 0, 4, address >> 24, address >> 16 & 0xFF}, 0) + "\n";
        Bytes bytes(std::min<uint32_t>(1 + random() % 32, 0x10000 - address % 0x10000));
        std::vector<unsigned> fields{static_cast<unsigned>(bytes.size()), address >> 8 & 0xFF, address & 0xFF, 0};
        for (auto& byte : bytes)
        {
            byte = static_cast<uint8_t>(random());
            fields.push_back(byte);
        }
        // Once, pairs of zeros past the data, more than a chunk of them: read and summed, not stored.
        const size_t zeroPairs = !longWritten && text.size() > 300 * 1024 ? 300 * 1024 : 0;
        // Once set it stays set, so a single line gets the 2 * 300 * 1024 = 614400 extra zeros.
        longWritten = longWritten || zeroPairs != 0;
        text += record(fields, zeroPairs) + (random() % 2 == 0 ? "\r\n" : "\n");
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        address += static_cast<uint32_t>(bytes.size());
    }
    // With no line feed behind it, this record must still be read, or hasEndOfFile would be false.
    text += ":00000001FF";
    TemporaryDirectory directory;
    writeFile(directory / "big.hex", text);
    HexData fromFile(true, 1);
    ASSERT_TRUE(fromFile.load(directory / "big.hex"));
    EXPECT_TRUE(fromFile.hasEndOfFile());
    EXPECT_EQ(fromFile.mProgData->mSegments, (Segments{{0, expected}}));

    // The same failure at the same line: the first bad line ends the read.
    std::string damaged = text;
    // The middle falls inside the long record, which starts soon after 307200 characters and runs
    // for more than 614400, in a text that ends soon after 1228800. The x thus stands among digits
    // that are not stored, and load must fail all the same because they count towards the
    // checksum.
    damaged[damaged.size() / 2] = 'x';
    writeFile(directory / "damaged.hex", damaged);
    HexData damagedFile(true, 1);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(damagedFile.load(directory / "damaged.hex"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(damagedFile.mLastError, "File data error.");
}

// Outside bytes: randomly damaged hex texts must fail or succeed cleanly, never crash.
TEST(HexDataRobustness, MutatedInput)
{
    std::mt19937 random(1234);
    // The first segment crosses the border at 0x10000 and the second lies in page 3, so the damage
    // can also hit type 04 records.
    ProgData image = imageOf(1, {{0xFFF0, counting(100)}, {0x30000, counting(20)}});
    const std::string original = HexData::encode(image);
    const std::string alphabet = "0123456789ABCDEFabcdef:\r\n \tFF00G";
    TemporaryDirectory directory;
    // Failing lines are echoed to cout, so its buffer is swapped for sink. It has to be put back
    // before sink is destroyed; an ASSERT in the loop would return without doing that, so use
    // EXPECT there.
    std::streambuf* saved = std::cout.rdbuf();
    std::ostringstream sink;
    std::cout.rdbuf(sink.rdbuf());
    for (int round = 0; round < 3000; ++round)
    {
        std::string text = original;
        const int edits = 1 + static_cast<int>(random() % 6);
        for (int e = 0; e < edits; ++e)
        {
            const size_t at = random() % text.size();
            switch (random() % 4)
            {
            case 0: text[at] = alphabet[random() % alphabet.size()]; break;
            case 1: text[at] = static_cast<char>(random()); break;
            case 2: text.erase(at, 1 + random() % 8); break;
            default: text.insert(at, text.substr(random() % text.size(), random() % 20)); break;
            }
            // An erase can take the whole text, and the next random() % text.size() would then
            // divide by zero.
            if (text.empty())
                text = ":";
        }
        HexData inMemory(random() % 2 == 0, 1 + static_cast<int>(random() % 2));
        // The result is ignored, since either outcome is right as long as the call returns.
        inMemory.processData(text);
        // Every tenth round also goes through a file. It exists and can be read, so bad data is
        // the one failure allowed.
        if (round % 10 == 0)
        {
            writeFile(directory / "m.hex", text);
            HexData fromFile(true, 2);
            if (!fromFile.load(directory / "m.hex"))
            {
                EXPECT_EQ(fromFile.mLastError, "File data error.");
            }
        }
    }
    std::cout.rdbuf(saved);
}

} // namespace

// Inputs that once broke the reader, each read as the fuzzer read it (mode byte: bit 0 little endian,
// bit 1 units of 2 bytes). They must fail or succeed cleanly under the sanitizers.
TEST(HexDataRobustness, InputsThatOnceFailed)
{
    // The explicit length is needed because the text contains zero bytes, and construction from
    // the bare literal would stop at the first.
    const std::string inputs[] = {
        std::string("\x3a\x20\x20\x20\x20\x20\x20\x20\x20\x20\x20\x20\x3a\x30\x32\x30"
                    "\x30\x30\x32\x30\x32\x46\x41\x0a\x3a\x00\x00\x00\xbb\x00\x56\x00"
                    "\x00\x00\x32\x30\x32\x30\x32\x46\x20\x20\x20\x20\x20\x41\xd8\xd8"
                    "\xd8\xd8\xd8\xd8\xd8\xd8\xd8\xd8\xd8\xd8\xd8\xd8\xd8\xd8\xd8\xd8"
                    "\xd8\xd8\xd8\xd8\xd8\xd8\xd8\xd8\xd8\xd8\xd8\xd8\x8a\x3a\x00\x00"
                    "\x00\xbb\x00\x56\x00\x00\x00\x32\x30",
                    89),
    };
    for (const auto& input : inputs)
    {
        // The mode byte is cut off before the text is read. A mode of 3 would mean little-endian
        // with units of 2 bytes, a mode of 0 big-endian with units of 1.
        HexData reader((input[0] & 1) != 0, (input[0] & 2) != 0 ? 2 : 1);
        testing::internal::CaptureStdout();
        reader.processData(input.substr(1));
        testing::internal::GetCapturedStdout();
    }
}
