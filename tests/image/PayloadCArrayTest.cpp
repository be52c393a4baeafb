#include "image/Crc16.h"
#include "image/ProgData.h"

#include "ImageFileTestUtil.h"

#include <gtest/gtest.h>

#include <boost/format.hpp>

#include <random>
#include <sstream>

namespace {

using Bytes = std::vector<uint8_t>;

unsigned short crcOf(const Bytes& bytes)
{
    unsigned short crc = 0;
    Crc16::init(crc);
    for (uint8_t b : bytes)
        Crc16::update(static_cast<unsigned char>(b), crc);
    return crc;
}

// CRC-16/CCITT-FALSE bit by bit, independent of the table-driven class.
unsigned short referenceCrc(const Bytes& bytes)
{
    unsigned crc = 0xFFFF;
    for (uint8_t b : bytes)
    {
        crc ^= static_cast<unsigned>(b) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return static_cast<unsigned short>(crc);
}

TEST(Crc16, CheckValues)
{
    EXPECT_EQ(crcOf(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x29B1);
    EXPECT_EQ(crcOf(Bytes{0, 0}), 0x1D0F);
    EXPECT_EQ(Crc16::mCrcLookup[1], 0x1021);
    EXPECT_EQ(Crc16::mCrcLookup[15], 0xF1EF);

    // Wider values are their bytes, most significant first.
    unsigned short word = 0;
    Crc16::init(word);
    Crc16::update(static_cast<unsigned int>(0x12345678), word);
    Crc16::update(static_cast<unsigned short>(0x9ABC), word);
    EXPECT_EQ(word, crcOf(Bytes{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}));
}

TEST(Crc16, AgreesWithSrecord)
{
    std::mt19937 random(16);
    imagetest::TemporaryDirectory directory;
    for (int round = 0; round < 5; ++round)
    {
        Bytes data(1 + random() % 5000);
        for (auto& b : data)
            b = static_cast<uint8_t>(random());
        const auto file = directory / "d.bin";
        imagetest::writeFile(file, data);
        // srecord's CCITT settings compute another variant; this one is CRC-16/CCITT-FALSE.
        const std::string out = imagetest::run(
            (boost::format("srec_cat %1% -Binary -CRC16_Big_Endian %2% -BROKEN -o - -Binary") % imagetest::quoted(file)
             % data.size())
                .str());
        ASSERT_EQ(out.size(), data.size() + 2);
        const auto expected = static_cast<unsigned short>(static_cast<uint8_t>(out[data.size()]) << 8
                                                          | static_cast<uint8_t>(out[data.size() + 1]));
        EXPECT_EQ(crcOf(data), expected);
        EXPECT_EQ(referenceCrc(data), expected);
    }
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string hex2(unsigned value)
{
    return (boost::format("0x%02x") % value).str();
}

std::string hex4(unsigned value)
{
    return (boost::format("0x%04x") % value).str();
}

// The record lines of an export; the header lines are checked, the date line only for its form.
std::vector<std::string> recordLines(const std::string& text, int width)
{
    const auto lines = linesOf(text);
    EXPECT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0], "/*");
    EXPECT_EQ(lines[1], "\tThis file has been automatically generated - DO NOT EDIT!");
    EXPECT_EQ(lines[2], "\t");
    EXPECT_EQ(lines[3], "\tImage data for: input.hex");
    EXPECT_EQ(lines[4].rfind("\tCreated: ", 0), 0u);
    EXPECT_EQ(lines[5], "*/");
    EXPECT_EQ(lines[6], "#include \"includes.h\"");
    EXPECT_EQ(lines[7], width == 1 ? "const unsigned char ImageData[] = {" : "const uint16_t ImageData[] = {");
    EXPECT_EQ(lines.back(), "};");
    EXPECT_EQ(text.back(), '\n');
    return std::vector<std::string>(lines.begin() + 8, lines.end() - 1);
}

TEST(PayloadCArray, EmptyImage)
{
    ProgData image(true, 1);
    std::string output;
    ASSERT_TRUE(image.payloadHexInCArray(2, false, "input.hex", output));
    EXPECT_EQ(recordLines(output, 2), (std::vector<std::string>{"\t0x0000, 0x1d0f"}));
    ASSERT_TRUE(image.payloadHexInCArray(1, false, "input.hex", output));
    EXPECT_EQ(recordLines(output, 1), (std::vector<std::string>{"\t0x00, 0x00, 0x1d, 0x0f"}));
    EXPECT_NE(output.find("\tCreated: 2"), std::string::npos);
}

TEST(PayloadCArray, ByteImageAsWords)
{
    ProgData image(true, 1);
    image.mSegments[0x100] = {1, 2, 3, 4};
    std::string output;
    ASSERT_TRUE(image.payloadHexInCArray(2, false, "input.hex", output));
    const unsigned crc = referenceCrc({0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x02, 0x01, 0x04, 0x03});
    EXPECT_EQ(recordLines(output, 2),
              (std::vector<std::string>{"\t0x0008, 0x0000, 0x0100, 0x0201, 0x0403, " + hex4(crc) + ",",
                                        "\t0x0000, 0x1d0f"}));
}

TEST(PayloadCArray, WordImageWithBothWidths)
{
    ProgData image(true, 2);
    image.mSegments[0x80] = {0x12, 0x34, 0x56, 0x78};
    const Bytes record{0x00, 0x08, 0x00, 0x00, 0x00, 0x80, 0x12, 0x34, 0x56, 0x78};
    const unsigned crc = referenceCrc(record);
    std::string output;
    ASSERT_TRUE(image.payloadHexInCArray(1, false, "input.hex", output));
    std::string bytesLine = "\t";
    for (uint8_t b : record)
        bytesLine += hex2(b) + ", ";
    bytesLine += hex2(crc >> 8) + ", " + hex2(crc & 0xFF) + ",";
    EXPECT_EQ(recordLines(output, 1), (std::vector<std::string>{bytesLine, "\t0x00, 0x00, 0x1d, 0x0f"}));

    ASSERT_TRUE(image.payloadHexInCArray(2, false, "input.hex", output));
    EXPECT_EQ(recordLines(output, 2),
              (std::vector<std::string>{"\t0x0008, 0x0000, 0x0080, 0x1234, 0x5678, " + hex4(crc) + ",",
                                        "\t0x0000, 0x1d0f"}));
}

TEST(PayloadCArray, BlocksOf32BytesWithUnitAddresses)
{
    ProgData image(true, 2);
    image.mSegments[0x10] = Bytes(20, 0xAA);
    image.mSegments[0x1A] = Bytes(20, 0xBB); // touches the first: merged into one run of 40 bytes
    std::string output;
    ASSERT_TRUE(image.payloadHexInCArray(2, false, "input.hex", output));
    const auto records = recordLines(output, 2);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].substr(0, 25), "\t0x0024, 0x0000, 0x0010, ");
    EXPECT_EQ(records[1].substr(0, 25), "\t0x000c, 0x0000, 0x0020, ");
    EXPECT_EQ(image.mSegments.size(), 1u);
}

TEST(PayloadCArray, Refusals)
{
    ProgData odd(true, 1);
    odd.mSegments[0] = Bytes(33, 1);
    std::string output = "untouched";
    EXPECT_FALSE(odd.payloadHexInCArray(2, false, "input.hex", output));
    EXPECT_EQ(odd.mLastError, "Odd number of bytes not supported.");
    EXPECT_EQ(output, "untouched");
    EXPECT_TRUE(odd.payloadHexInCArray(1, false, "input.hex", output));

    ProgData image(true, 1);
    output = "untouched";
    EXPECT_FALSE(image.payloadHexInCArray(2, true, "input.hex", output));
    EXPECT_EQ(image.mLastError, "Appending CRC not supported.");
    EXPECT_EQ(output, "untouched");
}

} // namespace
