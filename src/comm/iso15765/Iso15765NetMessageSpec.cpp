/*
 * Builds the bytes of outgoing frames from a shared layout: prefix first, then the caller's bytes,
 * then fill. Callers ask capacity() how much fits beside the prefix, because makeFrame() neither
 * splits nor shortens what it is given.
 */
#include "comm/iso15765/Iso15765NetMessageSpec.h"

#include <array>

namespace
{
// Ascending order matters: paddedLength() takes the first entry that fits, so 9 bytes become 12
// and 33 become 48.
constexpr std::array<std::size_t, 8> kCanFdLengths = {8, 12, 16, 20, 24, 32, 48, 64};

std::size_t paddedLength(std::size_t length, std::uint64_t maxPacketSize)
{
    if (maxPacketSize <= 8)
    {
        return static_cast<std::size_t>(maxPacketSize);
    }
    for (std::size_t candidate : kCanFdLengths)
    {
        if (candidate >= length)
        {
            return candidate;
        }
    }
    return length; // longer than any CAN FD frame: left as it is
}
} // namespace

Iso15765NetMessageSpec::Iso15765NetMessageSpec(std::uint64_t maxPacketSize, std::vector<unsigned char> prefix,
                                               std::vector<unsigned char> padding)
    : mMaxPacketSize(maxPacketSize), mPrefix(std::move(prefix)), mPadding(std::move(padding))
{
}

std::size_t Iso15765NetMessageSpec::capacity() const
{
    // Compared before subtracting, since the unsigned difference would wrap when the prefix is
    // longer than the frame.
    return mMaxPacketSize > mPrefix.size() ? static_cast<std::size_t>(mMaxPacketSize - mPrefix.size()) : 0;
}

boost::shared_ptr<PacketDataUnit> Iso15765NetMessageSpec::makeFrame(const std::vector<unsigned char>& bytes,
                                                                    unsigned char ta, unsigned char sa) const
{
    std::vector<unsigned char> data(mPrefix);
    data.insert(data.end(), bytes.begin(), bytes.end());
    if (mPadding.size() == 1)
    {
        const std::size_t target = paddedLength(data.size(), mMaxPacketSize);
        // Only grows: with a maximum of 8, a frame of 10 bytes stays 10 instead of being cut by
        // resize().
        if (data.size() < target)
        {
            data.resize(target, mPadding.front());
        }
    }
    return PacketDataUnit::getSharedInstance(PacketDataUnit::Request, std::move(data), ta, sa);
}
