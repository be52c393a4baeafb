/*
 * Reads the architecture and the flash regions out of the two XML documents and writes them as Lua
 * calls on a chip object. The text overload builds the documents and turns exceptions into an
 * error string; the document overload does the reading. The architecture line is written first,
 * then each flash region is added to the block store, and the sectors are written last from the
 * runs that the store returns.
 */
#include "tvx-gdb/GdbChipDefReaderData.h"

#include "image/XmlParse.h"
#include "tvx-gdb/GdbArchitecture.h"
#include "utils/LuaLiteral.h"

#include <boost/format.hpp>

#include <cstdlib>
#include <exception>

namespace
{
// As C's strtoul reads with automatic base ("0x" hexadecimal, a leading zero octal), cut to 32 bits; text
// without digits reads 0.
std::uint32_t addressValue(const char* text)
{
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0));
}

// Null when the attribute is missing, which the callers must test; an attribute that is present
// but empty gives an empty string instead.
const char* attribute(const rapidxml::xml_node<char>* element, const char* name)
{
    const auto* found = element->first_attribute(name);
    return found ? found->value() : nullptr;
}
} // namespace

bool GdbChipDefReaderData::parse(const std::string& targetDescription, const std::string& memoryMap)
{
    // Covers both the building of the documents and the reading of them, so malformed XML ends as
    // false with the exception's text.
    try
    {
        const XmlDocument target(targetDescription);
        const XmlDocument map(memoryMap);
        return parse(target, map);
    }
    catch (const std::exception& error)
    {
        errorString = (boost::format("Exception caught: %1%") % error.what()).str();
        return false;
    }
}

bool GdbChipDefReaderData::parse(const XmlDocument& targetDocument, const XmlDocument& mapDocument)
{
    const rapidxml::xml_node<char>* target = targetDocument.topElement("target");
    if (!target)
    {
        errorString = "No target found";
        return false;
    }
    const rapidxml::xml_node<char>* architecture = xmlnode::child(target, "architecture");
    // A description without an architecture is still accepted: the chip is then called "unknown"
    // and counted in bytes.
    const std::string name = architecture ? xmlnode::text(architecture) : "unknown";
    // The name comes from the server: a literal keeps it data, whatever quotes or code it holds. The chip
    // counts the units that the client settles on, so that its sector check counts an image's as well.
    std::string script = "  chip:setArchitecture(" + luaStringLiteral(name) + ", " +
                         std::to_string(gdbarchitecture::unitBytes(name)) + ", true)\n";

    const rapidxml::xml_node<char>* map = mapDocument.topElement("memory-map");
    if (!map)
    {
        errorString = "No memory-map found";
        return false;
    }
    for (const auto* memory = map->first_node("memory"); memory; memory = memory->next_sibling("memory"))
    {
        // Type, start and length are demanded before the type is compared, so an incomplete region
        // fails the whole parse even when it is not flash.
        const char* type = attribute(memory, "type");
        if (!type)
        {
            errorString = "Memory type undefined";
            return false;
        }
        const char* start = attribute(memory, "start");
        if (!start)
        {
            errorString = "Memory start undefined";
            return false;
        }
        const char* length = attribute(memory, "length");
        if (!length)
        {
            errorString = "Memory length undefined";
            return false;
        }
        const std::uint32_t regionLength = addressValue(length);
        // Without a "blocksize" property the region counts as a single block: length 0x10000 alone
        // gives one block of 0x10000, while a blocksize of 0x2000 splits it into eight. If the
        // property is repeated, the last one wins.
        std::uint32_t blockSize = regionLength;
        for (const auto* property = memory->first_node("property"); property;
             property = property->next_sibling("property"))
        {
            const char* propertyName = attribute(property, "name");
            if (propertyName && std::string(propertyName) == "blocksize")
                blockSize = addressValue(xmlnode::text(property).c_str());
        }
        if (std::string(type) == "flash")
            mFlash.addRegion(addressValue(start), regionLength, blockSize);
    }

    script += "  local flash = chip:addFlash(2, 2)\n";
    script += "  local bank = flash:addBank(\"Bank0\")\n";
    // A sector's second bound is inclusive while end() lies one past the run, hence the minus one:
    // a run from 0x80000 with end() 0x90000 is written as {0x80000, 0x8ffff}.
    for (const auto& [start, run] : mFlash.runs())
        script += (boost::format("  bank:addSector(\"\", {0x%x, 0x%x}, false)\n") % start % (run.end() - 1)).str();
    // Stored only once everything has been read, so a failed parse leaves no partial script; flash
    // regions added before the failure do stay in mFlash.
    mScript = std::move(script);
    return true;
}
