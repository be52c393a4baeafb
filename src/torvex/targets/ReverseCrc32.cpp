/*
 * Runs a CRC register forwards and backwards, one byte per step, with a table and the inverse of
 * its low bytes, both computed from the polynomial. To find a patch that stands first in the data,
 * the bytes after it are undone from the wanted end value, last byte first, and inverseCRC then
 * bridges the gap from the start value.
 */
#include "torvex/targets/ReverseCrc32.h"

#include <cstddef>

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7;

// Entry i is the effect of a top byte i after eight shifts. For i = 1 the bit reaches the top
// after seven shifts and the eighth leaves 0x04C11DB7.
constexpr std::array<uint32_t, 256> makeLookup()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i)
    {
        uint32_t value = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 0x80000000u) ? (value << 1) ^ kPolynomial : value << 1;
        table[i] = value;
    }
    return table;
}

// Entry 1 of the table ends in 0xB7, so index[0xB7] is 1.
constexpr std::array<uint8_t, 256> makeReverseIndex(const std::array<uint32_t, 256>& lookup)
{
    std::array<uint8_t, 256> index{};
    for (uint32_t i = 0; i < 256; ++i)
        index[lookup[i] & 0xFF] = static_cast<uint8_t>(i);
    return index;
}

constexpr uint8_t byteOf(uint32_t value, int k)
{
    return static_cast<uint8_t>(value >> (8 * k));
}

} // namespace

const std::array<uint32_t, 256> ReverseCrc32::mCrcLookup = makeLookup();
const std::array<uint8_t, 256> ReverseCrc32::mCrcRevLookupIndex = makeReverseIndex(makeLookup());

// The byte shifted out at the top selects the entry. From register 0 the byte 0x01 gives
// 0x00000001, as entry 0 is 0.
uint32_t ReverseCrc32::updateByte(uint8_t byte, uint32_t crc)
{
    return ((crc << 8) | byte) ^ mCrcLookup[crc >> 24];
}

uint32_t ReverseCrc32::calcForward(std::vector<uint8_t> bytes)
{
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : bytes)
        crc = updateByte(byte, crc);
    return crc;
}

uint32_t ReverseCrc32::calcReverse(std::vector<uint8_t> bytes, uint32_t& crc)
{
    uint32_t reg = crc;
    for (uint8_t byte : bytes)
    {
        // A forward step leaves the data byte XOR the entry's low byte at the bottom, so removing
        // the data byte identifies the entry.
        const uint8_t index = mCrcRevLookupIndex[(byte ^ reg) & 0xFF];
        // The index is the old top byte; removing the entry and shifting right restores the other
        // three.
        reg = (uint32_t{index} << 24) | ((reg ^ mCrcLookup[index]) >> 8);
    }
    crc = reg;
    return inverseCRC(0xFFFFFFFF, reg);
}

uint32_t ReverseCrc32::inverseCRC(uint32_t from, uint32_t to)
{
    // New bytes reach the top only after four steps, so these four entries depend on from alone.
    const uint32_t t1 = mCrcLookup[byteOf(from, 3)];
    const uint32_t t2 = mCrcLookup[byteOf(from, 2) ^ byteOf(t1, 3)];
    const uint32_t t3 = mCrcLookup[byteOf(from, 1) ^ byteOf(t1, 2) ^ byteOf(t2, 3)];
    const uint32_t t4 = mCrcLookup[byteOf(from, 0) ^ byteOf(t1, 1) ^ byteOf(t2, 2) ^ byteOf(t3, 3)];

    // What remains of each byte of to, once the shifted entries are removed, is the input; with
    // from = 0 the result equals to.
    const uint8_t w0 = byteOf(to, 0) ^ byteOf(t4, 0);
    const uint8_t w1 = byteOf(to, 1) ^ byteOf(t3, 0) ^ byteOf(t4, 1);
    const uint8_t w2 = byteOf(to, 2) ^ byteOf(t2, 0) ^ byteOf(t3, 1) ^ byteOf(t4, 2);
    const uint8_t w3 = byteOf(to, 3) ^ byteOf(t1, 0) ^ byteOf(t2, 1) ^ byteOf(t3, 2) ^ byteOf(t4, 3);
    return uint32_t{w0} | (uint32_t{w1} << 8) | (uint32_t{w2} << 16) | (uint32_t{w3} << 24);
}

// Least significant byte first, the reverse of the order in which a result of inverseCRC is fed.
std::vector<uint8_t> ReverseCrc32::longToByteArray(uint32_t value)
{
    return {byteOf(value, 0), byteOf(value, 1), byteOf(value, 2), byteOf(value, 3)};
}

uint32_t ReverseCrc32::byteArrayToLong(std::vector<uint8_t> bytes)
{
    uint32_t value = 0;
    for (std::size_t k = 0; k < 4 && k < bytes.size(); ++k)
        value |= uint32_t{bytes[k]} << (8 * k);
    return value;
}
