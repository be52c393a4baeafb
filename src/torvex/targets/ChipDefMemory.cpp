// Sector masks, erase ranges and the address queries of a chip definition.
#include "torvex/targets/ChipDef.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/format.hpp>

#include <algorithm>

namespace {

using Bank = ChipDefData::FlashMemoryBlock;

// Selects which sectors a mask row counts. Columns are renumbered within the shape: for sectors A,
// OTP, B, sector B is column 2 under All but column 1 under Erasable.
enum class SectorShape
{
    All,
    Erasable,
    Otp
};

// The one-time count is what remains after the erasable ones, so erasableSectorCount must not
// exceed the number of sectors, or the unsigned subtraction wraps.
size_t rowSize(const Bank& bank, SectorShape shape)
{
    switch (shape)
    {
    case SectorShape::Erasable:
        return bank.erasableSectorCount;
    case SectorShape::Otp:
        return bank.sectors.size() - bank.erasableSectorCount;
    case SectorShape::All:
        break;
    }
    return bank.sectors.size();
}

// A mask of the wrong row count is rebuilt empty; one of the right count keeps its marks (callers
// accumulate into it). A row that is too short is only lengthened, so no index runs past it.
void reshape(const std::vector<Bank>& banks, SectorMask& mask, SectorShape shape)
{
    if (mask.size() != banks.size())
    {
        mask.assign(banks.size(), {});
        for (size_t i = 0; i < banks.size(); ++i)
            mask[i].assign(rowSize(banks[i], shape), false);
        return;
    }
    for (size_t i = 0; i < banks.size(); ++i)
    {
        if (mask[i].size() < rowSize(banks[i], shape))
            mask[i].resize(rowSize(banks[i], shape), false);
    }
}

// A position outside the mask reads as unmarked, so callers may pass a mask with missing or short
// rows.
bool markAt(const SectorMask& mask, size_t row, size_t column)
{
    return row < mask.size() && column < mask[row].size() && mask[row][column];
}

// Joins sectors (start -> inclusive end, ascending) that follow each other without a gap and adds the
// runs as start -> length; a start already in `ranges` keeps its entry.
void insertJoinedRuns(const std::map<uint32_t, uint32_t>& sectors, AddressRangeMap& ranges)
{
    if (sectors.empty())
        return;
    auto it = sectors.begin();
    // Kept in 64 bits so that the end 0xFFFFFFFF plus one does not become 0 and appear to adjoin a
    // sector at address 0.
    uint64_t runStart = it->first;
    uint64_t runEnd = it->second;
    auto closeRun = [&] { ranges.emplace(static_cast<uint32_t>(runStart), static_cast<uint32_t>(runEnd + 1 - runStart)); };
    for (++it; it != sectors.end(); ++it)
    {
        // Sectors 0x100 to 0x1FF and 0x200 to 0x2FF join here and are stored as 0x100 -> 0x200. A
        // gap or an overlap fails the test and starts a new run.
        if (it->first == runEnd + 1)
        {
            runEnd = it->second;
            continue;
        }
        closeRun();
        runStart = it->first;
        runEnd = it->second;
    }
    // The loop closes a run only when it meets the start of the next, so the last one is still
    // open here.
    closeRun();
}

// Visits the sectors of one shape of a bank with their index within that shape.
template <typename Visit>
void forEachSector(const Bank& bank, SectorShape shape, Visit visit)
{
    size_t index = 0;
    for (const auto& sector : bank.sectors)
    {
        const bool included = shape == SectorShape::All || (shape == SectorShape::Otp) == sector.otp;
        if (included)
            visit(sector, index++);
    }
}

// Turns a mask over whole banks into one over a single shape. The result tells whether any sector
// of that shape is marked, so false means "nothing to do" rather than an error.
bool copyMarksOfShape(const std::vector<Bank>& banks, const SectorMask& image, SectorMask& out, SectorShape shape)
{
    reshape(banks, out, shape);
    if (banks.empty())
        return false;
    bool anyMarked = false;
    for (size_t i = 0; i < banks.size(); ++i)
    {
        size_t column = 0;
        for (size_t j = 0; j < banks[i].sectors.size(); ++j)
        {
            // Here j counts all sectors while `column` advances only for the wanted shape. For
            // sectors A, OTP, B with image marks 0, 0, 1, the erasable row becomes 0, 1 and the
            // one-time row 0.
            if (banks[i].sectors[j].otp != (shape == SectorShape::Otp))
                continue;
            const bool marked = markAt(image, i, j);
            out[i][column++] = marked;
            anyMarked = anyMarked || marked;
        }
    }
    return anyMarked;
}

} // namespace

