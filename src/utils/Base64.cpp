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

// Encodes `size` bytes to `out`. The text may lie over the bytes when it ends at or before their end:
// each group of four characters is written after its three bytes are read, and ends before the next
// group's bytes.
void encodeTo(const uint8_t* in, size_t size, char* out)
{
    const uint8_t* const fullGroupsEnd = in + size / 3 * 3;
    for (; in != fullGroupsEnd; in += 3, out += 4)
    {
        const uint32_t group = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
        out[0] = kAlphabet[group >> 18];
        out[1] = kAlphabet[(group >> 12) & 0x3F];
        out[2] = kAlphabet[(group >> 6) & 0x3F];
        out[3] = kAlphabet[group & 0x3F];
    }
    const size_t tail = size % 3;
    if (tail == 0)
        return;
    const uint32_t group = (uint32_t{in[0]} << 16) | (tail == 2 ? uint32_t{in[1]} << 8 : 0);
    out[0] = kAlphabet[group >> 18];
    out[1] = kAlphabet[(group >> 12) & 0x3F];
    out[2] = tail == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out[3] = '=';
}

size_t encodedSize(size_t bytes)
{
    return (bytes + 2) / 3 * 4;
}

} // namespace

void encodeBase64InPlace(std::string& data)
{
    const size_t size = data.size();
    const size_t encoded = encodedSize(size);
    data.resize(encoded);
    // The bytes move to the end of the text's room and the text is written from its start.
    char* const text = data.data();
    std::memmove(text + encoded - size, text, size);
    encodeTo(reinterpret_cast<const uint8_t*>(text + encoded - size), size, text);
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
