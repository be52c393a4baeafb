// The memory packets: 'm' reads, 'M' writes hexadecimal data, 'X' writes raw bytes. Lengths count bytes;
// addresses and the port's counts are addressable units, two bytes each (low byte first) on a word target.
#include "gdb/server/GdbServerCommands.h"

#include "image/HexDigits.h"

#include <boost/format.hpp>
#include <boost/regex.hpp>

#include <algorithm>

namespace
{

constexpr std::uint32_t kMaxUnitsPerCall = 0xFFFF;

const boost::regex kReadPattern("m([0-9a-fA-F]+),([0-9a-fA-F]+)");
const boost::regex kWriteHexPattern("M([0-9a-fA-F]+),([0-9a-fA-F]+):([0-9a-fA-F]+)");
const boost::regex kWriteBinaryHeaderPattern("X([0-9a-fA-F]+),([0-9a-fA-F]+)");

} // namespace

std::string GdbServerCommands::answerMemoryRead(const std::string& packet)
{
    boost::smatch match;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    if (!boost::regex_match(packet, match, kReadPattern) || !parseHex(match[1], address) ||
        !parseHex(match[2], length) || length == 0 || (mLauIsWord && length % 2 != 0) || !mPort)
        return "E01";
    const std::uint32_t bytes = std::min(length, kMaxReadBytes);
    const std::uint32_t units = mLauIsWord ? bytes / 2 : bytes;
    std::vector<unsigned short> buffer(units);
    if (!mPort->readMemory(address, buffer.data(), static_cast<unsigned short>(units)))
    {
        logEmulatorError((boost::format("Reading memory at 0x%08x failed") % address).str());
        return "E01";
    }
    hideBreakpointsInRead(address, buffer.data(), units);
    std::string text;
    text.reserve(2 * bytes);
    for (const unsigned short unit : buffer)
    {
        appendByte(text, unit & 0xFF);
        if (mLauIsWord)
            appendByte(text, unit >> 8);
    }
    return text;
}

std::string GdbServerCommands::answerMemoryWriteHex(const std::string& packet)
{
    boost::smatch match;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    if (!boost::regex_match(packet, match, kWriteHexPattern) || !parseHex(match[1], address) ||
        !parseHex(match[2], length) || length == 0 || match[3].length() != 2 * static_cast<long>(length))
        return "E01";
    std::uint32_t units = 0;
    if (!unitsToWrite(length, units))
        return "E01";
    const std::string digits = match[3];
    const std::size_t digitsPerUnit = mLauIsWord ? 4 : 2;
    std::vector<unsigned short> buffer(units);
    for (std::uint32_t i = 0; i < units; ++i)
    {
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        if (!parseHexDigits(digits, i * digitsPerUnit, 2, low) ||
            (mLauIsWord && !parseHexDigits(digits, i * digitsPerUnit + 2, 2, high)))
            return "E01";
        buffer[i] = static_cast<unsigned short>(low | (high << 8));
    }
    return writeUnits(address, buffer);
}

std::string GdbServerCommands::answerMemoryWriteBinary(const std::string& packet)
{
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
    const std::size_t dataBytes = packet.size() - colon - 1;
    if (!parseHex(match[1], address) || !parseHex(match[2], length) || length == 0 || length != dataBytes)
        return "E01";
    std::uint32_t units = 0;
    if (!unitsToWrite(length, units))
        return "E01";
    const auto byteAt = [&](std::size_t index) { return static_cast<unsigned char>(packet[colon + 1 + index]); };
    std::vector<unsigned short> buffer(units);
    for (std::uint32_t i = 0; i < units; ++i)
        buffer[i] = mLauIsWord ? static_cast<unsigned short>(byteAt(2 * i) | (byteAt(2 * i + 1) << 8)) : byteAt(i);
    return writeUnits(address, buffer);
}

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
    absorbWriteIntoBreakpoints(address, units.data(), static_cast<std::uint32_t>(units.size()));
    if (!mPort->writeMemory(address, units.data(), static_cast<unsigned short>(units.size())))
    {
        logEmulatorError((boost::format("Writing memory at 0x%08x failed") % address).str());
        return "E01";
    }
    return "OK";
}