// Marks each sector that the range touches by hopping from one sector to the address after its
// end. Marks from earlier calls are kept, so a whole image can be collected range by range. It
// gives false at the first address no sector covers, and the marks set up to then stay.
bool ChipDef::updateFlashSectorMask(uint32_t start, uint32_t lengthBytes, SectorMask& imageMask) const
{
    const ChipDefData& chip = data();
    reshape(chip.mBanks, imageMask, SectorShape::All);
    if (lengthBytes == 0)
        return true;
    // 64-bit, so a range running past the top of the address space is not taken for a short one; a range
    // shorter than one address still touches the address it starts at.
    const uint64_t units = lengthBytes / chip.lauInBytes();
    // Inclusive last address, counted in addressable units. With two-byte units, 0x200 bytes from
    // 0x1000 are 0x100 units and end at 0x10FF.
    const uint64_t last = uint64_t{start} + (units > 0 ? units - 1 : 0);
    // A range wholly inside virtual memory succeeds without marking a sector. One that only partly
    // overlaps it must be covered by sectors like any other.
    if (chip.mVirtualMemory && start >= chip.mVirtualMemory->first && chip.mVirtualMemory->second >= last)
        return true;

    // After a sector ending at 0xFFFFFFFF this becomes 0x100000000, which no sector contains, so
    // the walk ends instead of starting again at 0. Each pass moves forward, because the sector
    // found ends at or after `current`.
    uint64_t current = start;
    for (;;)
    {
        const ChipDefData::FlashSector* found = nullptr;
        // The inner break leaves only the sector loop; the test on `found` stops the bank loop. If
        // sectors overlap, the first in bank order is marked.
        for (size_t i = 0; i < chip.mBanks.size() && !found; ++i)
        {
            const auto& sectors = chip.mBanks[i].sectors;
            for (size_t j = 0; j < sectors.size(); ++j)
            {
                if (sectors[j].start <= current && current <= sectors[j].end)
                {
                    found = &sectors[j];
                    imageMask[i][j] = true;
                    break;
                }
            }
        }
        if (!found)
            return false;
        if (found->end >= last)
            return true;
        current = uint64_t{found->end} + 1;
    }
}

bool ChipDef::getEraseableSectorMask(const SectorMask& imageMask, SectorMask& erasableMask) const
{
    return copyMarksOfShape(data().mBanks, imageMask, erasableMask, SectorShape::Erasable);
}

bool ChipDef::getOtpSectorMask(const SectorMask& imageMask, SectorMask& otpMask) const
{
    return copyMarksOfShape(data().mBanks, imageMask, otpMask, SectorShape::Otp);
}

// Expects columns that count erasable sectors only, as getEraseableSectorMask produces them; a
// mask over all sectors would be off by one after each one-time sector. Runs are added to `ranges`
// without clearing it, and an empty selection still gives true.
bool ChipDef::getEraseAddressRange(const SectorMask& erasableMask, AddressRangeMap& ranges) const
{
    const auto& banks = data().mBanks;
    std::map<uint32_t, uint32_t> marked;
    for (size_t i = 0; i < std::min(banks.size(), erasableMask.size()); ++i)
    {
        forEachSector(banks[i], SectorShape::Erasable, [&](const ChipDefData::FlashSector& sector, size_t k) {
            // A reversed sector has no addresses; its "length" would wrap to nearly 4 G.
            if (markAt(erasableMask, i, k) && sector.end >= sector.start)
                marked.emplace(sector.start, sector.end);
        });
    }
    insertJoinedRuns(marked, ranges);
    return true;
}

bool ChipDef::getFlashAddressFilter(AddressRangeMap& ranges) const
{
    // The map sorts by start address, which insertJoinedRuns needs, and lets runs join across
    // banks. One-time sectors are included. If two sectors share a start, the first one met is
    // kept.
    std::map<uint32_t, uint32_t> sectors;
    for (const auto& bank : data().mBanks)
    {
        for (const auto& sector : bank.sectors)
        {
            if (sector.end >= sector.start)
                sectors.emplace(sector.start, sector.end);
        }
    }
    insertJoinedRuns(sectors, ranges);
    return true;
}

// The index counts erasable sectors only, matching the mask columns. `tag` is left alone when the
// bank or the index does not exist.
bool ChipDef::getErasableSectorTag(size_t bank, size_t erasableIndex, std::string& tag) const
{
    const auto& banks = data().mBanks;
    if (bank >= banks.size())
        return false;
    bool found = false;
    forEachSector(banks[bank], SectorShape::Erasable, [&](const ChipDefData::FlashSector& sector, size_t k) {
        if (k == erasableIndex)
        {
            tag = sector.tag;
            found = true;
        }
    });
    return found;
}

