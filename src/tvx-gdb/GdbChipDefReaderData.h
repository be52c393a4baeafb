#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <string>

class XmlDocument;

// The parse state of a GdbChipDefReader: the architecture from a server's target description and the flash
// sectors of its memory map, written as the Lua lines that describe the chip in a target configuration.
class GdbChipDefReaderData
{
public:
    struct MemorySector
    {
        std::string tag;
        std::uint32_t start = 0;
        std::uint32_t end = 0; // inclusive
    };

    // A foreign map may ask for billions of sectors: past this many the parse fails.
    static constexpr std::uint32_t kMaxSectors = 65536;

    // Parses both texts as XML, then reads them; false with errorString set.
    bool parse(const std::string& targetDescription, const std::string& memoryMap);
    bool parse(const XmlDocument& target, const XmlDocument& memoryMap);
    std::string getChipDefScript() const { return mScript; }
    const std::map<std::uint32_t, boost::shared_ptr<MemorySector>>& sectors() const { return mSectors; }

    std::string errorString;

private:
    // Adds the sectors of one flash region; false when the map would pass kMaxSectors.
    bool addFlashSectors(std::uint32_t start, std::uint32_t length, std::uint32_t blockSize);

    std::string mScript;
    std::map<std::uint32_t, boost::shared_ptr<MemorySector>> mSectors;
    std::uint64_t mSectorsMade = 0;
};
