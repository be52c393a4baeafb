#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A byte reader over its own copy of a byte vector. Reading past the end is a caller error: callers test
// hasMoreData first. Past the end, reads yield 0 and the position stays.
class BinaryRecord
{
public:
    explicit BinaryRecord(const std::vector<uint8_t>& bytes);
    virtual ~BinaryRecord();

    size_t getPos() const;
    // True when more than n bytes remain from the position on.
    bool hasMoreData(size_t n) const;
    uint8_t readByte();
    uint8_t peekByte() const;
    uint64_t readULEB128();
    int64_t readSLEB128();

private:
    std::vector<uint8_t> mData;
    size_t mPos = 0;
    size_t mLength;
};
