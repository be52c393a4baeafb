#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// Reads a harness's input front to back: single bytes (0 once it is spent) and runs of bytes (cut short at
// its end).
class FuzzInput
{
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : mData(data), mSize(size) {}
    bool empty() const { return mAt >= mSize; }
    std::uint8_t byte() { return mAt < mSize ? mData[mAt++] : 0; }
    std::vector<unsigned char> bytes(std::size_t count)
    {
        count = std::min(count, mSize - std::min(mAt, mSize));
        std::vector<unsigned char> out(mData + mAt, mData + mAt + count);
        mAt += count;
        return out;
    }

private:
    const std::uint8_t* mData;
    std::size_t mSize;
    std::size_t mAt = 0;
};
