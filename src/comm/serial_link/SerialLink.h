#pragma once

#include "comm/serial_bridge/SerialBridge.h"
#include "comm/units/PacketDataUnit.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

// Small pieces the serial packet adapters share.

// The dump of a byte dump log line: `sign` and two lower-case hexadecimal digits per byte ("+41+0d").
template <typename Bytes> std::string byteDump(char sign, const Bytes& bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (const auto byte : bytes)
    {
        const auto value = static_cast<unsigned char>(byte);
        text.push_back(sign);
        text.push_back(kDigits[value >> 4]);
        text.push_back(kDigits[value & 0x0F]);
    }
    return text;
}

// The name of the attached port; none once the port has been detached (after cancellation).
std::optional<std::string> attachedPortName(const SerialBridge& bridge);

// Hands a bit rate to the attached port; false without a port or when the port refuses it.
bool setAttachedBaudRate(const SerialBridge& bridge, int bitsPerSecond);

inline SerialDeadline earlierDeadline(SerialDeadline first, SerialDeadline second)
{
    return std::min(first, second);
}

// The answer to a request: a Confirmation with the request's addresses, no payload, and result Ok or Error.
boost::shared_ptr<PacketDataUnit> requestConfirmation(const PacketDataUnit& request, bool accepted);
