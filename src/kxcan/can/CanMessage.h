#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>

#include <array>

#include <cstdint>
#include <ostream>

// One classic or CAN FD frame. The same class is built into the engine, the command-line tool and the CAN
// plug-ins, so frames cross the plug-in boundary as one type; it is always held by boost::shared_ptr.
// The fields are public: the CAN packet adapter and the plug-ins read and write them directly.
class CanMessage
{
public:
    static constexpr unsigned int kMaxLength = 64;

    CanMessage();
    // Stores the identifier and flag unchanged and fills the payload with 0xFF; the caller writes the
    // payload afterwards. A length above kMaxLength is cut to it so no copy or print leaves the array.
    CanMessage(unsigned int id, unsigned int length, bool extended);
    virtual ~CanMessage() = default;

    // Whether an identifier goes in extended (29-bit) frames: when the flag says so, and always when it does
    // not fit in 11 bits. What is sent with an identifier and what is received for it both follow this rule,
    // so that an identifier has one frame format.
    static bool isExtendedId(unsigned int id, bool extended) { return extended || id > 0x7FF; }
    // A new frame, extended as isExtendedId says.
    static boost::shared_ptr<CanMessage> getSharedInstance(unsigned int id, unsigned int length, bool extended);
    // A copy of another frame's identifier, length, flag and payload, with a timestamp of its own;
    // an empty pointer copies to an empty pointer.
    static boost::shared_ptr<CanMessage> getSharedInstance(boost::shared_ptr<CanMessage> other);

    // The CAN FD length code of a byte count; false (code untouched) when no code expresses it exactly.
    static bool getFdDlc(unsigned int length, unsigned char& dlc);
    // The byte count of a CAN FD length code; only the low four bits count.
    static unsigned int getFdLength(unsigned char dlc);

    // Local wall-clock time taken when the binary holding this class was loaded; timestamps count from it.
    static const boost::posix_time::ptime mCanEpoch;
    // CAN FD data length code to byte count.
    static constexpr std::array<unsigned int, 16> kFdDlcToLen = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

    unsigned char mData[kMaxLength];
    std::int32_t mTimestamp;
    unsigned int mId;
    unsigned int mLength;
    bool mExtended;
};

// "Msg ID: 0x7e0, len: 3, data {0x2, 0x10, 0x3}", or "NULL Msg" for an empty pointer.
std::ostream& operator<<(std::ostream& stream, const boost::shared_ptr<CanMessage>& message);
