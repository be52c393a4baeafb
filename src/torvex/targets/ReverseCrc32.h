#pragma once

#include <array>
#include <cstdint>
#include <vector>

// CRC-32 arithmetic with the polynomial 0x04C11DB7 in its shift-in form (the data byte enters at the low end
// of the register, nothing reflected, no final XOR), run forwards and backwards. Backwards runs let a
// four-byte patch value be chosen so that the forward CRC over data and patch ends at a fixed value.
class ReverseCrc32
{
public:
    // Most-significant-bit-first table of the polynomial (the CRC-32/MPEG-2 table).
    static const std::array<uint32_t, 256> mCrcLookup;
    // Entry v: the index whose mCrcLookup entry has v as its low byte (each low byte occurs once).
    static const std::array<uint8_t, 256> mCrcRevLookupIndex;

    static uint32_t updateByte(uint8_t byte, uint32_t crc);
    // The register after all bytes, started at 0xFFFFFFFF.
    static uint32_t calcForward(std::vector<uint8_t> bytes);
    // Runs `crc` backwards over the bytes in list order and returns inverseCRC(0xFFFFFFFF, crc). Calls in a
    // row act as one call over the concatenated lists.
    static uint32_t calcReverse(std::vector<uint8_t> bytes, uint32_t& crc);
    // The value w whose bytes, fed most significant first, take the register from `from` to `to`.
    static uint32_t inverseCRC(uint32_t from, uint32_t to);
    static std::vector<uint8_t> longToByteArray(uint32_t value);
    // The first four bytes as a little-endian value; missing bytes count as 0.
    static uint32_t byteArrayToLong(std::vector<uint8_t> bytes);
};
