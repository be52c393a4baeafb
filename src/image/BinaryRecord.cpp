/*
 * Walks a byte vector front to back, with the variable-length readers built on readByte and
 * stopping at a clear top bit or the end of the data.
 */
#include "image/BinaryRecord.h"

BinaryRecord::BinaryRecord(const std::vector<uint8_t>& bytes) : mData(bytes), mLength(bytes.size()) {}

BinaryRecord::~BinaryRecord() = default;

size_t BinaryRecord::getPos() const
{
    return mPos;
}

bool BinaryRecord::hasMoreData(size_t n) const
{
    // The first test keeps the subtraction from wrapping. With 4 bytes and n = 2, positions 0 and
    // 1 pass.
    return n < mLength && mPos < mLength - n;
}

uint8_t BinaryRecord::readByte()
{
    return mPos < mLength ? mData[mPos++] : 0;
}

uint8_t BinaryRecord::peekByte() const
{
    return mPos < mLength ? mData[mPos] : 0;
}

uint64_t BinaryRecord::readULEB128()
{
    uint64_t value = 0;
    unsigned shift = 0;
    uint8_t byte = 0;
    do
    {
        byte = readByte();
        // Groups beyond 64 bits cannot be represented and are dropped.
        if (shift < 64)
            value |= uint64_t{byte & 0x7Fu} << shift;
        shift += 7;
    } while ((byte & 0x80) != 0 && hasMoreData(0));
    return value;
}

int64_t BinaryRecord::readSLEB128()
{
    uint64_t value = 0;
    unsigned shift = 0;
    uint8_t byte = 0;
    do
    {
        byte = readByte();
        if (shift < 64)
            value |= uint64_t{byte & 0x7Fu} << shift;
        shift += 7;
    } while ((byte & 0x80) != 0 && hasMoreData(0));
    // Bit 0x40 of the last byte is the sign: the single byte 0x7F gives -1. A shift of 64 or more
    // would be undefined.
    if (shift < 64 && (byte & 0x40) != 0)
        value |= ~uint64_t{0} << shift;
    return static_cast<int64_t>(value);
}
