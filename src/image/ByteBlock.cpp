#include "image/ByteBlock.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace
{
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = 4096;
// Below this a mapping's own system calls cost more than the faults it saves.
constexpr size_t kMapFrom = size_t{1} << 20;
} // namespace

void adviseHugePages(const void* data, size_t size)
{
    if (size < kMapFrom)
        return;
    const auto begin = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t last = (begin + size) & ~(kHugePage - 1);
    if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    // One call maps every page the buffer will touch, instead of one fault per page.
    const uintptr_t firstPage = (begin + kPage - 1) & ~(kPage - 1);
    const uintptr_t lastPage = (begin + size) & ~(kPage - 1);
    if (lastPage > firstPage)
        madvise(reinterpret_cast<void*>(firstPage), lastPage - firstPage, MADV_POPULATE_WRITE);
}

ByteBlock::ByteBlock(size_t size) : mSize(size)
{
    if (size < kMapFrom)
    {
        mData = new uint8_t[size == 0 ? 1 : size];
        return;
    }
    // Whole huge pages, so that the kernel can back the tail with one too.
    const size_t length = (size + kHugePage - 1) / kHugePage * kHugePage;
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    adviseHugePages(mapped, length);
    mData = static_cast<uint8_t*>(mapped);
    mMappedLength = length;
}

ByteBlock::~ByteBlock()
{
    if (mMappedLength != 0)
        munmap(mData, mMappedLength);
    else
        delete[] mData;
}
