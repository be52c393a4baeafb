/*
 * Extends a caller-held CRC register over wider values: each splits into halves, high half first,
 * until single bytes reach the table-driven nibble steps, so 0x1234 feeds 0x12 and then 0x34.
 */
#include "image/Crc16.h"

const std::array<uint16_t, 16> Crc16::mCrcLookup = {
    0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7,
    0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD, 0xE1CE, 0xF1EF,
};

void Crc16::init(unsigned short& crc)
{
    crc = 0xFFFF;
}

void Crc16::update(unsigned short value, unsigned short& crc)
{
    update(static_cast<unsigned char>(value >> 8), crc);
    update(static_cast<unsigned char>(value & 0xFF), crc);
}

void Crc16::update(unsigned int value, unsigned short& crc)
{
    update(static_cast<unsigned short>(value >> 16), crc);
    update(static_cast<unsigned short>(value & 0xFFFF), crc);
}
