/*
 * Splits the client's byte stream into packets, acknowledgements and interrupts, one byte per feed
 * call. The state moves from BetweenPackets through Payload to Checksum and back, and lives in the
 * members, so a packet may be spread over several reads. The payload is stored unescaped while the
 * checksum runs over the bytes as received. After Event::Packet the caller must call takePayload
 * before the next '$', which clears the buffer.
 */
#include "gdb/GdbPacketReceiver.h"

#include "image/HexDigits.h"

#include <sstream>

namespace
{
constexpr std::uint8_t kInterrupt = 0x03;
constexpr std::uint8_t kEscape = '}';
constexpr std::uint8_t kEscapeXor = 0x20;

// Reads the checksum digits as a formatted hexadecimal extraction does: either letter case, up to the first
// character that is no digit, 0 when there is no number.
unsigned int readChecksum(const std::string& text)
{
    // Two digits, as every client sends them, need no stream.
    if (text.size() == 2)
    {
        const int high = hexDigitValue(text[0]);
        const int low = hexDigitValue(text[1]);
        // For "a7" this gives 10 << 4 | 7 = 167.
        if (high >= 0 && low >= 0)
            return static_cast<unsigned int>(high << 4 | low);
    }
    std::istringstream in(text);
    unsigned int value = 0;
    in >> std::hex >> value;
    return value;
}
} // namespace

GdbPacketReceiver::Event GdbPacketReceiver::feed(std::uint8_t byte)
{
    switch (mState)
    {
    case State::BetweenPackets:
        switch (byte)
        {
        case kInterrupt:
            return Event::Interrupt;
        case '+':
            return Event::Ack;
        case '-':
            return Event::Nak;
        case '$':
            mPacket.clear();
            mOversized = false;
            mEscape = false;
            mChecksum = 0;
            mState = State::Payload;
            return Event::PacketStart;
        default:
            return Event::None;
        }
    case State::Payload:
        // A '#' right after the escape byte is data and does not end the payload.
        if (byte == '#' && !mEscape)
        {
            mChecksumText.clear();
            mState = State::Checksum;
            return Event::None;
        }
        // Summed before unescaping, modulo 256: the pair 0x7d 0x03 adds 0x80 but stores the single
        // byte 0x23, '#'.
        mChecksum = static_cast<std::uint8_t>(mChecksum + byte);
        if (mEscape)
        {
            mEscape = false;
            storePayloadByte(byte ^ kEscapeXor);
        }
        else if (byte == kEscape)
            mEscape = true;
        else
            storePayloadByte(byte);
        return Event::None;
    case State::Checksum:
        mChecksumText.push_back(static_cast<char>(byte));
        if (mChecksumText.size() < 2)
            return Event::None;
        // Left before the packet is judged, so the next byte starts afresh whatever the verdict.
        mState = State::BetweenPackets;
        return endPacket();
    }
    return Event::None;
}

std::string GdbPacketReceiver::takePayload()
{
    std::string payload;
    payload.swap(mPacket);
    return payload;
}

void GdbPacketReceiver::storePayloadByte(std::uint8_t byte)
{
    // Bytes past the limit are dropped but still summed in feed, so an intact oversized packet can
    // be told from a damaged one.
    if (mPacket.size() < kMaxPayload)
        mPacket.push_back(static_cast<char>(byte));
    else
        mOversized = true;
}

GdbPacketReceiver::Event GdbPacketReceiver::endPacket()
{
    // Tested before the size, so a damaged oversized packet counts as BadChecksum.
    if (readChecksum(mChecksumText) != mChecksum)
    {
        // Swapping with a temporary releases the memory, which clear() would normally keep.
        std::string().swap(mPacket);
        return Event::BadChecksum;
    }
    if (mOversized)
    {
        std::string().swap(mPacket);
        return Event::OversizedPacket;
    }
    // "$#00" arrives here with nothing stored and a matching sum of 0, giving EmptyPacket.
    return mPacket.empty() ? Event::EmptyPacket : Event::Packet;
}
