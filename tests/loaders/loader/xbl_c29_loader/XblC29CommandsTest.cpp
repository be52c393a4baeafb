/*
 * Checks, without a loader or a peer, how command requests are packed into 16-bit words and how
 * reply codes become modes or text. Addresses travel high word first and data bytes go two to a
 * word, the earlier one in the high half.
 */
#include "loaders/loader/xbl_c29_protocol/XblC29Commands.h"

#include <gtest/gtest.h>

using xblc29::Words;

namespace {

TEST(XblC29Commands, ProgramBlockPadsAnOddLastByteWithFF)
{
    // Three bytes leave half a word over, so 0x56 goes out as 0x56FF; 0xFF is what erased flash
    // reads.
    EXPECT_EQ(xblc29::programBlockWords(0x80000, {0x12, 0x34, 0x56}), (Words{0x23, 0x0008, 0x0000, 0x1234, 0x56FF}));
    EXPECT_EQ(xblc29::programBlockWords(0x10001000, {0xAB, 0xCD}), (Words{0x23, 0x1000, 0x1000, 0xABCD}));
}

TEST(XblC29Commands, ChunkSegmentPadsAnOddLastByteWithZeroAndAddsTheOffset)
{
    // Offset 2 and length 3 select 12 34 56, and the same offset turns 0x80000 into 0x80002.
    const std::vector<std::uint8_t> chunk{0x00, 0x11, 0x12, 0x34, 0x56};
    EXPECT_EQ(xblc29::chunkSegmentWords(0x80000, chunk, 2, 3), (Words{0x23, 0x0008, 0x0002, 0x1234, 0x5600}));
    // The buffer address and the offset add up in 32 bits.
    EXPECT_EQ(xblc29::chunkSegmentWords(0x2000FFFF, chunk, 1, 2), (Words{0x23, 0x2001, 0x0000, 0x1112}));
    // A segment holds the kernel's word count in bytes less four: 16 * 2 - 4 = 28.
    EXPECT_EQ(xblc29::segmentBytes(16), 28u);
    EXPECT_EQ(xblc29::segmentBytes(256), 508u);
}

TEST(XblC29Commands, EraseWordsGrowWithTheSector)
{
    // Mask words go lowest sectors first, at least two of them. Sector 40 is bit 8 of the third
    // word, since 40 = 2 * 16 + 8.
    EXPECT_EQ(xblc29::eraseWords(0), (Words{0x21, 0x0001, 0x0000}));
    EXPECT_EQ(xblc29::eraseWords(31), (Words{0x21, 0x0000, 0x8000}));
    EXPECT_EQ(xblc29::eraseWords(40), (Words{0x21, 0x0000, 0x0000, 0x0100}));
    EXPECT_EQ(xblc29::eraseWords(63), (Words{0x21, 0x0000, 0x0000, 0x0000, 0x8000}));
}

TEST(XblC29Commands, BankModeCodes)
{
    // The valid codes are three times the mode plus one; others give -1.
    const std::pair<std::uint16_t, int> cases[] = {{3, 0}, {6, 1}, {9, 2}, {12, 3}, {0, -1}, {5, -1}, {0xFFFF, -1}};
    for (const auto& [code, mode] : cases)
        EXPECT_EQ(xblc29::bankModeFromCode(code), mode) << code;
}

TEST(XblC29Commands, OtpKwErrorFields)
{
    // Fields are cut from the low end: 4 bits of phase, 8 of module, 8 of stage, then the
    // extension.
    EXPECT_EQ(xblc29::otpKwErrorText(0x123456), "OTP-KW Error encountered: 0x00123456\n- Phase = 0x6\n- Module = 0x45\n"
                                                "- Stage = 0x23\n- Customer key extension = 0x1");
}

TEST(XblC29Commands, HsmRuntimeTexts)
{
    // Version 1.2.3 comes from the high byte of 0x0104, then the low and high bytes of 0x0302; the
    // API version is the low byte of 0x0104.
    EXPECT_EQ(xblc29::hsmRuntimeText({0x7D, 4, 0, 0x0302, 0x0104, 0x0555, 0x0100}),
              "HSMrt launched successfully:\n- Soc Type = F29H85x\n- Device Type = HS-FS\n- HSM Type = HSM_V1\n"
              "- Bin Type = STANDARD\n- TIFS-MCU Version = 1.2.3\n- API Version = 4\n");
    // SoC index above 7, HS-SE, unknown HSM type, OTP-KW runtime.
    EXPECT_EQ(xblc29::hsmRuntimeText({0x7D, 4, 0, 0x0A09, 0x0B0C, 0x0833, 0x02FF}),
              "HSMrt launched successfully:\n- Soc Type = Unknown\n- Device Type = HS-SE\n- HSM Type = Unknown\n"
              "- Bin Type = OTPKW\n- OTP-KW Version = 11.9.10\n- API Version = 12\n");
    EXPECT_EQ(xblc29::hsmRuntimeText({0x7D, 4, 0, 0, 0, 0x07AA, 0x0042}),
              "HSMrt launched successfully:\n- Soc Type = F29P32x\n- Device Type = Unknown\n- HSM Type = Unknown\n"
              "- Bin Type = CUSTOM\n- TIFS-MCU Version = 0.0.0\n- API Version = 0\n");
}

} // namespace
