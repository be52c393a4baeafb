#include "tvx-gdb/GdbFlashBlocks.h"

#include <algorithm>
#include <iterator>

namespace
{
constexpr std::uint64_t kAddressSpaceEnd = std::uint64_t{1} << 32;

// Adds [start, end) to `ranges`, joined with every range it overlaps or meets. A joined range too long for
// a 32-bit length (only the whole address space) is kept as two halves.
void join(AddressRangeMap& ranges, std::uint64_t start, std::uint64_t end)
{
    auto it = ranges.upper_bound(static_cast<std::uint32_t>(start));
    if (it != ranges.begin())
    {
        const auto before = std::prev(it);
        if (std::uint64_t{before->first} + before->second >= start)
            it = before;
    }
    while (it != ranges.end() && it->first <= end)
    {
        start = std::min<std::uint64_t>(start, it->first);
        end = std::max<std::uint64_t>(end, std::uint64_t{it->first} + it->second);
        it = ranges.erase(it);
    }
    if (end - start > 0xFFFFFFFFu)
    {
        const std::uint64_t half = start + (end - start) / 2;
        ranges.emplace(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(half - start));
        start = half;
    }
    ranges.emplace(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start));
}
} // namespace

void GdbFlashBlocks::addRegion(std::uint32_t start, std::uint32_t length, std::uint32_t blockSize)
{
    if (blockSize == 0)
        return;
    std::uint64_t count = length / blockSize;
    if (static_cast<std::int32_t>(static_cast<std::uint32_t>(count)) < 1)
        return;
    // Addresses wrap nowhere: blocks past the top of the address space are not the device's.
    count = std::min<std::uint64_t>(count, (kAddressSpaceEnd - start) / blockSize);
    if (count == 0)
        return;
    Run run;
    run.start = start;
    run.blockSize = blockSize;
    run.count = static_cast<std::uint32_t>(count);
    // A map's regions do not overlap; one that does claims nothing an earlier region has, so it is left out
    // whole, and every region stays one run.
    const auto after = mRuns.lower_bound(start);
    if (after != mRuns.end() && after->first < run.end())
        return;
    if (after != mRuns.begin() && std::prev(after)->second.end() > start)
        return;
    mRuns.emplace(start, run);
}

void GdbFlashBlocks::addTouchedBlocks(std::uint32_t start, std::uint64_t units, AddressRangeMap& ranges) const
{
    if (units == 0)
        return;
    const std::uint64_t end = std::min(std::uint64_t{start} + units, kAddressSpaceEnd);
    auto it = mRuns.upper_bound(start);
    if (it != mRuns.begin() && std::prev(it)->second.end() > start)
        --it;
    for (; it != mRuns.end() && it->first < end; ++it)
    {
        const Run& run = it->second;
        const std::uint64_t from = std::max<std::uint64_t>(run.start, start) - run.start;
        const std::uint64_t to = std::min(run.end(), end) - run.start;
        const std::uint64_t firstBlock = from / run.blockSize;
        const std::uint64_t lastBlock = (to + run.blockSize - 1) / run.blockSize;
        join(ranges, run.start + firstBlock * run.blockSize, run.start + lastBlock * run.blockSize);
    }
}
