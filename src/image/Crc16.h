#pragma once

#include <array>
#include <cstdint>

// CRC-16/CCITT-FALSE (also catalogued as CRC-16/IBM-3740): initial value 0xFFFF, polynomial 0x1021,
// most significant bit first, no reflection, no final XOR. Computed a nibble at a time from a table of
// 16 entries. The register belongs to the caller.
class Crc16
{
public:
    static void init(unsigned short& crc);
    // Feeds the low four bits of `nibble`. Inline, as the link framings feed every byte of a frame.
    static void updateNibble(unsigned char nibble, unsigned short& crc)
    {
        const unsigned index = ((crc >> 12) ^ nibble) & 0xF;
        crc = static_cast<unsigned short>(((crc << 4) & 0xFFFF) ^ mCrcLookup[index]);
    }
    // Feed their nibbles most significant first: a value equals its bytes fed most significant first.
    static void update(unsigned char value, unsigned short& crc)
    {
        updateNibble(static_cast<unsigned char>(value >> 4), crc);
        updateNibble(static_cast<unsigned char>(value & 0xF), crc);
    }
    static void update(unsigned short value, unsigned short& crc);
    static void update(unsigned int value, unsigned short& crc);

    // Entry i: the register after shifting the nibble i through the polynomial from 0.
    static const std::array<uint16_t, 16> mCrcLookup;
};
