#pragma once

#include "comm/units/PacketDataUnit.h"

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

// Frame types of the ISO 15765-2 transport: the high nibble of the first byte after the prefix.
namespace iso15765
{
inline constexpr unsigned char kSingleFrame = 0x00;
inline constexpr unsigned char kFirstFrame = 0x10;
inline constexpr unsigned char kConsecutiveFrame = 0x20;
inline constexpr unsigned char kFlowControl = 0x30;

// Flow status of a flow control (low nibble of its first byte).
inline constexpr unsigned char kContinueToSend = 0;
inline constexpr unsigned char kWait = 1;
inline constexpr unsigned char kOverflow = 2;

// A first frame's length has 12 bits.
inline constexpr std::size_t kMaxMessageLength = 4095;
// N_As, N_Bs, N_Ar and N_Cr.
inline constexpr unsigned int kTimeoutMs = 1000;

inline unsigned char frameType(unsigned char firstByte)
{
    return static_cast<unsigned char>(firstByte & 0xF0);
}
} // namespace iso15765

// How frames of one network adapter look: the largest frame, a prefix in front of each frame and the fill
// byte. One instance is shared by the adapter and all its sessions.
class Iso15765NetMessageSpec
{
public:
    Iso15765NetMessageSpec(std::uint64_t maxPacketSize, std::vector<unsigned char> prefix,
                           std::vector<unsigned char> padding);

    // The bytes a frame may use after the prefix; 0 when the prefix fills the frame.
    std::size_t capacity() const;

    // A Request with the prefix, `bytes` and, when the padding is one byte, fill up to the frame length:
    // mMaxPacketSize up to 8, else the next CAN FD length.
    boost::shared_ptr<PacketDataUnit> makeFrame(const std::vector<unsigned char>& bytes, unsigned char ta,
                                                unsigned char sa) const;

    std::uint64_t mMaxPacketSize;
    std::vector<unsigned char> mPrefix;
    std::vector<unsigned char> mPadding;
};
