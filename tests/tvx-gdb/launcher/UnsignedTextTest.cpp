// The text-to-number helper of the GDB tools: decimal or 0x hexadecimal, bounded, and nothing else.
#include "tvx-gdb/launcher/UnsignedText.h"

#include <gtest/gtest.h>

namespace unsigned_text_cases
{
namespace
{

TEST(UnsignedText, AcceptsDecimalAndHexadecimalUpToTheMaximum)
{
    // The largest values of 32 and 64 bits. The rows take each maximum itself and the number after
    // it.
    constexpr unsigned long long kMax32 = 4294967295ull;
    constexpr unsigned long long kMax64 = 18446744073709551615ull;
    // Leading zeros do not mean octal, so "0012" is 12, and they do not count against the length:
    // twenty hexadecimal digits are accepted when the value is 1. One above the 64-bit maximum
    // would wrap to 0 if overflow were not detected. The row with 2147483647 shows that the bound
    // is the argument and not a fixed width.
    const struct
    {
        const char* text;
        unsigned long long maximum;
        bool accepted;
        unsigned long long value;
    } cases[] = {
        {"4294967295", kMax32, true, 4294967295ull},
        {"0xFFFFFFFF", kMax32, true, 4294967295ull},
        {"0Xff", kMax32, true, 255},
        {"0012", kMax32, true, 12},
        {"0", kMax32, true, 0},
        {"0x0", kMax32, true, 0},
        {"18446744073709551615", kMax64, true, kMax64},
        {"0xFFFFFFFFFFFFFFFF", kMax64, true, kMax64},
        {"4294967296", kMax32, false, 0},
        {"0x100000000", kMax32, false, 0},
        {"18446744073709551616", kMax64, false, 0},
        {"0x10000000000000000", kMax64, false, 0},
        {"-1", kMax32, false, 0},
        {"+5", kMax32, false, 0},
        {" 5", kMax32, false, 0},
        {"5 ", kMax32, false, 0},
        {"", kMax32, false, 0},
        {"0x", kMax32, false, 0},
        {"0X", kMax32, false, 0},
        {"12.0", kMax32, false, 0},
        {"1e3", kMax32, false, 0},
        {"0x1g", kMax32, false, 0},
        {"abc", kMax32, false, 0},
        {"2147483648", 2147483647ull, false, 0},
        {"0x00000000000000000001", kMax64, true, 1},
        {"x10", kMax64, false, 0},
        {"1_000", kMax64, false, 0},
    };
    for (const auto& each : cases)
    {
        // A value that no row expects. After a refusal it must still be 99, so the helper may
        // write its result only on success; the 0 in refused rows is not compared.
        unsigned long long value = 99;
        EXPECT_EQ(parseUnsignedText(each.text, each.maximum, value), each.accepted) << "'" << each.text << "'";
        EXPECT_EQ(value, each.accepted ? each.value : 99ull) << "'" << each.text << "'";
    }
}

} // namespace
} // namespace unsigned_text_cases
