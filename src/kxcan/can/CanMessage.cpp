/*
 * Builds CAN frames, stamps them with milliseconds since load, converts between byte counts and
 * CAN FD length codes, and prints frames. Both factories go through the three-argument
 * constructor, which cuts the length and takes the timestamp. Payload bytes not written later stay
 * 0xFF.
 */
#include "kxcan/can/CanMessage.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cstring>

namespace {

boost::posix_time::ptime currentTime()
{
    return boost::posix_time::microsec_clock::local_time();
}

std::int32_t millisecondsSinceEpoch()
{
    const auto elapsed = (currentTime() - CanMessage::mCanEpoch).total_milliseconds();
    // Going through the unsigned type keeps the low 32 bits, so the count turns negative after
    // 2^31 ms, about 24.8 days.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(elapsed));
}

} // namespace

const boost::posix_time::ptime CanMessage::mCanEpoch = currentTime();

CanMessage::CanMessage() : mTimestamp(0), mId(0), mLength(0), mExtended(false)
{
    std::memset(mData, 0xFF, sizeof(mData));
}

CanMessage::CanMessage(unsigned int id, unsigned int length, bool extended)
    : mTimestamp(millisecondsSinceEpoch()), mId(id), mLength(std::min(length, kMaxLength)), mExtended(extended)
{
    std::memset(mData, 0xFF, sizeof(mData));
}

boost::shared_ptr<CanMessage> CanMessage::getSharedInstance(unsigned int id, unsigned int length, bool extended)
{
    return boost::shared_ptr<CanMessage>(new CanMessage(id, length, isExtendedId(id, extended)));
}

boost::shared_ptr<CanMessage> CanMessage::getSharedInstance(boost::shared_ptr<CanMessage> other)
{
    if (!other)
        return {};
    boost::shared_ptr<CanMessage> copy(new CanMessage(other->mId, other->mLength, other->mExtended));
    // Bounded by the copy's already cut length, because the source's public mLength may have been
    // set above 64.
    std::memcpy(copy->mData, other->mData, copy->mLength);
    return copy;
}

bool CanMessage::getFdDlc(unsigned int length, unsigned char& dlc)
{
    const auto found = std::find(kFdDlcToLen.begin(), kFdDlcToLen.end(), length);
    if (found == kFdDlcToLen.end())
        return false;
    // The table index is the code: 12 bytes gives 9, while 9 bytes is not in the table and fails
    // above.
    dlc = static_cast<unsigned char>(found - kFdDlcToLen.begin());
    return true;
}

unsigned int CanMessage::getFdLength(unsigned char dlc)
{
    return kFdDlcToLen[dlc & 0x0F];
}

std::ostream& operator<<(std::ostream& stream, const boost::shared_ptr<CanMessage>& message)
{
    if (!message)
        return stream << "NULL Msg";
    stream << "Msg ID: 0x" << std::hex << message->mId << ", len: " << std::dec << message->mLength;
    if (message->mLength != 0)
    {
        const unsigned int length = std::min(message->mLength, CanMessage::kMaxLength);
        stream << ", data {";
        for (unsigned int i = 0; i < length; ++i)
            stream << (i == 0 ? "0x" : ", 0x") << std::hex << static_cast<unsigned int>(message->mData[i]);
        stream << "}" << std::dec;
    }
    return stream;
}
