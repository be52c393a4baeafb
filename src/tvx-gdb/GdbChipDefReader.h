#pragma once

#include "tvx-gdb/GdbChipDefReaderData.h"

#include <boost/filesystem/path.hpp>

#include <memory>
#include <string>

class ChipDef;

// A chip definition for the device behind any GDB server, from its target description (the architecture)
// and its memory map (flash regions of erase blocks): written as a target configuration script and read by
// the configuration reader into a chip named "gdb-chip", little-endian, with the units that the architecture
// implies (16-bit words for "tms320c28xx", else bytes) and one sector for each region's run of blocks. The
// blocks themselves, which erasing takes, come with flashBlocks. Call load, then getChipDef or flashBlocks
// once load has succeeded.
class GdbChipDefReader
{
public:
    GdbChipDefReader() = default;
    GdbChipDefReader(const GdbChipDefReader&) = delete;
    GdbChipDefReader& operator=(const GdbChipDefReader&) = delete;
    ~GdbChipDefReader();

    // False with errorString "Unable to parse GDB data. " and the reason.
    bool load(std::string targetDescription, std::string memoryMap);
    // Fills `chip` from the last successful load; the configuration interpreter finds its Lua C modules
    // (cjson) in `moduleDirectory`.
    bool getChipDef(ChipDef& chip, boost::filesystem::path moduleDirectory);
    // The erase blocks of the last successful load; none before one.
    GdbFlashBlocks flashBlocks() const;

    // The reason of the last failure; a later success leaves it.
    std::string errorString;

private:
    std::unique_ptr<GdbChipDefReaderData> mData;
    bool mLoaded = false;
};
