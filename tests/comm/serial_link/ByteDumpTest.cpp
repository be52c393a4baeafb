/*
 * Checks that byteDump writes its sign and two lower-case hex digits per byte, also for negative
 * char values.
 */
#include "comm/serial_link/SerialLink.h"

#include <gtest/gtest.h>

TEST(ByteDump, TwoLowerCaseDigitsBehindEachSign)
{
    EXPECT_EQ(byteDump('+', std::vector<char>{0x41, 0x0D}), "+41+0d");
    EXPECT_EQ(byteDump('-', std::vector<unsigned char>{0x00, 0xFF, 0xAB}), "-00-ff-ab");
    EXPECT_EQ(byteDump(' ', std::vector<char>{static_cast<char>(0xE4)}), " e4");
    EXPECT_EQ(byteDump('+', std::vector<char>{}), "");
}
