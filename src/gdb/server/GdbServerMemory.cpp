// The memory packets: 'm' reads, 'M' writes hexadecimal data, 'X' writes raw bytes. Lengths count bytes;
// addresses and the port's counts are addressable units, two bytes each (low byte first) on a word target.
#include "gdb/server/GdbServerCommands.h"

#include "image/HexDigits.h"

#include <boost/format.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <array>

namespace
{

// Turns memory packets into calls on the port and back. Each packet is checked in full before the
// target is touched, its byte length is converted to units, and the data is joined or split low
// byte first. Reads pass through hideBreakpointsInRead after the port call, and both write forms
// meet in writeUnits, which absorbs the data into the breakpoint table before the port call. This
// limit is the largest count that fits the port's unsigned short.
constexpr std::uint32_t kMaxUnitsPerCall = 0xFFFF;

bool allHexDigits(const std::string& text)
{
    // Empty text is refused, so "m,4" and "m100," both fail.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return hexDigitValue(c) >= 0; });
}

// The address and length of "m<hex>,<hex>", the whole packet; read without a pattern, as the packet that
// comes most often.
bool parseReadPacket(const std::string& packet, std::uint32_t& address, std::uint32_t& length)
{
    const auto comma = packet.find(',');
    if (packet.empty() || packet[0] != 'm' || comma == std::string::npos)
        return false;
    const std::string addressText = packet.substr(1, comma - 1);
    // A second comma ends up in this part and fails the digit check.
    const std::string lengthText = packet.substr(comma + 1);
    return allHexDigits(addressText) && allHexDigits(lengthText) &&
           GdbServerCommands::parseHex(addressText, address) && GdbServerCommands::parseHex(lengthText, length);
}

const boost::regex kWriteHexPattern("M([0-9a-fA-F]+),([0-9a-fA-F]+):([0-9a-fA-F]+)");
// Covers only the part before the colon, because the data after it may hold any byte value.
const boost::regex kWriteBinaryHeaderPattern("X([0-9a-fA-F]+),([0-9a-fA-F]+)");

} // namespace

std::string GdbServerCommands::answerMemoryRead(const std::string& packet)
{
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    if (!parseReadPacket(packet, address, length) || length == 0 || (mLauIsWord && length % 2 != 0) || !mPort)
        return "E01";
    // A longer request is cut short, not refused: 0x400 bytes asked for gives 0x1F8, which is 252
    // units on a word target. The limit is even, so halving it loses nothing.
    const std::uint32_t bytes = std::min(length, kMaxReadBytes);
    const std::uint32_t units = mLauIsWord ? bytes / 2 : bytes;
    std::array<unsigned short, kMaxReadBytes> buffer{};
    if (!mPort->readMemory(address, buffer.data(), static_cast<unsigned short>(units)))
    {
        logEmulatorError((boost::format("Reading memory at 0x%08x failed") % address).str());
        return "E01";
    }
    // Works on units, so it has to run before they are split into bytes.
    hideBreakpointsInRead(address, buffer.data(), units);
    // The bytes as they travel: each unit's low byte, then on a word target its high byte.
    std::array<std::uint8_t, kMaxReadBytes> data;
    // On a word target the unit 0x1234 becomes the bytes 34 12 and travels as "3412".
    for (std::uint32_t i = 0; i < units; ++i)
    {
        if (mLauIsWord)
        {
            data[2 * i] = static_cast<std::uint8_t>(buffer[i] & 0xFF);
            data[2 * i + 1] = static_cast<std::uint8_t>(buffer[i] >> 8);
        }
        else
            data[i] = static_cast<std::uint8_t>(buffer[i] & 0xFF);
    }
    std::string text;
    appendHexBytes(text, data.data(), bytes);
    return text;
}

std::string GdbServerCommands::answerMemoryWriteHex(const std::string& packet)
{
    boost::smatch match;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    // The digit count must be exactly twice the length, since the decoder below is told to read
    // that many pairs straight from the packet's text.
    if (!boost::regex_match(packet, match, kWriteHexPattern) || !parseHex(match[1], address) ||
        !parseHex(match[2], length) || length == 0 || match[3].length() != 2 * static_cast<long>(length))
        return "E01";
    std::uint32_t units = 0;
    if (!unitsToWrite(length, units))
        return "E01";
    std::vector<std::uint8_t> data(length);
    std::uint32_t sum = 0;
    if (!decodeHexPairs(&*match[3].first, length, data.data(), sum))
        return "E01";
    std::vector<unsigned short> buffer(units);
    // The reverse of the read: "M100,2:3412" on a word target stores the single unit 0x1234 at
    // 0x100.
    for (std::uint32_t i = 0; i < units; ++i)
        buffer[i] = mLauIsWord ? static_cast<unsigned short>(data[2 * i] | data[2 * i + 1] << 8) : data[i];
    return writeUnits(address, buffer);
}

std::string GdbServerCommands::answerMemoryWriteBinary(const std::string& packet)
{
    // The first colon ends the header, as hexadecimal digits cannot contain one; later colons are
    // data.
    const auto colon = packet.find(':');
    if (colon == std::string::npos)
        return "E01";
    boost::smatch match;
    const std::string header = packet.substr(0, colon);
    if (!boost::regex_match(header, match, kWriteBinaryHeaderPattern))
    {
        // The server's standard output carries only its own records: the complaint goes to the log.
        log("no regex match");
        return "E01";
    }
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    // The bytes are counted and used as they stand, so any escaping must have been undone before
    // the packet gets here.
    const std::size_t dataBytes = packet.size() - colon - 1;
    if (!parseHex(match[1], address) || !parseHex(match[2], length) || length == 0 || length != dataBytes)
        return "E01";
    std::uint32_t units = 0;
    if (!unitsToWrite(length, units))
        return "E01";
    // The cast matters where char is signed: a byte of 0x80 would otherwise widen to 0xFF80 and
    // spoil the unit's high byte.
    const auto byteAt = [&](std::size_t index) { return static_cast<unsigned char>(packet[colon + 1 + index]); };
    std::vector<unsigned short> buffer(units);
    for (std::uint32_t i = 0; i < units; ++i)
        buffer[i] = mLauIsWord ? static_cast<unsigned short>(byteAt(2 * i) | (byteAt(2 * i + 1) << 8)) : byteAt(i);
    return writeUnits(address, buffer);
}

// Both write forms call this before allocating their unit buffer. On a word target 0x1FFFE bytes
// give 0xFFFF units and pass, while 0x20000 give 0x10000 and are refused, as the count would be
// cut to zero in writeUnits.
bool GdbServerCommands::unitsToWrite(std::uint32_t length, std::uint32_t& units) const
{
    if (mLauIsWord && (length % 2 != 0 || !mLittleEndian))
        return false;
    units = mLauIsWord ? length / 2 : length;
    return units <= kMaxUnitsPerCall;
}

std::string GdbServerCommands::writeUnits(std::uint32_t address, std::vector<unsigned short>& units)
{
    if (!mPort)
        return "E01";
    // Must come before the port write: it puts trap words into the buffer where breakpoints lie,
    // so new code does not overwrite them, and saves the debugger's words for later reads and
    // removal.
    absorbWriteIntoBreakpoints(address, units.data(), static_cast<std::uint32_t>(units.size()));
    if (!mPort->writeMemory(address, units.data(), static_cast<unsigned short>(units.size())))
    {
        logEmulatorError((boost::format("Writing memory at 0x%08x failed") % address).str());
        return "E01";
    }
    return "OK";
}
