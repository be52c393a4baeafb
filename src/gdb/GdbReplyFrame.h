#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The sending half of the GDB remote protocol: "$" payload "#" and the two lower-case hexadecimal digits of
// the payload's byte sum. Replies go out byte for byte, neither escaped nor run-length encoded.
constexpr std::size_t kGdbFrameBufferSize = 0x5000;
// The longest payload framed as it is; anything longer goes out as "E01".
constexpr std::size_t kGdbMaxReplyPayload = 0x4FFB;

using GdbFrameBuffer = std::array<char, kGdbFrameBufferSize>;

// The sum of the bytes modulo 256.
std::uint8_t gdbChecksum(std::string_view bytes);
// Builds the reply's frame at the start of `frame`; returns its length.
std::size_t frameGdbReply(std::string_view payload, GdbFrameBuffer& frame);
