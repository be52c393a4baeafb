/*
 * Checks that a holder's address survives the trip to text and back, and that parsing refuses
 * every other spelling tried, clearing the output pointer and filling the error.
 */
#include "emu/EmuAdapterHandle.h"

#include <gtest/gtest.h>

TEST(EmuAdapterHandle, FormattedTextReadsBackAsTheSameHolder)
{
    const EmuAdapterHandle holder;
    const std::string text = formatEmuAdapterHandle(&holder);
    ASSERT_EQ(text.substr(0, 2), "0x");
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 2), std::string::npos);
    const EmuAdapterHandle* read = nullptr;
    std::string error;
    ASSERT_TRUE(parseEmuAdapterHandle(text, read, error)) << error;
    EXPECT_EQ(read, &holder);
}

TEST(EmuAdapterHandle, OtherTextsAreRefused)
{
    // Refusals include zero, a leading zero (0x01), uppercase digits (0x1F), surrounding blanks,
    // and 0x1234567890abcdef0, which has 17 digits.
    const char* const texts[] = {"", "0x", "0x0", "0x12zz", "1234", "0x1 ", " 0x1", "0X1f", "0x1F", "0x01",
                                 "0x-1", "0x+1", "0x11111111111111111", "0x1234567890abcdef0", "x1"};
    for (const char* text : texts)
    {
        SCOPED_TRACE(text);
        // Starts as a non-null address, so the null check below proves that the parser cleared it.
        const EmuAdapterHandle* read = reinterpret_cast<const EmuAdapterHandle*>(&texts);
        std::string error;
        EXPECT_FALSE(parseEmuAdapterHandle(text, read, error));
        EXPECT_EQ(read, nullptr);
        EXPECT_EQ(error.substr(0, 32), "Invalid emulator adapter handle:");
    }
    // Sixteen digits are the most an address has.
    const EmuAdapterHandle* read = nullptr;
    std::string error;
    // The resulting pointer refers to no real holder and must not be dereferenced; only acceptance
    // is checked.
    EXPECT_TRUE(parseEmuAdapterHandle("0xffffffffffffffff", read, error)) << error;
}
