/*
 * Turns numbers and bytes into hexadecimal request text and checks reply text before its contents
 * are used. The functions work on their arguments alone, so they share no state and need no order
 * of calls. Memory and register replies share one pair decoder, and their output is emptied first,
 * so a refused reply leaves no old bytes behind.
 */
#include "tvx-gdb/GdbReplyText.h"

#include "tvx-gdb/GdbClientFrame.h"

#include <algorithm>

namespace gdbreply
{
namespace
{
constexpr char kDigits[] = "0123456789abcdef";

bool hexPairs(std::string_view reply, std::vector<std::uint8_t>& bytes)
{
    bytes.reserve(reply.size() / 2);
    for (std::size_t i = 0; i + 1 < reply.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(parseHex(reply.substr(i, 2))));
    return true;
}
} // namespace

void appendByte(std::string& text, unsigned int value)
{
    text.push_back(kDigits[(value >> 4) & 0x0F]);
    text.push_back(kDigits[value & 0x0F]);
}

std::string hex8(std::uint32_t value)
{
    std::string text;
    // Highest byte first: 0x08001234 becomes "08001234".
    for (int shift = 24; shift >= 0; shift -= 8)
        appendByte(text, (value >> shift) & 0xFF);
    return text;
}

std::string hexBytes(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char byte : bytes)
        appendByte(text, static_cast<unsigned char>(byte));
    return text;
}

std::string hexBytes(const std::vector<std::uint8_t>& bytes)
{
    return hexBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

unsigned int parseHex(std::string_view text)
{
    // Eight digits fill 32 bits, so longer text is cut before it is converted.
    return gdbframe::leadingHexValue(text.substr(0, 8));
}

unsigned int packetSizeFrom(std::string_view reply, unsigned int current)
{
    static constexpr std::string_view kKey = "PacketSize=";
    const std::size_t at = reply.find(kKey);
    if (at == std::string_view::npos)
        return current;
    std::string_view value = reply.substr(at + kKey.size());
    value = value.substr(0, value.find(';'));
    // More than eight digits would overflow: such a size is at least the bound anyway.
    const std::size_t digits = std::min(value.find_first_not_of("0123456789abcdefABCDEF"), value.size());
    const unsigned int size = digits > 8 ? kMaxPacketSize : gdbframe::leadingHexValue(value);
    if (size == 0)
        return current;
    return std::min(size, kMaxPacketSize);
}

bool memoryReply(std::string_view reply, unsigned long count, std::vector<std::uint8_t>& bytes)
{
    bytes.clear();
    // Halving the reply instead of doubling `count` cannot overflow, but it rounds: for `count` 2,
    // five characters also halve to 2, so an odd length is refused separately.
    if (reply.empty() || reply == "E01" || reply.size() / 2 != count || reply.size() % 2 != 0)
        return false;
    return hexPairs(reply, bytes);
}

bool registerReply(std::string_view reply, std::vector<std::uint8_t>& bytes)
{
    bytes.clear();
    if (reply.empty() || reply == "E01" || reply.size() % 2 != 0)
        return false;
    return hexPairs(reply, bytes);
}

ObjectChunk takeObjectChunk(std::string_view reply, std::string& object, std::size_t limit)
{
    if (reply.empty() || (reply[0] != 'm' && reply[0] != 'l'))
        return ObjectChunk::Failed;
    const std::string_view chunk = reply.substr(1);
    // The inner minimum keeps the subtraction from wrapping once the object is past the limit.
    // With 8 bytes held and a limit of 10, a chunk of 3 fails.
    if (chunk.size() > limit - std::min(object.size(), limit))
        return ObjectChunk::Failed;
    // An empty "m" chunk leaves the size unchanged, so asking again at it would repeat the same
    // request.
    if (reply[0] == 'm' && chunk.empty())
        return ObjectChunk::Failed;
    object.append(chunk);
    return reply[0] == 'm' ? ObjectChunk::Next : ObjectChunk::Last;
}

} // namespace gdbreply
