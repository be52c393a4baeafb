#include "hex/RazEncoding.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

uint32_t adler32(std::string_view bytes)
{
    constexpr uint32_t kModulus = 65521;
    // 5552 bytes is the longest run whose sums cannot overflow 32 bits before the modulus is applied.
    constexpr size_t kRun = 5552;
    // A run is taken in blocks of 32 bytes with one column sum per byte position, and the column sums
    // accumulated before each block: plain additions in independent lanes, which the compiler
    // vectorises, instead of one chain of dependent additions per byte. The weights are applied once per run.
    constexpr size_t kBlock = 32;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    uint32_t low = 1;
    uint32_t high = 0;
    size_t offset = 0;
    while (offset < bytes.size())
    {
        const size_t end = std::min(bytes.size(), offset + kRun);
        const size_t blocks = (end - offset) / kBlock;
        uint32_t columns[kBlock] = {};
        uint32_t before[kBlock] = {};
        for (size_t k = 0; k < blocks; ++k, offset += kBlock)
            for (size_t j = 0; j < kBlock; ++j)
            {
                before[j] += columns[j];
                columns[j] += data[offset + j];
            }
        uint32_t sum = 0;
        uint32_t weighted = 0;
        for (size_t j = 0; j < kBlock; ++j)
        {
            sum += columns[j];
            weighted += static_cast<uint32_t>(kBlock) * before[j] + static_cast<uint32_t>(kBlock - j) * columns[j];
        }
        high += low * static_cast<uint32_t>(blocks * kBlock) + weighted;
        low += sum;
        for (; offset < end; ++offset)
        {
            low += data[offset];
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
