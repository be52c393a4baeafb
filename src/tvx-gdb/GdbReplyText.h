#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The texts of the GDB client's requests and the checks of the server's replies, without any I/O.
namespace gdbreply
{

// The most a server's announced PacketSize counts for: every reply asked for stays below the reply cap.
inline constexpr unsigned int kMaxPacketSize = 256 * 1024;
// The most one object read through qXfer may hold.
inline constexpr std::size_t kMaxObjectBytes = std::size_t(16) << 20;

// Appends the value's low byte as two lower-case hexadecimal digits.
void appendByte(std::string& text, unsigned int value);
// The value as exactly eight lower-case hexadecimal digits.
std::string hex8(std::uint32_t value);
// Every byte as two lower-case hexadecimal digits.
std::string hexBytes(std::string_view bytes);
std::string hexBytes(const std::vector<std::uint8_t>& bytes);
// The leading hexadecimal number of `text`; 0 when it starts with none. Never fails.
unsigned int parseHex(std::string_view text);

// The packet size a "qSupported" reply announces: its "PacketSize=" value, at most kMaxPacketSize; `current`
// when the reply names none or names 0.
unsigned int packetSizeFrom(std::string_view reply, unsigned int current);

// The bytes of an "m" reply for `count` bytes: false unless it holds exactly 2 x count characters and is
// neither empty nor "E01".
bool memoryReply(std::string_view reply, unsigned long count, std::vector<std::uint8_t>& bytes);
// The bytes of a "p" reply: false for an empty, "E01" or odd-length reply.
bool registerReply(std::string_view reply, std::vector<std::uint8_t>& bytes);

// One qXfer read reply taken into the object: Next for an "m" chunk (appended; ask again at the new size),
// Last for an "l" reply (appended), Failed for anything else, an empty "m" chunk, or an object that would
// pass `limit` bytes.
enum class ObjectChunk
{
    Next,
    Last,
    Failed,
};
ObjectChunk takeObjectChunk(std::string_view reply, std::string& object, std::size_t limit = kMaxObjectBytes);

} // namespace gdbreply
