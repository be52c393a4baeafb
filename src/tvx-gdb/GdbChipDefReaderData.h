#pragma once

#include "tvx-gdb/GdbFlashBlocks.h"

#include <cstdint>
#include <string>

class XmlDocument;

// The parse state of a GdbChipDefReader: the architecture from a server's target description and the flash
// of its memory map, each region's blocks held as one run, written as the Lua lines that describe the chip in
// a target configuration (one sector a run, so the chip stays as small as the map).
class GdbChipDefReaderData
{
public:
    // Parses both texts as XML, then reads them; false with errorString set.
    bool parse(const std::string& targetDescription, const std::string& memoryMap);
    bool parse(const XmlDocument& target, const XmlDocument& memoryMap);
    std::string getChipDefScript() const { return mScript; }
    // The flash regions' blocks, the erase units of the server's flash requests.
    const GdbFlashBlocks& flashBlocks() const { return mFlash; }

    std::string errorString;

private:
    std::string mScript;
    GdbFlashBlocks mFlash;
};
