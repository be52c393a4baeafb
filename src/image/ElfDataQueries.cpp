/*
 * Answers symbol and section questions from the tables that the last load left in mElfDataRecord,
 * without touching the file again. Symbol lookups walk the whole symbol table, drop entries that
 * are not valid, and scale object sizes by the unit size of mProgData, or by 1 when there is no
 * image. The listing sorts light keys first and copies names only at the end. Section lookups go
 * from the name through the index map to the header and, for data, on to its block. Before a first
 * load the queries see an empty record and find nothing.
 */
#include "image/ElfData.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>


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
bool isValidSymbol(const Elf32_Sym_t& entry, std::string_view name)
{
    // The low four bits of st_info hold the type and the high four the binding. Section index 0
    // means undefined, and of the reserved indexes from 0xFF00 up only the absolute one passes, so
    // common symbols are left out, as are section and file symbols by their type.
    const uint8_t type = entry.st_info & 0xF;
    if (name.empty() || entry.st_shndx == 0 || (entry.st_shndx >= kShnLowReserve && entry.st_shndx != kShnAbsolute))
        return false;
    return type == kSttNoType || type == kSttObject || type == kSttFunction;
}

// The entry as a listed symbol; its name is left to the caller, which copies it only when needed.
void describeSymbol(const Elf32_Sym_t& entry, int lauInBytes, ElfData::ElfSymbol& symbol)
{
    const uint8_t type = entry.st_info & 0xF;
    const uint8_t binding = entry.st_info >> 4;
    symbol.address = entry.st_value;
    symbol.isFunction = type == kSttFunction;
    symbol.isGlobal = binding == kStbGlobal || binding == kStbWeak;
    // Object sizes are given in bytes, addresses in units.
    const auto lau = static_cast<uint32_t>(lauInBytes);
    // With 2-byte units an object of 6 bytes gets size 3. One of 5 bytes is no whole number of
    // units and keeps 5, and function sizes are passed on unchanged.
    const bool inUnits = lauInBytes > 1 && !symbol.isFunction && entry.st_size % lau == 0;
    symbol.size = inUnits ? entry.st_size / lau : entry.st_size;
}

bool symbolAt(const Elf32DataRecord& record, size_t index, int lauInBytes, ElfData::ElfSymbol& symbol)
{
    const Elf32_Sym_t& entry = record.mSymbols[index];
    const std::string_view name = record.mSymbolNames[index];
    if (!isValidSymbol(entry, name))
        return false;
    symbol.name = name;
    describeSymbol(entry, lauInBytes, symbol);
    return true;
}

// Sort key of a listed symbol, carrying all that the listing takes from the symbol's entry: the entries
// are read once, in table order, and the sorted keys are turned into the listing in order, so nothing is
// fetched at random from the tables. The first sixteen bytes of the name, big-endian, settle most
// comparisons without reaching into the string table.
struct SymbolKey
{
    uint64_t head;
    uint64_t next;
    // A view into the record's string table, so keys must not outlive the record they were made
    // from.
    std::string_view name;
    uint32_t address;
    uint32_t size;
    uint32_t index;
    bool isFunction;
    bool isGlobal;
};

// Packs eight name bytes from `from` on into a number whose order is the byte order of the text.
// Missing bytes count as zero: "ab" gives 0x6162000000000000, which sorts before "aba" with
// 0x6162610000000000, just as the shorter name should.
uint64_t bigEndianAt(std::string_view name, size_t from)
{
    uint64_t value = 0;
    if (name.size() >= from + 8)
    {
        // Eight whole bytes: one load, turned to big-endian order.
        unsigned char bytes[8];
        std::memcpy(bytes, name.data() + from, 8);
        for (unsigned char byte : bytes)
            value = (value << 8) | byte;
        return value;
    }
    // Near the end of the name the bytes are taken singly, since an eight-byte load would read
    // past the view. The cast to uint8_t keeps characters above 0x7F from sign-extending into the
    // higher bytes.
    for (size_t i = from; i < from + 8; ++i)
        value = (value << 8) | (i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
    return value;
}

// By name, then address, then table order.
bool symbolKeyLess(const SymbolKey& left, const SymbolKey& right)
{
    if (left.head != right.head)
        return left.head < right.head;
    if (left.next != right.next)
        return left.next < right.next;
    // Names hold no zero byte, so both are equal over min(16, size) bytes.
    const int byName = left.name.compare(right.name);
    if (byName != 0)
        return byName < 0;
    if (left.address != right.address)
        return left.address < right.address;
    // The table index is unique, so no two keys compare equal and the unstable std::sort still
    // gives the same listing on each run.
    return left.index < right.index;
}

const Elf32DataRecord& recordOf(const std::unique_ptr<Elf32DataRecord>& record)
{
    // One shared, never modified record stands in while nothing is loaded, so the queries need no
    // null checks of their own.
    static const Elf32DataRecord empty;
    return record ? *record : empty;
}
} // namespace

