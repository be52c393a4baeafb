/*
 * Builds request frames and takes reply payloads apart, as functions over byte buffers that keep
 * no state between calls. requestFrame escapes and sums the payload in one pass;
 * decodeReplyPayload undoes escapes and run lengths in one pass and returns the checksum for its
 * caller to compare. consoleBytes reads hex pairs through leadingHexValue, and appendBounded caps
 * a buffer that grows over several calls.
 */
#include "tvx-gdb/GdbClientFrame.h"

#include "image/HexDigits.h"

#include <algorithm>
#include <cstdio>

namespace gdbframe
{
namespace
{
constexpr unsigned char kEscape = 0x7D;
constexpr unsigned char kRepeat = 0x2A;
// A run-length count byte c stands for c - 29 further copies.
constexpr unsigned int kRepeatBias = 29;

bool mustEscape(unsigned char byte)
{
    return byte == '#' || byte == '$' || byte == kEscape || byte == kRepeat;
}
} // namespace

std::vector<char> requestFrame(const std::vector<unsigned char>& payload, bool first)
{
    std::vector<char> frame;
    frame.reserve(payload.size() + 8);
    if (first)
        frame.push_back('+');
    frame.push_back('$');
    unsigned int sum = 0;
    for (const unsigned char byte : payload)
    {
        if (mustEscape(byte))
        {
            frame.push_back(static_cast<char>(kEscape));
            // The checksum covers the bytes as sent, not the original one: '#' (0x23) goes out as
            // 0x7D 0x03 and adds 0x80.
            sum += kEscape;
            frame.push_back(static_cast<char>(byte ^ 0x20));
            sum += byte ^ 0x20;
        }
        else
        {
            frame.push_back(static_cast<char>(byte));
            sum += byte;
        }
    }
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", sum & 0xFF);
    frame.push_back('#');
    frame.push_back(digits[0]);
    frame.push_back(digits[1]);
    return frame;
}

unsigned int leadingHexValue(std::string_view text)
{
    unsigned int value = 0;
    for (const char c : text)
    {
        const int digit = hexDigitValue(c);
        if (digit < 0)
            break;
        value = (value << 4) | static_cast<unsigned int>(digit);
    }
    return value;
}

bool decodeReplyPayload(std::string_view raw, std::vector<unsigned char>& decoded, unsigned int& sum,
                        std::size_t limit)
{
    decoded.clear();
    decoded.reserve(std::min(raw.size(), limit));
    sum = 0;
    bool escaped = false;
    bool repeat = false;
    for (const char c : raw)
    {
        const auto byte = static_cast<unsigned char>(c);
        sum = (sum + byte) & 0xFF;
        // Tested before the special bytes, so that an escaped '}' or '*' cannot start a new escape
        // or repeat.
        if (escaped)
        {
            escaped = false;
            if (decoded.size() >= limit)
                return false;
            decoded.push_back(byte ^ 0x20);
        }
        else if (repeat)
        {
            repeat = false;
            if (byte <= kRepeatBias || decoded.empty())
                continue;
            // For the raw bytes '0', '*', ' ' the count byte is 32, so 3 copies follow the first
            // '0' and four stand in all.
            const std::size_t copies = byte - kRepeatBias;
            // The decoded size never passes the limit, so this subtraction cannot wrap. What still
            // fits is filled before the refusal.
            if (copies > limit - decoded.size())
            {
                decoded.resize(limit, decoded.back());
                return false;
            }
            decoded.resize(decoded.size() + copies, decoded.back());
        }
        else if (byte == kEscape)
            escaped = true;
        else if (byte == kRepeat)
            repeat = true;
        else
        {
            if (decoded.size() >= limit)
                return false;
            decoded.push_back(byte);
        }
    }
    return true;
}

std::string consoleBytes(std::string_view hexText)
{
    std::string bytes;
    bytes.reserve(hexText.size() / 2);
    for (std::size_t i = 0; i + 1 < hexText.size(); i += 2)
        bytes.push_back(static_cast<char>(leadingHexValue(hexText.substr(i, 2))));
    return bytes;
}

void appendBounded(std::string& buffer, std::string_view text, std::size_t limit)
{
    // Also keeps the subtraction below from wrapping when the buffer is already over the limit.
    if (buffer.size() >= limit)
        return;
    buffer.append(text.substr(0, limit - buffer.size()));
}

} // namespace gdbframe
