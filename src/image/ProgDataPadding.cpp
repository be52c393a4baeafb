#include "image/ProgData.h"

#include "image/HexText.h"

#include <algorithm>
#include <iostream>

namespace {

struct Fill
{
    uint64_t address; // units
    uint64_t size;    // bytes
};

// The segments and the fills (0xFF) merged into runs of touching pieces, each run gathered once into one
// new segment. False when two pieces overlap.
bool mergeWithFills(const ProgData::SegmentMap& segments, const std::vector<Fill>& fills, uint64_t lau,
                    ProgData::SegmentMap& merged)
{
    struct Piece
    {
        uint64_t address;                  // units
        uint64_t size;                     // bytes
        const std::vector<uint8_t>* bytes; // null for a fill
    };
    std::vector<Piece> pieces;
    pieces.reserve(segments.size() + fills.size());
    for (const auto& [start, bytes] : segments)
        pieces.push_back({start, bytes.size(), &bytes});
    for (const Fill& fill : fills)
        pieces.push_back({fill.address, fill.size, nullptr});
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece& left, const Piece& right) { return left.address < right.address; });

    merged.clear();
    for (size_t first = 0; first < pieces.size();)
    {
        uint64_t runEnd = pieces[first].address + pieces[first].size / lau;
        uint64_t runBytes = pieces[first].size;
        size_t last = first + 1;
        for (; last < pieces.size() && pieces[last].address <= runEnd; ++last)
        {
            if (pieces[last].address < runEnd)
                return false;
            runEnd += pieces[last].size / lau;
            runBytes += pieces[last].size;
        }
        std::vector<uint8_t> run;
        run.reserve(runBytes);
        for (size_t i = first; i < last; ++i)
        {
            if (pieces[i].bytes != nullptr)
                run.insert(run.end(), pieces[i].bytes->begin(), pieces[i].bytes->end());
            else
                run.insert(run.end(), pieces[i].size, 0xFF);
        }
        merged.emplace_hint(merged.end(), static_cast<unsigned int>(pieces[first].address), std::move(run));
        first = last;
    }
    return true;
}

// Finds the first unit of `padded` whose bytes differ from `original`, where a byte that `original`
// lacks must read 0xFF (fill reads like an absent unit). One pass over both maps: looking every unit up
// in both maps cost a tree search per unit.
bool findPaddingMismatch(const ProgData::SegmentMap& padded, const ProgData::SegmentMap& original, uint64_t lau,
                         uint64_t& mismatchUnit)
{
    for (const auto& [start, bytes] : padded)
    {
        const uint64_t startByte = uint64_t{start} * lau;
        const uint64_t endByte = startByte + bytes.size();
        auto source = original.upper_bound(start);
        if (source != original.begin())
        {
            const auto before = std::prev(source);
            if (uint64_t{before->first} * lau + before->second.size() > startByte)
                source = before;
        }
        uint64_t position = startByte;
        while (position < endByte)
        {
            uint64_t sourceStart = endByte;
            uint64_t sourceEnd = endByte;
            if (source != original.end())
            {
                sourceStart = std::clamp<uint64_t>(uint64_t{source->first} * lau, position, endByte);
                sourceEnd = std::min<uint64_t>(uint64_t{source->first} * lau + source->second.size(), endByte);
            }
            const auto here = bytes.begin() + static_cast<std::ptrdiff_t>(position - startByte);
            const auto fillEnd = bytes.begin() + static_cast<std::ptrdiff_t>(sourceStart - startByte);
            const auto notFill = std::find_if(here, fillEnd, [](uint8_t byte) { return byte != 0xFF; });
            if (notFill != fillEnd)
            {
                mismatchUnit = (startByte + static_cast<uint64_t>(notFill - bytes.begin())) / lau;
                return true;
            }
            position = sourceStart;
            if (position >= endByte)
                break;
            if (sourceEnd > position)
            {
                const auto want = source->second.begin()
                    + static_cast<std::ptrdiff_t>(position - uint64_t{source->first} * lau);
                const auto dataEnd = bytes.begin() + static_cast<std::ptrdiff_t>(sourceEnd - startByte);
                const auto differs = std::mismatch(fillEnd, dataEnd, want).first;
                if (differs != dataEnd)
                {
                    mismatchUnit = (startByte + static_cast<uint64_t>(differs - bytes.begin())) / lau;
                    return true;
                }
                position = sourceEnd;
            }
            ++source;
        }
    }
    return false;
}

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
        if (fill.address + fill.size / lau > ProgData::kAddressSpaceEnd)
        {
            mLastError = "Segment exceeds the address space.";
            return false;
        }
    }

    // The padded runs are gathered into new segments while the image's own stay untouched for the check:
    // copying the whole image for the check, then growing runs by appending, put several times the
    // image size through fresh memory.
    SegmentMap padded;
    if (!mergeWithFills(mSegments, fills, lau, padded))
    {
        mLastError = "Data overlap.";
        return false;
    }
    uint64_t mismatchUnit = 0;
    if (findPaddingMismatch(padded, mSegments, lau, mismatchUnit))
    {
        std::cout << "Data mismatch address at: 0x" << hexText(static_cast<unsigned int>(mismatchUnit)) << std::endl;
        return false;
    }
    mSegments = std::move(padded);
    return true;
}

unsigned long ProgData::removeDataBlock(unsigned int address, unsigned long length)
{
    if (length == 0 || mSegments.empty() || (mLauInBytes == 2 && length % 2 != 0))
        return 0;
    const auto lau = static_cast<uint64_t>(mLauInBytes);
    // No segment reaches past the address space, so a longer range removes nothing more.
    const uint64_t rangeEnd = std::min<uint64_t>(address + std::min<uint64_t>(length / lau, ProgData::kAddressSpaceEnd),
                                                 ProgData::kAddressSpaceEnd);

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
