/*
 * Runs each byte through the CRC register in two table steps, using a 16-entry table built at
 * compile time.
 */
#include "comm/modbus_packet/ModbusCrc.h"

#include <array>

namespace
{
// Entry i: the register after shifting the nibble i through the reflected polynomial from 0.
constexpr std::array<unsigned short, 16> makeNibbleTable()
{
    std::array<unsigned short, 16> table{};
    for (unsigned short nibble = 0; nibble < 16; ++nibble)
    {
        unsigned short crc = nibble;
        // Four steps, one per bit of the nibble: entry 1 goes 0xA001, 0xF001, 0xD801 and ends as
        // 0xCC01.
        for (int bit = 0; bit < 4; ++bit)
            crc = static_cast<unsigned short>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
        table[nibble] = crc;
    }
    return table;
}

constexpr std::array<unsigned short, 16> kNibbleTable = makeNibbleTable();
} // namespace

unsigned short modbusCrc(const unsigned char* data, std::size_t length)
{
    // With no input this start value is returned unchanged.
    unsigned short crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i)
    {
        crc = static_cast<unsigned short>(crc ^ data[i]);
        // The low four bits pick the entry and are shifted out; the second, identical step does
        // the same for the byte's high nibble.
        crc = static_cast<unsigned short>((crc >> 4) ^ kNibbleTable[crc & 0x0F]);
        crc = static_cast<unsigned short>((crc >> 4) ^ kNibbleTable[crc & 0x0F]);
    }
    return crc;
}
