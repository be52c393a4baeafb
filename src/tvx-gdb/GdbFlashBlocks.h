#pragma once

#include "torvex/targets/ChipDef.h"

#include <cstdint>
#include <map>

// The flash of a GDB server's memory map as runs of equal erase blocks, one run a region: a map may declare
// millions of blocks in a line of text, and none of them is held as an object of its own. Addresses and
// block sizes are in the target's addressable units.
class GdbFlashBlocks
{
public:
    struct Run
    {
        std::uint32_t start = 0;
        std::uint32_t blockSize = 0;
        std::uint32_t count = 0;

        // One past the run's last address; 2^32 for a run that reaches the top of the address space.
        std::uint64_t end() const { return std::uint64_t{start} + std::uint64_t{blockSize} * count; }
    };

    // Adds the whole blocks of a flash region as one run: a remainder past the last whole block, a block size
    // of 0, and a block count that reads below 1 as a signed 32-bit number give none, and blocks that would
    // run past the top of the address space are left out. A region whose blocks overlap an earlier one's is
    // left out whole: the first region to claim an address keeps it.
    void addRegion(std::uint32_t start, std::uint32_t length, std::uint32_t blockSize);

    // Start address -> run, ascending; runs never overlap.
    const std::map<std::uint32_t, Run>& runs() const { return mRuns; }

    // Adds to `ranges` the blocks that `units` addressable units from `start` touch, joined with the blocks
    // already there where they meet. Units outside every run add nothing.
    void addTouchedBlocks(std::uint32_t start, std::uint64_t units, AddressRangeMap& ranges) const;

private:
    std::map<std::uint32_t, Run> mRuns;
};
