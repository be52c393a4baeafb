#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The client's side of the GDB remote protocol's framing, without any I/O: request frames, reply payload
// decoding and console text. Replies come from a peer, so every decoded size is bounded.
namespace gdbframe
{

// The most one reply may hold, before and after decoding: a larger one is refused rather than kept.
inline constexpr std::size_t kMaxReplyBytes = std::size_t(1) << 20;
// The most console text kept while it is captured; the rest is dropped.
inline constexpr std::size_t kMaxConsoleBytes = std::size_t(1) << 20;

// "$" + escaped payload + "#" + two lower-case checksum digits; "+" first when `first` is set. The bytes
// '#', '$', '}' and '*' go as '}' and the byte XOR 0x20; all others (NUL included) as they are.
std::vector<char> requestFrame(const std::vector<unsigned char>& payload, bool first);

// The value of the leading hexadecimal digits of `text` (either case); 0 when it starts with none.
unsigned int leadingHexValue(std::string_view text);

// Decodes a raw reply payload (the bytes between '$' and '#'): "}x" is x XOR 0x20, "*c" repeats the byte
// decoded last c - 29 more times. A '*' with nothing decoded before it adds nothing, nor does its count.
// `sum` gets the raw bytes summed modulo 256. False when the decoded bytes would pass `limit`; `decoded`
// then holds no more than `limit` bytes.
bool decodeReplyPayload(std::string_view raw, std::vector<unsigned char>& decoded, unsigned int& sum,
                        std::size_t limit = kMaxReplyBytes);

// The bytes of a console packet's text (what follows its 'O'): one byte per pair of hexadecimal digits, a
// pair without a leading digit giving 0, an odd last character ignored.
std::string consoleBytes(std::string_view hexText);

// Appends `text` to `buffer` up to `limit` bytes in all; the rest is dropped.
void appendBounded(std::string& buffer, std::string_view text, std::size_t limit = kMaxConsoleBytes);

} // namespace gdbframe