void ElfData::getSymbols(const std::string& filter, bool globalOnly, std::vector<ElfSymbol>& symbols) const
{
    symbols.clear();
    const Elf32DataRecord& record = recordOf(mElfDataRecord);
    const int lau = mProgData ? mProgData->mLauInBytes : 1;
    std::vector<SymbolKey> keys;
    reserveAdvised(keys, record.mSymbols.size());
    for (size_t i = 0; i < record.mSymbols.size(); ++i)
    {
        const Elf32_Sym_t& entry = record.mSymbols[i];
        const std::string_view name = record.mSymbolNames[i];
        const uint8_t binding = entry.st_info >> 4;
        // mSymbols and mSymbolNames run in parallel, so one index serves both. The cheap tests on
        // the entry come before the substring search, which is case-sensitive and is skipped for
        // an empty filter.
        if (!isValidSymbol(entry, name) || (globalOnly && binding != kStbGlobal && binding != kStbWeak))
            continue;
        if (!filter.empty() && name.find(filter) == std::string_view::npos)
            continue;
        ElfSymbol described;
        describeSymbol(entry, lau, described);
        keys.push_back({bigEndianAt(name, 0), bigEndianAt(name, 8), name, described.address, described.size,
            static_cast<uint32_t>(i), described.isFunction, described.isGlobal});
    }
    std::sort(keys.begin(), keys.end(), symbolKeyLess);
    reserveAdvised(symbols, keys.size());
    symbols.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
    {
        ElfSymbol& symbol = symbols[i];
        // Here the name becomes a string of its own, so the finished listing stays usable after
        // another load replaces the record.
        symbol.name.assign(keys[i].name);
        symbol.address = keys[i].address;
        symbol.size = keys[i].size;
        symbol.isFunction = keys[i].isFunction;
        symbol.isGlobal = keys[i].isGlobal;
    }
}

// A global or weak match ends the search at once, even after local ones were seen. Local names may
// repeat between source files, so a local match counts only if it is the sole one; otherwise the
// call fails, leaving `symbol` untouched and the reason in mLastError.
bool ElfData::getSymbol(const std::string& name, ElfSymbol& symbol)
{
    const Elf32DataRecord& record = recordOf(mElfDataRecord);
    const int lau = mProgData ? mProgData->mLauInBytes : 1;
    size_t localMatches = 0;
    ElfSymbol local;
    for (size_t i = 0; i < record.mSymbols.size(); ++i)
    {
        ElfSymbol candidate;
        // The name is compared first, so that symbolAt copies it only for real matches.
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

// Symbols can overlap, and the smallest range is the most specific answer. With a function at
// 0x1000 of size 0x20 and an object at 0x1004 of size 2, address 0x1005 yields the object and
// offset 1.
bool ElfData::getSymbolAt(uint32_t address, ElfSymbol& symbol, uint32_t& offset)
{
    const Elf32DataRecord& record = recordOf(mElfDataRecord);
    const int lau = mProgData ? mProgData->mLauInBytes : 1;
    bool found = false;
    ElfSymbol best;
    for (size_t i = 0; i < record.mSymbols.size(); ++i)
    {
        ElfSymbol candidate;
        // A symbol of size 0 covers no address and can never match.
        if (!symbolAt(record, i, lau, candidate) || candidate.size == 0)
            continue;
        // Unsigned distance: addresses below the symbol wrap to large values and fall outside.
        if (address - candidate.address >= candidate.size)
            continue;
        // The strict comparison keeps the earlier table entry when two covering symbols have the
        // same size.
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
    // Names come in section header order, and repeated names stay in the list although lookups by
    // name reach only the first.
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
    // After a load sh_offset is an index into mBlocks, not a file position. The block may differ
    // in length from sh_size when another header read the same offset first.
    const std::span<const uint8_t> block = record.mBlocks[record.mSectionHeaders[section->second].sh_offset];
    data.assign(block.begin(), block.end());
    return true;
}

bool ElfData::removeSectionFromProgData(const std::string& name)
{
    uint32_t address = 0;
    uint32_t length = 0;
    if (!mProgData || !getSectionAddressAndLength(name, address, length))
        return false;
    // False covers a missing image, an unknown section and a removal that returns zero alike; no
    // error text is set here.
    return mProgData->removeDataBlock(address, length) != 0;
}
