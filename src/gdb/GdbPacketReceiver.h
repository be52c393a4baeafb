#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The receiving half of the GDB remote protocol, fed one byte at a time: '$' payload '#' and two checksum
// digits, with '}' escaping the next byte (XOR 0x20). The checksum covers the payload as it stood on the
// wire; '*' is an ordinary byte on input. Between packets only 0x03, '+', '-' and '$' mean anything.
class GdbPacketReceiver
{
public:
    // The largest unescaped payload kept, above any memory write the command processor accepts. A longer
    // packet is read to its checksum without being stored, so one client cannot grow the server's memory.
    static constexpr std::size_t kMaxPayload = 512 * 1024;

    enum class Event
    {
        None,            // nothing complete yet
        Interrupt,       // 0x03 between packets
        Ack,             // '+' between packets
        Nak,             // '-' between packets
        PacketStart,     // '$': a packet begins, which also acknowledges the last reply
        Packet,          // a packet with a matching checksum; its payload through takePayload()
        EmptyPacket,     // a packet with a matching checksum and no payload ($#00)
        OversizedPacket, // a packet with a matching checksum whose payload was longer than kMaxPayload
        BadChecksum,     // a packet whose checksum differs; dropped
    };

    Event feed(std::uint8_t byte);
    // The payload of the last Packet event, moved out.
    std::string takePayload();
    // Payload bytes held for the packet being read; never more than kMaxPayload.
    std::size_t bufferedPayloadSize() const { return mPacket.size(); }

private:
    enum class State
    {
        BetweenPackets,
        Payload,
        Checksum,
    };

    void storePayloadByte(std::uint8_t byte);
    Event endPacket();

    State mState = State::BetweenPackets;
    std::string mPacket;
    bool mOversized = false;
    bool mEscape = false;
    std::uint8_t mChecksum = 0;
    std::string mChecksumText;
};
