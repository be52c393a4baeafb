/*
 * Wraps XBL messages into PDUs and unwraps the replies. The first byte of a message is left off on
 * the way out and put back as 0 on the way in, so callers can use the same command-word layout in
 * both directions. The word forms convert to and from the byte forms, high byte first.
 */
#include "loaders/loader/modbus_loader/ModbusXblPdu.h"

#include "loaders/loader/xbl_protocol/XblProtocol.h"

namespace modbus_xbl {

std::vector<unsigned char> requestPdu(std::uint8_t functionCode, const std::vector<unsigned char>& xbl)
{
    // Guards against the size wrapping below 0. The word 0x003E gives the bytes 0x00, 0x3E and so
    // a count of 1.
    const std::size_t count = xbl.empty() ? 0 : xbl.size() - 1;
    std::vector<unsigned char> pdu{functionCode, static_cast<unsigned char>(count >> 8),
                                   static_cast<unsigned char>(count)};
    if (!xbl.empty())
        pdu.insert(pdu.end(), xbl.begin() + 1, xbl.end());
    return pdu;
}

std::vector<unsigned char> requestPdu(std::uint8_t functionCode, const std::vector<std::uint16_t>& words)
{
    std::vector<unsigned char> bytes;
    bytes.reserve(2 * words.size());
    for (const auto word : words)
    {
        bytes.push_back(static_cast<unsigned char>(word >> 8));
        bytes.push_back(static_cast<unsigned char>(word));
    }
    return requestPdu(functionCode, bytes);
}

std::vector<unsigned char> replyBytes(const NetDataUnit& unit)
{
    const std::vector<unsigned char> pdu = unit.getData();
    std::vector<unsigned char> bytes{0x00};
    // A PDU without payload leaves only the 0 byte, so replyWords returns at least one word.
    if (pdu.size() > 3)
        bytes.insert(bytes.end(), pdu.begin() + 3, pdu.end());
    return bytes;
}

std::vector<std::uint16_t> replyWords(const NetDataUnit& unit)
{
    const std::vector<unsigned char> bytes = replyBytes(unit);
    std::vector<std::uint16_t> words;
    words.reserve(bytes.size() / 2 + 1);
    // The payload 0x42, 0x12, 0x34 becomes 0x0042, 0x1234 thanks to the 0 byte in front.
    for (std::size_t i = 0; i < bytes.size(); i += 2)
        words.push_back(static_cast<std::uint16_t>(bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0)));
    return words;
}

std::vector<unsigned char> wakeUpPdu(std::uint8_t functionCode, std::uint8_t target, std::uint8_t counter)
{
    return requestPdu(functionCode, std::vector<unsigned char>{0x00, xbl::Ping, target, counter});
}

} // namespace modbus_xbl
