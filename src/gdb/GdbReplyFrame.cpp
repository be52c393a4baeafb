/*
 * Builds one complete reply frame in a caller-owned buffer: the longest payload, 0x4FFB bytes,
 * plus four framing characters makes 0x4FFF, one below the buffer's size.
 */
#include "gdb/GdbReplyFrame.h"

#include <algorithm>

std::uint8_t gdbChecksum(std::string_view bytes)
{
    std::uint8_t sum = 0;
    for (const char byte : bytes)
        sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(byte));
    return sum;
}

std::size_t frameGdbReply(std::string_view payload, GdbFrameBuffer& frame)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    // Swapped before the checksum is taken, so the digits match what is sent: "E01" goes out as
    // "$E01#a6".
    if (payload.size() > kGdbMaxReplyPayload)
        payload = "E01";
    auto out = frame.begin();
    *out++ = '$';
    out = std::copy(payload.begin(), payload.end(), out);
    const auto sum = gdbChecksum(payload);
    *out++ = '#';
    *out++ = kDigits[sum >> 4];
    *out++ = kDigits[sum & 0x0F];
    return static_cast<std::size_t>(out - frame.begin());
}
