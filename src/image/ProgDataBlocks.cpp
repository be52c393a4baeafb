/*
 * Turns the segment map into the byte layouts that callers consume: address-keyed blocks of
 * limited size, one gap-filled block for the whole image, or a gap-filled window of it. The size
 * methods walk the segments just as the extraction methods do, so a caller can learn the extent
 * before memory is committed. Window access is shared through visitWindow(), which clips segments
 * to the window and hands the pieces to a callback. Address arithmetic is done in units and 64
 * bits, and is multiplied by the unit size when bytes are needed.
 */
#include "image/ProgData.h"
#include "image/ByteBlock.h"

#include <algorithm>
#include <stdexcept>

bool ProgData::cutIntoBlocks(int blockSize, SegmentMap& blocks, bool swapBytes) const
{
    // Tested before the cast to size_t, which would turn a negative size into a huge one.
    if (blockSize < 0)
        throw std::length_error("Negative block size.");
    if (blockSize == 0)
        return false;
    const bool swapUnits = swapBytes && mLauInBytes == 2;
    const auto maxBlock = static_cast<size_t>(blockSize);
    // Blocks do not reach across segments, even touching ones, so calling consolidate() beforehand
    // changes where the cuts fall.
    for (const auto& [start, bytes] : mSegments)
    {
        uint64_t blockAddress = start;
        for (size_t offset = 0; offset < bytes.size();)
        {
            const size_t count = std::min(maxBlock, bytes.size() - offset);
            const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
            std::vector<uint8_t> block;
            if (swapUnits)
            {
                // Each unit low byte first; an odd trailing byte has no partner and is dropped.
                block.reserve(count);
                for (size_t i = 0; i + 1 < count; i += 2)
                {
                    block.push_back(first[static_cast<std::ptrdiff_t>(i + 1)]);
                    block.push_back(first[static_cast<std::ptrdiff_t>(i)]);
                }
            }
            else
            {
                block.assign(first, first + static_cast<std::ptrdiff_t>(count));
            }
            // An entry the caller already holds wins.
            blocks.emplace(static_cast<unsigned int>(blockAddress), std::move(block));
            // The address advances in units and the offset in bytes. A 70-byte segment at 0x1000
            // with 2-byte units and a block size of 32 gives blocks at 0x1000, 0x1010 and 0x1020,
            // the last with 6 bytes.
            blockAddress += unitCount(count);
            offset += count;
        }
    }
    return true;
}

bool ProgData::getBinaryDataForProgramming(int blockSize, SegmentMap& blocks, bool swapBytes) const
{
    return cutIntoBlocks(blockSize, blocks, swapBytes);
}

bool ProgData::getBinaryDataForGdbProgramming(int blockSize, SegmentMap& blocks) const
{
    return cutIntoBlocks(blockSize, blocks, true);
}

std::vector<uint8_t> ProgData::getAsSingleBinaryBlock(unsigned char fill) const
{
    std::vector<uint8_t> result;
    if (mSegments.empty())
        return result;
    const auto lau = static_cast<unsigned>(mLauInBytes);
    reserveAdvised(result, getSingleBinaryBlockSize());
    // Starting at the bottom address means that no fill is put before the first segment.
    uint64_t previousEnd = getBottomAddress();
    for (const auto& [start, bytes] : mSegments)
    {
        // With 2-byte units, a segment ending at 0x104 followed by one at 0x106 leaves a gap of 2
        // units, hence 4 fill bytes.
        if (start > previousEnd)
            result.insert(result.end(), (start - previousEnd) * lau, fill);
        result.insert(result.end(), bytes.begin(), bytes.end());
        previousEnd = start + unitCount(bytes.size());
    }
    return result;
}

// Mirrors the loop of getAsSingleBinaryBlock(); a change to the gap handling in one has to be made
// in the other.
uint64_t ProgData::getSingleBinaryBlockSize() const
{
    const auto lau = static_cast<unsigned>(mLauInBytes);
    uint64_t total = 0;
    uint64_t previousEnd = getBottomAddress();
    for (const auto& [start, bytes] : mSegments)
    {
        if (start > previousEnd)
            total += (start - previousEnd) * lau;
        total += bytes.size();
        previousEnd = start + unitCount(bytes.size());
    }
    return total;
}

template <typename Visit> void ProgData::visitWindow(unsigned int address, uint64_t windowEnd, Visit visit) const
{
    for (auto segment = firstSegmentFrom(address); segment != mSegments.end() && segment->first < windowEnd;
         ++segment)
    {
        const uint64_t overlapStart = std::max<uint64_t>(segment->first, address);
        const uint64_t overlapEnd = std::min<uint64_t>(segment->first + unitCount(segment->second.size()), windowEnd);
        // Drops empty pieces, so the callback can rely on a start below the end. A window from
        // 0x104 over a segment covering 0x100 to 0x108 passes on 0x104 and 0x108.
        if (overlapStart < overlapEnd)
            visit(*segment, overlapStart, overlapEnd);
    }
}

uint64_t ProgData::getBinaryBlockSize(unsigned int address, unsigned int size) const
{
    // A size that splits a 2-byte unit counts as holding nothing, and getBinaryBlock() then
    // returns an empty block for it.
    if (size == 0 || mSegments.empty() || (mLauInBytes == 2 && size % 2 != 0))
        return 0;
    // Starts at the window's own address, so the result is 0 when nothing is visited. For 0x40
    // single-byte units from 0x100 with data at 0x108 to 0x110, the size is 0x10: 8 leading fill
    // bytes are counted, the empty tail is not.
    uint64_t heldEnd = address;
    visitWindow(address, address + unitCount(size),
                [&](const auto&, uint64_t, uint64_t overlapEnd) { heldEnd = std::max(heldEnd, overlapEnd); });
    return (heldEnd - address) * static_cast<unsigned>(mLauInBytes);
}

std::vector<uint8_t> ProgData::getBinaryBlock(unsigned int address, unsigned int size, unsigned char fill) const
{
    // Sized to what the image holds in the window: a wide window over a small image stays small.
    std::vector<uint8_t> buffer(getBinaryBlockSize(address, size), fill);
    if (buffer.empty())
        return buffer;
    const auto lau = static_cast<unsigned>(mLauInBytes);
    visitWindow(address, address + unitCount(size),
                [&](const SegmentMap::value_type& segment, uint64_t overlapStart, uint64_t overlapEnd)
                {
                    // The target offset counts from the window and the source offset from the
                    // segment. A window at 0x104 over a segment at 0x100 copies from source byte 4
                    // to target byte 0 with 1-byte units.
                    const size_t target = (overlapStart - address) * lau;
                    const size_t source = (overlapStart - segment.first) * lau;
                    const size_t count = std::min<size_t>((overlapEnd - overlapStart) * lau, buffer.size() - target);
                    std::copy_n(segment.second.begin() + static_cast<std::ptrdiff_t>(source), count,
                                buffer.begin() + static_cast<std::ptrdiff_t>(target));
                });
    return buffer;
}
