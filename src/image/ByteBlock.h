#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Advises transparent huge pages for the whole 2 MiB pages inside a large buffer that is about to be
// filled, such as a vector's reserved capacity. Advice only: nothing changes when the kernel declines.
void adviseHugePages(const void* data, size_t size);

// Reserves room for `count` elements of a vector or string, with huge pages advised for it when it had to
// grow.
template <typename Container> void reserveAdvised(Container& items, size_t count)
{
    if (items.capacity() >= count)
        return;
    items.reserve(count);
    adviseHugePages(items.data(), count * sizeof(typename Container::value_type));
}

// Uninitialised bytes of a fixed size, for data about to be read over in full. Large blocks are mapped
// with transparent huge pages advised: on virtual machines a 4 KiB page fault costs microseconds, and a
// file of megabytes otherwise spends more time faulting than reading.
class ByteBlock
{
public:
    // Throws std::bad_alloc when the memory is not there.
    explicit ByteBlock(size_t size);
    ~ByteBlock();
    ByteBlock(const ByteBlock&) = delete;
    ByteBlock& operator=(const ByteBlock&) = delete;

    uint8_t* data() { return mData; }
    std::span<const uint8_t> bytes() const { return {mData, mSize}; }
    size_t size() const { return mSize; }

private:
    uint8_t* mData = nullptr;
    size_t mSize = 0;
    size_t mMappedLength = 0; // 0: allocated with new[]
};
