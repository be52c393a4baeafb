#pragma once

#include "comm/units/NetDataUnit.h"

#include <cstdint>
#include <vector>

// XBL requests and replies inside Modbus PDUs of a user-defined function code. A request's words (or
// bytes) lose their first byte, the command word's high byte, which is 0 for every command sent; the rest
// follows the function code and its 16-bit byte count. A reply's bytes after the function code and the
// count, with a 0 byte in front, are the XBL reply.
namespace modbus_xbl {

// [function code, count high, count low, bytes 1..n-1 of `xbl`]; `xbl` must not be empty.
std::vector<unsigned char> requestPdu(std::uint8_t functionCode, const std::vector<unsigned char>& xbl);
std::vector<unsigned char> requestPdu(std::uint8_t functionCode, const std::vector<std::uint16_t>& words);

// The XBL reply bytes of a reply PDU: 0x00, then the PDU from offset 3 on (function code and count are
// not checked).
std::vector<unsigned char> replyBytes(const NetDataUnit& unit);
// The same read as words, high byte first; an odd last byte is the high byte of a last word.
std::vector<std::uint16_t> replyWords(const NetDataUnit& unit);

// The Modbus address every unit takes as its own; no unit replies to it.
inline constexpr unsigned char kBroadcastAddress = 0;

// The broadcast wake-up ping: [function code, 0x00, 0x03, 0x3E, target, counter].
std::vector<unsigned char> wakeUpPdu(std::uint8_t functionCode, std::uint8_t target, std::uint8_t counter);

} // namespace modbus_xbl
