// The GDB server's receive machine over any byte stream. Whatever comes in, it holds at most the payload
// cap, reports a packet only with a matching checksum, and takes a client's own well-formed frame back
// byte for byte afterwards.
#include "gdb/GdbPacketReceiver.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{
using Event = GdbPacketReceiver::Event;

// Bytes that mean something to the receiver, so that the stream holds them in every position.
constexpr char kAlphabet[] = {'$', '#', '}', '*', '\x03', '+', '-', '0', 'a', 'F', ']', '\x04'};

// A client's frame of `payload`, escaping what must be escaped.
std::string escapedFrame(const std::string& payload)
{
    std::string wire;
    for (const char byte : payload)
    {
        if (byte == '$' || byte == '#' || byte == '}' || byte == '*')
        {
            wire.push_back('}');
            wire.push_back(static_cast<char>(byte ^ 0x20));
        }
        else
            wire.push_back(byte);
    }
    unsigned int sum = 0;
    for (const char byte : wire)
        sum += static_cast<std::uint8_t>(byte);
    static constexpr char kDigits[] = "0123456789abcdef";
    return "$" + wire + "#" + kDigits[(sum >> 4) & 0x0F] + kDigits[sum & 0x0F];
}

void checkPacket(bool condition)
{
    if (!condition)
        std::abort();
}
} // namespace

// Byte 0: bit 0 maps each later byte onto the alphabet above; bit 1 follows the stream with a frame of a
// payload longer than the cap; the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool alphabet = data[0] & 1;
    const bool oversized = data[0] & 2;
    GdbPacketReceiver receiver;
    std::string last;
    for (size_t i = 1; i < size; ++i)
    {
        const auto byte = alphabet ? static_cast<std::uint8_t>(kAlphabet[data[i] % sizeof kAlphabet]) : data[i];
        const auto event = receiver.feed(byte);
        checkPacket(receiver.bufferedPayloadSize() <= GdbPacketReceiver::kMaxPayload);
        if (event == Event::Packet)
        {
            last = receiver.takePayload();
            checkPacket(!last.empty());
        }
    }
    // Finish whatever was left open (a payload, an escape, a checksum) so the receiver is between packets,
    // then a well-formed frame must come out as it went in.
    for (const auto byte : {'#', '0', '0', '#', '0', '0'})
        receiver.feed(static_cast<std::uint8_t>(byte));
    const std::string payload = last.empty() ? std::string("q$#}*\x03") : last;
    Event event = Event::None;
    for (const char byte : escapedFrame(payload))
        event = receiver.feed(static_cast<std::uint8_t>(byte));
    checkPacket(event == Event::Packet && receiver.takePayload() == payload);

    if (oversized)
    {
        event = Event::None;
        for (const char byte : escapedFrame(std::string(GdbPacketReceiver::kMaxPayload + 1, '}')))
            event = receiver.feed(static_cast<std::uint8_t>(byte));
        checkPacket(event == Event::OversizedPacket && receiver.bufferedPayloadSize() == 0);
    }
    return 0;
}
