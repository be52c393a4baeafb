/*
 * Turns a server's two XML texts into a filled ChipDef by way of generated Lua. load gives the
 * texts to a fresh parse state, which keeps the chip lines and the flash blocks. getChipDef wraps
 * those lines in a script that registers one chip, lets the configuration reader run it, and hands
 * the resulting JSON to the chip. The loaded flag gates both outputs, so a failed load yields an
 * error and no blocks.
 */
#include "tvx-gdb/GdbChipDefReader.h"

#include "torvex/targets/ChipDef.h"
#include "torvex/targets/TargetConfReader.h"

#include <boost/format.hpp>

#include <list>

namespace
{
const char* const kChipName = "gdb-chip";
} // namespace

GdbChipDefReader::~GdbChipDefReader() = default;

bool GdbChipDefReader::load(std::string targetDescription, std::string memoryMap)
{
    // The old state goes first, so a failed reload also forgets the earlier load. A new object is
    // needed because parse adds regions to the flash blocks already held.
    mData.reset();
    mLoaded = false;
    mData = std::make_unique<GdbChipDefReaderData>();
    if (!mData->parse(targetDescription, memoryMap))
    {
        errorString = "Unable to parse GDB data. " + mData->errorString;
        return false;
    }
    mLoaded = true;
    return true;
}

GdbFlashBlocks GdbChipDefReader::flashBlocks() const
{
    return mLoaded ? mData->flashBlocks() : GdbFlashBlocks();
}

bool GdbChipDefReader::getChipDef(ChipDef& chip, boost::filesystem::path moduleDirectory)
{
    if (!mLoaded)
    {
        errorString = "No GDB data has been read.";
        return false;
    }
    std::string script = "local RAZ={}\n\nfunction RAZ.registerChips(db)\n  local chip = db:newChip()\n";
    script += mData->getChipDefScript();
    script += "\n  db:addChip(\"";
    script += kChipName;
    script += "\",chip)\nend\n\nreturn RAZ\n";

    TargetConfReader reader({}, moduleDirectory);
    if (!reader.loadDefinitions() || !reader.addDefinitions(script))
    {
        errorString = reader.getLastError();
        return false;
    }
    std::list<std::string> names;
    if (!reader.getChipDefList(names))
    {
        errorString = reader.getLastError();
        return false;
    }
    // names.front() below needs a non-empty list, and a second name would leave the choice of chip
    // to the list's order.
    if (names.size() != 1)
    {
        errorString = "The target description defines more or less than one chip.";
        return false;
    }
    std::string json;
    if (!reader.getChipDef(names.front(), json))
    {
        errorString = "Unable to retrieve the chip definition.";
        return false;
    }
    if (!chip.set(names.front(), json))
    {
        errorString = (boost::format("Unable to parse the generated chip definition. %1%") % chip.getLastError()).str();
        return false;
    }
    return true;
}
