#include "utils/Base64.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six-bit value of every character; kSkip for characters outside the alphabet.
constexpr uint8_t kSkip = 0x80;

constexpr std::array<uint8_t, 256> makeDecodeTable()
{
    std::array<uint8_t, 256> table{};
    for (auto& value : table)
        value = kSkip;
    for (uint8_t i = 0; i < 64; ++i)
        table[static_cast<uint8_t>(kAlphabet[i])] = i;
    return table;
}

constexpr std::array<uint8_t, 256> kDecodeTable = makeDecodeTable();

// The two characters of every 12-bit value: a group of three bytes takes two look-ups, not four.
constexpr std::array<std::array<char, 2>, 4096> makePairTable()
{
    std::array<std::array<char, 2>, 4096> table{};
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = {kAlphabet[i >> 6], kAlphabet[i & 0x3F]};
    return table;
}

constexpr std::array<std::array<char, 2>, 4096> kPairTable = makePairTable();

// One whole group: its three bytes are read before any of its four characters is written, so the
// characters may lie over the bytes.
inline void encodeGroup(const uint8_t* in, char* out)
{
    const uint32_t group = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, kPairTable[group >> 12].data(), 2);
    std::memcpy(out + 2, kPairTable[group & 0xFFF].data(), 2);
}

// The last, partial group of one or two bytes, padded with "=".
void encodeTail(const uint8_t* in, size_t tail, char* out)
{
    const uint32_t group = (uint32_t{in[0]} << 16) | (tail == 2 ? uint32_t{in[1]} << 8 : 0);
    out[0] = kAlphabet[group >> 18];
    out[1] = kAlphabet[(group >> 12) & 0x3F];
    out[2] = tail == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out[3] = '=';
}

// Encodes `size` bytes to `out`, which must not overlap them.
void encodeTo(const uint8_t* in, size_t size, char* out)
{
    const size_t groups = size / 3;
    for (size_t k = 0; k < groups; ++k)
        encodeGroup(in + 3 * k, out + 4 * k);
    if (size % 3 != 0)
        encodeTail(in + 3 * groups, size % 3, out + 4 * groups);
}

// Encodes the `size` bytes at the start of `buffer` over themselves, from the last group to the first:
// group k's characters (from 4k) cover only its own bytes and those of later groups, already encoded.
void encodeInPlaceTo(char* buffer, size_t size)
{
    auto* const bytes = reinterpret_cast<const uint8_t*>(buffer);
    const size_t groups = size / 3;
    if (size % 3 != 0)
        encodeTail(bytes + 3 * groups, size % 3, buffer + 4 * groups);
    for (size_t k = groups; k-- > 0;)
        encodeGroup(bytes + 3 * k, buffer + 4 * k);
}

size_t encodedSize(size_t bytes)
{
    return (bytes + 2) / 3 * 4;
}

} // namespace

void encodeBase64InPlace(std::string& data)
{
    const size_t size = data.size();
    data.resize(encodedSize(size));
    encodeInPlaceTo(data.data(), size);
}

std::string encodeBase64(std::string_view bytes)
{
    std::string text(encodedSize(bytes.size()), '\0');
    encodeTo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), text.data());
    return text;
}

bool decodeBase64(std::string_view text, std::string& bytes)
{
    bytes.clear();
    bytes.resize(text.size() / 4 * 3 + 3);
    bytes.resize(decodeBase64To(text, bytes.data()));
    return !bytes.empty();
}

size_t decodeBase64To(std::string_view text, char* target)
{
    auto* const first = reinterpret_cast<uint8_t*>(target);
    auto* out = first;
    const auto* in = reinterpret_cast<const uint8_t*>(text.data());
    const auto* const end = in + text.size();
    uint32_t group = 0;
    unsigned held = 0; // characters in `group`
    while (in != end)
    {
        // Whole groups of four alphabet characters, the bulk of any text, go at once.
        if (held == 0 && end - in >= 4)
        {
            const uint32_t a = kDecodeTable[in[0]];
            const uint32_t b = kDecodeTable[in[1]];
            const uint32_t c = kDecodeTable[in[2]];
            const uint32_t d = kDecodeTable[in[3]];
            if (((a | b | c | d) & kSkip) == 0)
            {
                const uint32_t whole = (a << 18) | (b << 12) | (c << 6) | d;
                out[0] = static_cast<uint8_t>(whole >> 16);
                out[1] = static_cast<uint8_t>(whole >> 8);
                out[2] = static_cast<uint8_t>(whole);
                out += 3;
                in += 4;
                continue;
            }
        }
        const uint8_t value = kDecodeTable[*in++];
        if (value & kSkip)
            continue;
        group = (group << 6) | value;
        if (++held == 4)
        {
            out[0] = static_cast<uint8_t>(group >> 16);
            out[1] = static_cast<uint8_t>(group >> 8);
            out[2] = static_cast<uint8_t>(group);
            out += 3;
            group = 0;
            held = 0;
        }
    }
    // Two characters make one byte, three make two; one alone (six bits) makes none. Bits below the last
    // whole byte are ignored.
    if (held == 2)
        *out++ = static_cast<uint8_t>(group >> 4);
    else if (held == 3)
    {
        out[0] = static_cast<uint8_t>(group >> 10);
        out[1] = static_cast<uint8_t>(group >> 2);
        out += 2;
    }
    return static_cast<size_t>(out - first);
}
