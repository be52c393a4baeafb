// The pair coders of the Intel hex reader and writer, against a plain character-by-character reading, on
// every length around their blocks of sixteen pairs and with a bad character at every position.
#include "image/HexDigits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// A digit's value is its position in the table, so b gives 11. find does not look at a string's
// terminator, so a zero byte counts as no digit.
std::optional<int> plainDigit(char c)
{
    const std::string digits = "0123456789ABCDEF";
    const std::string lower = "0123456789abcdef";
    if (const auto at = digits.find(c); at != std::string::npos)
        return static_cast<int>(at);
    if (const auto at = lower.find(c); at != std::string::npos)
        return static_cast<int>(at);
    return std::nullopt;
}

// The bytes the text writes, with their sum; nothing when a character is no digit.
std::optional<std::pair<std::vector<uint8_t>, uint32_t>> plainDecode(const std::string& text)
{
    std::vector<uint8_t> bytes;
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
    {
        const auto high = plainDigit(text[i]);
        const auto low = plainDigit(text[i + 1]);
        if (!high || !low)
            return std::nullopt;
        // The first character is the high half: A5 gives 10 << 4 | 5 = 165. The sum is kept whole,
        // not reduced to a byte.
        bytes.push_back(static_cast<uint8_t>(*high << 4 | *low));
        sum += bytes.back();
    }
    return std::make_pair(bytes, sum);
}

// Upper and lower case are mixed within one text, so a block of sixteen pairs can hold both.
std::string randomDigits(std::mt19937& random, size_t pairs)
{
    const std::string digits = "0123456789ABCDEFabcdef";
    std::string text;
    for (size_t i = 0; i < 2 * pairs; ++i)
        text += digits[random() % digits.size()];
    return text;
}

} // namespace

// Lengths 0 to 50 give zero to three full blocks of sixteen pairs, with each remainder from 0 to
// 15 behind them.
TEST(HexDigits, PairsDecodeAsOneCharacterAtATimeWouldAtEveryLength)
{
    std::mt19937 random(7);
    for (size_t pairs = 0; pairs <= 50; ++pairs)
    {
        const std::string text = randomDigits(random, pairs);
        // The extra byte is a guard that must still be 0xEE afterwards. The sum starts at 5
        // because the decoder has to add to it, not overwrite it.
        std::vector<uint8_t> bytes(pairs + 1, 0xEE);
        uint32_t sum = 5;
        ASSERT_TRUE(decodeHexPairs(text.data(), pairs, bytes.data(), sum)) << text;
        const auto expected = plainDecode(text);
        ASSERT_TRUE(expected);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(pairs)), expected->first) << text;
        EXPECT_EQ(bytes[pairs], 0xEE) << "written past the last pair";
        EXPECT_EQ(sum, 5 + expected->second) << text;
    }
}

// Some of the high-bit characters are digits plus 0x80, such as 0xB0 for 0 and 0xC1 for A, so a
// decoder that dropped the top bit would wrongly accept them. The explicit length 9 keeps the zero
// byte in the list.
TEST(HexDigits, EveryCharacterThatIsNoDigitFailsTheDecodeWhereverItStands)
{
    std::mt19937 random(11);
    // The neighbours of the digit ranges, a space, a line end and bytes with the high bit set.
    const std::string outsiders = std::string("/:@G`g \r\0", 9) + "\x80\xB0\xC1\xE6\xFF";
    // One pair, one short of a block, a full block, and one pair past one and two blocks, so the
    // bad character meets both the block code and the remainder.
    for (size_t pairs : {1u, 15u, 16u, 17u, 33u})
    {
        const std::string good = randomDigits(random, pairs);
        for (size_t position = 0; position < good.size(); ++position)
            for (char outsider : outsiders)
            {
                // A fresh copy each time, so exactly one character is bad. What bytes and sum hold
                // after a failure is not checked.
                std::string text = good;
                text[position] = outsider;
                std::vector<uint8_t> bytes(pairs);
                uint32_t sum = 0;
                EXPECT_FALSE(decodeHexPairs(text.data(), pairs, bytes.data(), sum))
                    << pairs << " pairs, character " << static_cast<int>(static_cast<unsigned char>(outsider))
                    << " at " << position;
            }
    }
}

TEST(HexDigits, BytesEncodeAsPairsOfEitherCaseAndAddToTheSum)
{
    std::mt19937 random(13);
    for (const bool lowerCase : {false, true})
    {
        for (size_t count = 0; count <= 50; ++count)
        {
            std::vector<uint8_t> bytes(count);
            for (auto& byte : bytes)
                byte = static_cast<uint8_t>(random());
            // Fixed values make sure that 0, 9, A and F, the ends of the digit ranges, occur
            // whatever the random bytes are.
            if (count > 2)
            {
                bytes[0] = 0x00;
                bytes[1] = 0xFF;
                bytes[2] = 0x9A;
            }
            // The last # is a guard against writing too far. It is checked and then removed, so
            // that text can be compared whole.
            std::string text(2 * count + 1, '#');
            uint32_t sum = 3;
            encodeHexPairs(bytes.data(), count, text.data(), sum, lowerCase);
            EXPECT_EQ(text.back(), '#') << "written past the last pair";
            text.pop_back();
            std::string expected;
            uint32_t expectedSum = 3;
            for (uint8_t byte : bytes)
            {
                // hexDigits, called for one byte at a time, supplies the expected text, so this
                // holds the block encoder to the same digits in either case.
                expected += hexDigits(byte, 2, lowerCase);
                expectedSum += byte;
            }
            EXPECT_EQ(text, expected) << (lowerCase ? "lower case" : "upper case");
            EXPECT_EQ(sum, expectedSum);
        }
    }
}
