#include "hex/RazEncoding.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

uint32_t adler32(std::string_view bytes)
{
    constexpr uint32_t kModulus = 65521;
    // 5552 bytes is the longest run whose sums cannot overflow 32 bits before the modulus is applied.
    constexpr size_t kRun = 5552;
    uint32_t low = 1;
    uint32_t high = 0;
    size_t offset = 0;
    while (offset < bytes.size())
    {
        const size_t end = std::min(bytes.size(), offset + kRun);
        for (; offset < end; ++offset)
        {
            low += static_cast<uint8_t>(bytes[offset]);
            high += low;
        }
        low %= kModulus;
        high %= kModulus;
    }
    return (high << 16) | low;
}

std::string checksumText(uint32_t checksum)
{
    char text[9];
    std::snprintf(text, sizeof(text), "%x", checksum);
    return text;
}

std::optional<uint32_t> parseChecksum(std::string_view text)
{
    size_t position = 0;
    while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position])))
        ++position;
    if (text.size() - position >= 2 && text[position] == '0' && (text[position + 1] == 'x' || text[position + 1] == 'X'))
        position += 2;
    uint64_t value = 0;
    size_t digits = 0;
    for (; position < text.size() && std::isxdigit(static_cast<unsigned char>(text[position])); ++position, ++digits)
    {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[position])));
        value = value * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        if (value > 0xFFFFFFFFu)
            return std::nullopt;
    }
    if (digits == 0)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotBase64 = 0xFF;

struct Base64Values
{
    uint8_t value[256];
    constexpr Base64Values() : value{}
    {
        for (uint8_t& entry : value)
            entry = kNotBase64;
        for (uint8_t i = 0; i < 64; ++i)
            value[static_cast<uint8_t>(kBase64Alphabet[i])] = i;
    }
};
constexpr Base64Values kBase64Values;

} // namespace

// Table-driven: a package payload is the whole image, and a filter chain per byte cost more than the
// cipher.
std::string encodeBase64(std::string_view bytes)
{
    std::string text;
    text.resize((bytes.size() + 2) / 3 * 4);
    const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
    char* out = text.data();
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, out += 4)
    {
        const uint32_t group = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
        out[0] = kBase64Alphabet[group >> 18];
        out[1] = kBase64Alphabet[(group >> 12) & 0x3F];
        out[2] = kBase64Alphabet[(group >> 6) & 0x3F];
        out[3] = kBase64Alphabet[group & 0x3F];
    }
    if (i < bytes.size())
    {
        const bool two = i + 1 < bytes.size();
        const uint32_t group = uint32_t{in[i]} << 16 | (two ? uint32_t{in[i + 1]} << 8 : 0);
        out[0] = kBase64Alphabet[group >> 18];
        out[1] = kBase64Alphabet[(group >> 12) & 0x3F];
        out[2] = two ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
        out[3] = '=';
    }
    return text;
}

bool decodeBase64(std::string_view text, std::string& bytes)
{
    bytes.clear();
    bytes.resize(text.size() / 4 * 3 + 3);
    char* out = bytes.data();
    uint32_t bits = 0;
    int bitCount = 0;
    for (const char c : text)
    {
        const uint8_t value = kBase64Values.value[static_cast<uint8_t>(c)];
        if (value == kNotBase64)
            continue;
        bits = (bits << 6) | value;
        bitCount += 6;
        if (bitCount >= 8)
        {
            bitCount -= 8;
            *out++ = static_cast<char>((bits >> bitCount) & 0xFF);
        }
    }
    // A final group too short to make a byte is dropped.
    bytes.resize(static_cast<size_t>(out - bytes.data()));
    return !bytes.empty();
}

std::string printableText(std::string_view text, size_t maxLength)
{
    std::string shown;
    const size_t count = std::min(text.size(), maxLength);
    shown.reserve(count + 3);
    for (size_t i = 0; i < count; ++i)
    {
        const auto c = static_cast<unsigned char>(text[i]);
        shown += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
    }
    if (text.size() > maxLength)
        shown += "...";
    return shown;
}