bool ChipDef::containsProtected(uint32_t start, uint32_t lengthBytes) const
{
    if (lengthBytes == 0)
        return false;
    // Exclusive end in 64 bits: a range reaching the top of the address space must not wrap to a small end
    // and slip past a protected entry.
    const uint64_t end = uint64_t{start} + lengthBytes / getLauInBytes();
    for (const auto& bank : data().mBanks)
    {
        for (const auto& entry : bank.protectedEntries)
        {
            // The entry end is inclusive and the range end exclusive, hence the different
            // comparisons. For a range from 0x100 to an exclusive 0x110, an entry ending at 0x100
            // is hit and one starting at 0x110 is not.
            if (entry.end >= start && entry.start < end)
                return true;
        }
    }
    return false;
}

bool ChipDef::getSecurityZoneInfo(size_t index, std::string& tag, uint32_t& base) const
{
    const auto& zones = data().mZones;
    if (index >= zones.size())
        return false;
    tag = zones[index].tag;
    base = static_cast<uint32_t>(zones[index].base);
    return true;
}

bool ChipDef::getCertificateAddressRange(const std::string& name, uint32_t& start, uint32_t& size) const
{
    const auto& blocks = data().mCertificateBlocks;
    const auto it = blocks.find(name);
    if (it == blocks.end())
        return false;
    start = it->second.start;
    size = it->second.size;
    return true;
}

// Finds the one unbroken address range formed by the non-OTP sectors of a CPU, less a certificate
// block at its head. The outputs are written only on success; otherwise mLastError holds the
// reason.
bool ChipDef::getCpuFlashAddressRange(const std::string& cpu, uint32_t& start, uint32_t& length)
{
    const ChipDefData& chip = data();
    const std::string name = boost::algorithm::to_upper_copy(cpu);

    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (const auto& bank : chip.mBanks)
    {
        for (const auto& sector : bank.sectors)
        {
            // Both names are put in upper case, so the comparison ignores case.
            if (!sector.otp && sector.start < sector.end && boost::algorithm::to_upper_copy(sector.domain) == name)
                ranges.emplace_back(sector.start, sector.end);
        }
    }
    if (ranges.empty())
    {
        mLastError = "No flash sectors found for " + cpu;
        return false;
    }
    // Sorting by start means that checking neighbours is enough to prove the range unbroken, and
    // the last entry then holds its end.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 0; i + 1 < ranges.size(); ++i)
    {
        if (uint64_t{ranges[i].second} + 1 != ranges[i + 1].first)
        {
            mLastError = (boost::format("Non-consecutive memory blocks (at 0x%X).") % ranges[i].second).str();
            return false;
        }
    }

    uint64_t flashStart = ranges.front().first;
    const uint64_t flashEnd = ranges.back().second; // inclusive
    // The certificate block at the head of a CPU's flash is not the CPU's to program.
    for (const auto& [blockName, block] : chip.mCertificateBlocks)
    {
        if (boost::algorithm::to_upper_copy(blockName) != name)
            continue;
        // Only a block that begins exactly at the first flash address is cut off. With flash from
        // 0x80000 to 0x9FFFF and a block of 0x80, the start becomes 0x80080 and the length
        // 0x1FF80.
        if (block.start == flashStart)
        {
            flashStart += block.size;
            if (flashStart > flashEnd)
            {
                mLastError = "The certificate block leaves no flash for " + cpu + ".";
                return false;
            }
        }
        break;
    }
    start = static_cast<uint32_t>(flashStart);
    length = static_cast<uint32_t>(flashEnd + 1 - flashStart);
    return true;
}

std::vector<std::string> ChipDef::getDomainTags() const
{
    const auto& domains = data().mDomains;
    return {domains.begin(), domains.end()};
}

bool ChipDef::checkPartId(uint32_t partId, std::string& message) const
{
    const ChipDefData& chip = data();
    // A zero mask would match any identification, so it switches the check off.
    if (chip.mPartMask == 0)
        return true;
    for (const auto& part : chip.mKnownParts)
    {
        // The XOR leaves the differing bits and the mask drops those that do not count. With mask
        // 0xFFFF0000, 0x12340001 matches 0x12340000.
        if (((partId ^ part.id) & chip.mPartMask) != 0)
            continue;
        // The first matching entry decides: it either belongs to the selected device, or the
        // message names the one to select.
        if (part.device == chip.mPartDevice)
            return true;
        message = (boost::format("The selected target programs the %1% parts, but the device identifies as %2%. "
                                 "Select a %3% target instead.")
                   % chip.mPartDevice % part.gpn % part.device)
                      .str();
        return false;
    }
    // Reached only when no known part matches. The inner format pads the number to eight digits,
    // so 0x1A2B is shown as 0x00001A2B.
    message = (boost::format("The selected target programs the %1% parts, but the device reports identification "
                             "0x%2%, which names no part this version of Torvex knows.")
               % chip.mPartDevice % (boost::format("%08X") % partId).str())
                  .str();
    return false;
}
