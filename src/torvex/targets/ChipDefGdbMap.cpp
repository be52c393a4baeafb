// The GDB memory map of a chip: its RAM regions and its flash as runs of consecutive sectors.
#include "torvex/targets/ChipDef.h"

#include <boost/format.hpp>

// Clears `out` first and fills it only at the end, so a false return leaves it empty. A chip with
// neither flash runs nor RAM also gives false, but without setting mLastError.
bool ChipDef::getGdbMemoryMap(std::string& out)
{
    out.clear();
    const ChipDefData& chip = data();

    AddressRangeMap flashRuns;
    if (hasFlashMemory())
    {
        getFlashAddressFilter(flashRuns);
        // Checked only for chips with flash, because the block size is written into each flash
        // entry below.
        if (chip.mBlockSize < 1)
        {
            mLastError = "The device declares no flash block size.";
            return false;
        }
    }
    if (flashRuns.empty() && chip.mRamRegions.empty())
        return false;

    std::string map = "<?xml version=\"1.0\"?>\n"
                      "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                      "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
                      "<memory-map>\n";
    for (const auto& region : chip.mRamRegions)
    {
        // The region end is inclusive, hence the + 1. In 64 bits, a region from 0 to 0xFFFFFFFF
        // gives 0x100000000 instead of wrapping to 0.
        const uint64_t length = uint64_t{region.end} - region.start + 1;
        map += (boost::format("    <memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n") % region.start % length).str();
    }
    for (const auto& [start, length] : flashRuns)
    {
        map += (boost::format("    <memory type=\"flash\" start=\"0x%x\" length=\"0x%x\">\n") % start % length).str();
        map += (boost::format("        <property name=\"blocksize\">0x%x</property>\n") % chip.mBlockSize).str();
        map += "    </memory>\n";
    }
    map += "</memory-map>\n";
    out = std::move(map);
    return true;
}
