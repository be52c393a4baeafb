#include "image/ProgData.h"

#include "image/HexText.h"

#include <algorithm>
#include <iostream>

namespace {

constexpr uint64_t kAddressSpaceEnd = uint64_t{1} << 32; // units

struct Fill
{
    uint64_t address; // units
    uint64_t size;    // bytes
};

} // namespace

bool ProgData::padAndAlign(unsigned long blockSize, unsigned long alignment)
{
    if (blockSize == 0 || alignment == 0)
    {
        mLastError = "Block size and alignment must be at least 1.";
        return false;
    }
    if (blockSize == 1 && alignment == 1)
        return true;
    if (mLauInBytes != 1 && mLauInBytes != 2)
        return false;
    // An odd fill would leave a segment of half a unit and shift every byte merged after it.
    if ((mLauInBytes == 1 && blockSize % 2 != 0) ||
        (mLauInBytes == 2 && (blockSize % 2 != 0 || alignment % 2 != 0)))
        return false;

    const auto lau = static_cast<uint64_t>(mLauInBytes);
    const uint64_t block = blockSize;
    const uint64_t align = alignment;

    // Plan every fill first, so that refused input leaves the image as it was. Byte addresses are
    // 64-bit: a unit address times 2 does not fit 32 bits at the top of the address space.
    std::vector<Fill> fills;
    uint64_t carry = 0; // bytes of the current run before the current segment
    for (auto segment = mSegments.begin(); segment != mSegments.end(); ++segment)
    {
        const uint64_t start = segment->first;
        const uint64_t byteCount = segment->second.size();
        const uint64_t startByte = start * lau;
        const uint64_t fillAfterAddress = start + byteCount / lau;
        if (carry == 0)
        {
            const uint64_t misalignment = startByte % align;
            if (misalignment != 0)
                fills.push_back({start - misalignment / lau, misalignment});
            carry = misalignment;
        }
        const uint64_t runLength = carry + byteCount;
        const uint64_t blockRest = block - runLength % block;
        const uint64_t endByte = startByte + byteCount;

        const auto next = std::next(segment);
        if (next == mSegments.end())
        {
            if (blockRest != block)
                fills.push_back({fillAfterAddress, blockRest});
            break;
        }
        const uint64_t nextByte = uint64_t{next->first} * lau;
        if (nextByte < endByte)
        {
            mLastError = "Data overlap.";
            return false;
        }
        const uint64_t gap = nextByte - endByte;
        const uint64_t nextAligned = nextByte - nextByte % align;

        if (blockRest == block)
        {
            // The run ends on a block border; it goes on only when the next segment starts in the
            // alignment unit where this one ends.
            if (nextAligned < endByte)
            {
                if (gap != 0)
                    fills.push_back({fillAfterAddress, gap});
                carry = runLength + gap;
            }
            else
            {
                carry = 0;
            }
        }
        else if (gap < blockRest)
        {
            if (gap != 0)
                fills.push_back({fillAfterAddress, gap});
            carry = runLength + gap;
        }
        else if (nextAligned >= endByte + blockRest)
        {
            fills.push_back({fillAfterAddress, blockRest});
            carry = 0;
        }
        else
        {
            fills.push_back({fillAfterAddress, gap});
            carry = runLength + gap;
        }
    }

    for (const Fill& fill : fills)
    {
        if (fill.address + fill.size / lau > kAddressSpaceEnd)
        {
            mLastError = "Segment exceeds the address space.";
            return false;
        }
    }

    const SegmentMap original = mSegments;
    for (const Fill& fill : fills)
        mSegments.emplace(static_cast<unsigned int>(fill.address), std::vector<uint8_t>(fill.size, 0xFF));
    if (!consolidate())
        return false;

    // Fill reads like an absent unit, so only changed data can differ.
    ProgData unpadded(mLittleEndian, mLauInBytes);
    unpadded.mSegments = original;
    for (const auto& [start, bytes] : mSegments)
    {
        const uint64_t end = start + unitCount(bytes.size());
        for (uint64_t unit = start; unit < end; ++unit)
        {
            const auto address = static_cast<unsigned int>(unit);
            if ((getVal(address) & 0xFFFF) != (unpadded.getVal(address) & 0xFFFF))
            {
                std::cout << "Data mismatch address at: 0x" << hexText(address) << std::endl;
                return false;
            }
        }
    }
    return true;
}

unsigned long ProgData::removeDataBlock(unsigned int address, unsigned long length)
{
    if (length == 0 || mSegments.empty() || (mLauInBytes == 2 && length % 2 != 0))
        return 0;
    const auto lau = static_cast<uint64_t>(mLauInBytes);
    // No segment reaches past the address space, so a longer range removes nothing more.
    const uint64_t rangeEnd = std::min<uint64_t>(address + std::min<uint64_t>(length / lau, kAddressSpaceEnd),
                                                 kAddressSpaceEnd);

    std::vector<unsigned int> removed;
    SegmentMap keptPieces;
    unsigned long removedBytes = 0;
    for (auto segment = firstSegmentFrom(address); segment != mSegments.end() && segment->first < rangeEnd;
         ++segment)
    {
        const auto& [start, bytes] = *segment;
        const uint64_t end = start + unitCount(bytes.size());
        removed.push_back(start);
        size_t headBytes = 0;
        size_t tailOffset = bytes.size();
        if (start < address)
        {
            headBytes = (address - start) * lau;
            keptPieces[start].assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(headBytes));
        }
        if (end > rangeEnd)
        {
            tailOffset = (rangeEnd - start) * lau;
            keptPieces[static_cast<unsigned int>(rangeEnd)].assign(
                bytes.begin() + static_cast<std::ptrdiff_t>(tailOffset), bytes.end());
        }
        removedBytes += tailOffset - headBytes;
    }
    for (const unsigned int start : removed)
        mSegments.erase(start);
    for (auto& [start, bytes] : keptPieces)
        mSegments[start] = std::move(bytes);
    return removedBytes;
}
