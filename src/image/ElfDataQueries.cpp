#include "image/BinaryRecord.h"
#include "image/ElfData.h"

#include <boost/format.hpp>

#include <algorithm>


namespace
{
constexpr uint8_t kSttNoType = 0;
constexpr uint8_t kSttObject = 1;
constexpr uint8_t kSttFunction = 2;
constexpr uint8_t kStbGlobal = 1;
constexpr uint8_t kStbWeak = 2;
constexpr uint16_t kShnAbsolute = 0xFFF1;
constexpr uint16_t kShnLowReserve = 0xFF00;

// Valid entries are named, defined (in a section or absolute) and of no type, object or function type.
bool symbolAt(const Elf32DataRecord& record, size_t index, int lauInBytes, ElfData::ElfSymbol& symbol)
{
    const Elf32_Sym_t& entry = record.mSymbols[index];
    const std::string& name = record.mSymbolNames[index];
    const uint8_t type = entry.st_info & 0xF;
    const uint8_t binding = entry.st_info >> 4;
    if (name.empty() || entry.st_shndx == 0 || (entry.st_shndx >= kShnLowReserve && entry.st_shndx != kShnAbsolute))
        return false;
    if (type != kSttNoType && type != kSttObject && type != kSttFunction)
        return false;
    symbol.name = name;
    symbol.address = entry.st_value;
    symbol.isFunction = type == kSttFunction;
    symbol.isGlobal = binding == kStbGlobal || binding == kStbWeak;
    // Object sizes are given in bytes, addresses in units.
    const auto lau = static_cast<uint32_t>(lauInBytes);
    const bool inUnits = lauInBytes > 1 && !symbol.isFunction && entry.st_size % lau == 0;
    symbol.size = inUnits ? entry.st_size / lau : entry.st_size;
    return true;
}

bool symbolNameLess(const ElfData::ElfSymbol& left, const ElfData::ElfSymbol& right)
{
    if (left.name != right.name)
        return left.name < right.name;
    return left.address < right.address;
}

const Elf32DataRecord& recordOf(const std::unique_ptr<Elf32DataRecord>& record)
{
    static const Elf32DataRecord empty;
    return record ? *record : empty;
}
} // namespace

void ElfData::getSymbols(const std::string& filter, bool globalOnly, std::vector<ElfSymbol>& symbols) const
{
    symbols.clear();
    const Elf32DataRecord& record = recordOf(mElfDataRecord);
    const int lau = mProgData ? mProgData->mLauInBytes : 1;
    for (size_t i = 0; i < record.mSymbols.size(); ++i)
    {
        ElfSymbol symbol;
        if (!symbolAt(record, i, lau, symbol) || (globalOnly && !symbol.isGlobal))
            continue;
        if (!filter.empty() && symbol.name.find(filter) == std::string::npos)
            continue;
        symbols.push_back(std::move(symbol));
    }
    std::sort(symbols.begin(), symbols.end(), symbolNameLess);
}

bool ElfData::getSymbol(const std::string& name, ElfSymbol& symbol)
{
    const Elf32DataRecord& record = recordOf(mElfDataRecord);
    const int lau = mProgData ? mProgData->mLauInBytes : 1;
    size_t localMatches = 0;
    ElfSymbol local;
    for (size_t i = 0; i < record.mSymbols.size(); ++i)
    {
        ElfSymbol candidate;
        if (record.mSymbolNames[i] != name || !symbolAt(record, i, lau, candidate))
            continue;
        if (candidate.isGlobal)
        {
            symbol = std::move(candidate);
            return true;
        }
        if (++localMatches == 1)
            local = std::move(candidate);
    }
    if (localMatches == 1)
    {
        symbol = std::move(local);
        return true;
    }
    if (localMatches > 1)
        mLastError = (boost::format("%1% local symbols are named \"%2%\", and none of them is global.") %
                      localMatches % name)
                         .str();
    else
        mLastError = (boost::format("The symbol table holds no symbol \"%1%\".") % name).str();
    return false;
}

bool ElfData::getSymbolAt(uint32_t address, ElfSymbol& symbol, uint32_t& offset)
{
    const Elf32DataRecord& record = recordOf(mElfDataRecord);
    const int lau = mProgData ? mProgData->mLauInBytes : 1;
    bool found = false;
    ElfSymbol best;
    for (size_t i = 0; i < record.mSymbols.size(); ++i)
    {
        ElfSymbol candidate;
        if (!symbolAt(record, i, lau, candidate) || candidate.size == 0)
            continue;
        // Unsigned distance: addresses below the symbol wrap to large values and fall outside.
        if (address - candidate.address >= candidate.size)
            continue;
        if (!found || candidate.size < best.size)
        {
            best = std::move(candidate);
            found = true;
        }
    }
    if (!found)
    {
        mLastError = (boost::format("No symbol covers the address 0x%1$X.") % address).str();
        return false;
    }
    offset = address - best.address;
    symbol = std::move(best);
    return true;
}

std::vector<std::string> ElfData::getSectionNames() const
{
    return recordOf(mElfDataRecord).mSectionNames;
}

bool ElfData::hasSection(const std::string& name) const
{
    return recordOf(mElfDataRecord).mSectionIndexByName.count(name) != 0;
}

bool ElfData::getSectionAddressAndLength(const std::string& name, uint32_t& address, uint32_t& length) const
{
    const Elf32DataRecord& record = recordOf(mElfDataRecord);
    const auto section = record.mSectionIndexByName.find(name);
    if (section == record.mSectionIndexByName.end())
        return false;
    address = record.mSectionHeaders[section->second].sh_addr;
    length = record.mSectionHeaders[section->second].sh_size;
    return true;
}

bool ElfData::getSectionData(const std::string& name, std::vector<uint8_t>& data) const
{
    const Elf32DataRecord& record = recordOf(mElfDataRecord);
    const auto section = record.mSectionIndexByName.find(name);
    if (section == record.mSectionIndexByName.end())
        return false;
    const std::vector<uint8_t>& block = record.mBlocks[record.mSectionHeaders[section->second].sh_offset];
    BinaryRecord bytes(block);
    data.clear();
    data.reserve(block.size());
    while (bytes.hasMoreData(0))
        data.push_back(bytes.readByte());
    return true;
}

bool ElfData::removeSectionFromProgData(const std::string& name)
{
    uint32_t address = 0;
    uint32_t length = 0;
    if (!mProgData || !getSectionAddressAndLength(name, address, length))
        return false;
    return mProgData->removeDataBlock(address, length) != 0;
}
