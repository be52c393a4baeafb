#include "image/HexDigits.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Every two characters, the first in the low byte, as the byte they write, or -1 when either is no digit.
const std::array<int16_t, 65536>& pairValues()
{
    static const std::array<int16_t, 65536> values = [] {
        std::array<int16_t, 65536> pairs{};
        for (unsigned index = 0; index < pairs.size(); ++index)
        {
            const int high = hexDigitValue(static_cast<char>(index & 0xFF));
            const int low = hexDigitValue(static_cast<char>(index >> 8));
            pairs[index] = static_cast<int16_t>((high | low) < 0 ? -1 : high << 4 | low);
        }
        return pairs;
    }();
    return values;
}

#if defined(__SSE2__)
// Sixteen pairs (32 characters) into sixteen bytes; false when a character is no digit.
bool decodeSixteenPairs(const char* digits, uint8_t* bytes, __m128i& sums)
{
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digits));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digits + 16));
    __m128i values[2];
    int valid = 0xFFFF;
    const __m128i characters[2] = {first, second};
    for (int half = 0; half < 2; ++half)
    {
        const __m128i c = characters[half];
        // Signed compares: bytes from 0x80 up read as negative and fall outside both ranges.
        const __m128i digit =
            _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
        const __m128i lower = _mm_or_si128(c, _mm_set1_epi8(0x20));
        const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                             _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
        valid &= _mm_movemask_epi8(_mm_or_si128(digit, letter));
        // A digit's value is its low four bits, plus 9 for a letter.
        values[half] = _mm_add_epi8(_mm_and_si128(c, _mm_set1_epi8(0x0F)), _mm_and_si128(letter, _mm_set1_epi8(9)));
    }
    if (valid != 0xFFFF)
        return false;
    // Each 16-bit lane holds a pair, its first digit in the low byte: that digit times 16 plus the second.
    __m128i pairs[2];
    for (int half = 0; half < 2; ++half)
        pairs[half] = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(values[half], 4), _mm_set1_epi16(0x00F0)),
                                   _mm_srli_epi16(values[half], 8));
    const __m128i packed = _mm_packus_epi16(pairs[0], pairs[1]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), packed);
    sums = _mm_add_epi64(sums, _mm_sad_epu8(packed, _mm_setzero_si128()));
    return true;
}

// Sixteen bytes into their 32 digits; `letterOffset` moves the digits from 10 on to the letters of one case.
void encodeSixteenBytes(const uint8_t* bytes, char* digits, __m128i& sums, __m128i letterOffset)
{
    const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(value, _mm_setzero_si128()));
    const __m128i lowMask = _mm_set1_epi8(0x0F);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(value, 4), lowMask);
    const __m128i low = _mm_and_si128(value, lowMask);
    // A nibble n is the character '0' + n, further on by the letter offset from 10.
    const auto character = [letterOffset](__m128i nibble)
    {
        const __m128i letter = _mm_cmpgt_epi8(nibble, _mm_set1_epi8(9));
        return _mm_add_epi8(_mm_add_epi8(nibble, _mm_set1_epi8('0')), _mm_and_si128(letter, letterOffset));
    };
    const __m128i highDigits = character(high);
    const __m128i lowDigits = character(low);
    // Each byte's high digit first.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(digits), _mm_unpacklo_epi8(highDigits, lowDigits));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(digits + 16), _mm_unpackhi_epi8(highDigits, lowDigits));
}

// The two halves' sums, each kept modulo 2^32 as a scalar sum is.
uint32_t sumOf(__m128i sums)
{
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sums)) +
           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
}
#endif

} // namespace

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void encodeHexPairs(const uint8_t* bytes, size_t count, char* digits, uint32_t& sum, bool lowerCase)
{
    size_t done = 0;
#if defined(__SSE2__)
    __m128i sums = _mm_setzero_si128();
    const __m128i letterOffset = _mm_set1_epi8(static_cast<char>((lowerCase ? 'a' : 'A') - '0' - 10));
    for (; done + 16 <= count; done += 16)
        encodeSixteenBytes(bytes + done, digits + 2 * done, sums, letterOffset);
    sum += sumOf(sums);
#endif
    const char* const kDigits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
    for (; done < count; ++done)
    {
        digits[2 * done] = kDigits[bytes[done] >> 4];
        digits[2 * done + 1] = kDigits[bytes[done] & 0xF];
        sum += bytes[done];
    }
}

bool decodeHexPairs(const char* digits, size_t pairs, uint8_t* bytes, uint32_t& sum)
{
    size_t done = 0;
#if defined(__SSE2__)
    __m128i sums = _mm_setzero_si128();
    for (; done + 16 <= pairs; done += 16)
        if (!decodeSixteenPairs(digits + 2 * done, bytes + done, sums))
            return false;
    sum += sumOf(sums);
#endif
    const std::array<int16_t, 65536>& values = pairValues();
    const auto* characters = reinterpret_cast<const unsigned char*>(digits);
    int invalid = 0;
    for (; done < pairs; ++done)
    {
        const int value = values[characters[2 * done] | characters[2 * done + 1] << 8];
        invalid |= value;
        bytes[done] = static_cast<uint8_t>(value);
        sum += static_cast<uint8_t>(value);
    }
    return invalid >= 0;
}

bool parseHexDigits(const std::string& text, size_t position, size_t count, uint32_t& value)
{
    if (count == 0 || count > 8 || position > text.size() || text.size() - position < count)
        return false;
    uint32_t result = 0;
    for (size_t i = 0; i < count; ++i)
    {
        const int digit = hexDigitValue(text[position + i]);
        if (digit < 0)
            return false;
        result = (result << 4) | static_cast<uint32_t>(digit);
    }
    value = result;
    return true;
}

std::string hexDigits(uint32_t value, int width, bool lowerCase)
{
    const char* digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string text(static_cast<size_t>(width), '0');
    for (int i = width - 1; i >= 0; --i)
    {
        text[static_cast<size_t>(i)] = digits[value & 0xF];
        value >>= 4;
    }
    return text;
}
