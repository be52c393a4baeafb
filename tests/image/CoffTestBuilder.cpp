/*
 * Turns a description of sections and symbols into the bytes of a COFF file. Header slots are
 * reserved first, raw data is appended behind them, then come the symbol table and the string
 * table, so offsets are taken from the growing buffer. Long names gather in one string that
 * sections and symbols share and that is written last. Override values replace computed ones,
 * which lets a test state sizes and offsets that don't match the data.
 */
#include "CoffTestBuilder.h"

namespace cofftest {

namespace {

// Little endian, overwriting in place; a field past the end grows the buffer with zeros, so
// writing at out.size() appends.
void put(std::vector<uint8_t>& out, size_t at, uint64_t value, size_t size)
{
    if (out.size() < at + size)
        out.resize(at + size);
    for (size_t i = 0; i < size; ++i)
        out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Writes an 8-byte name field: inline when it fits, else an offset into the string table.
void putName(std::vector<uint8_t>& out, size_t at, const std::string& name, std::string& strings)
{
    put(out, at, 0, 8);
    if (name.size() <= 8)
    {
        for (size_t i = 0; i < name.size(); ++i)
            out[at + i] = static_cast<uint8_t>(name[i]);
        return;
    }
    // Offsets count from the table's 4-byte size, so the first long name is at 4; if it has 9
    // characters, the next is at 4 + 10 = 14.
    put(out, at + 4, 4 + strings.size(), 4);
    strings += name;
    strings += '\0';
}

} // namespace

std::vector<uint8_t> textUnits(const std::string& text)
{
    std::vector<uint8_t> bytes;
    for (char c : text)
    {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(0);
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

std::vector<uint8_t> CoffFile::build() const
{
    const size_t optionalSize = optionalHeader ? 28 : 0;
    const size_t headerSize = version == 0xC1 ? 40 : 48;
    std::vector<uint8_t> out(22 + optionalSize + headerSize * sections.size(), 0);
    std::string strings;

    size_t symbolEntries = 0;
    // An auxiliary block adds one entry however large auxCount is, since aux is written once.
    for (const Symbol& symbol : symbols)
        symbolEntries += symbol.auxCount != 0 ? 2 : 1;

    put(out, 0, version, 2);
    put(out, 2, sections.size(), 2);
    put(out, 4, 0x5F000000, 4);
    put(out, 12, symbolCountOverride >= 0 ? static_cast<uint64_t>(symbolCountOverride) : symbolEntries, 4);
    put(out, 16, optionalSize, 2);
    put(out, 18, flags, 2);
    put(out, 20, target, 2);
    if (optionalHeader)
    {
        put(out, 22, 0x108, 2);
        put(out, 22 + 16, entryPoint, 4);
    }

    size_t header = 22 + optionalSize;
    for (const Section& section : sections)
    {
        const size_t dataOffset = out.size();
        out.insert(out.end(), section.fileBytes.begin(), section.fileBytes.end());
        putName(out, header, section.name, strings);
        put(out, header + 8, section.address, 4);
        put(out, header + 12, section.address, 4);
        put(out, header + 16,
            section.sizeOverride >= 0 ? static_cast<uint64_t>(section.sizeOverride) : section.fileBytes.size() / 2, 4);
        put(out, header + 20,
            section.dataOffsetOverride >= 0 ? static_cast<uint64_t>(section.dataOffsetOverride) : dataOffset, 4);
        if (version == 0xC1)
        {
            put(out, header + 36, section.flags, 2);
            put(out, header + 39, section.page, 1);
        }
        else
        {
            put(out, header + 40, section.flags, 4);
            put(out, header + 46, section.page, 2);
        }
        header += headerSize;
    }

    // The symbol table's offset is known only now, when all raw data is in place.
    put(out, 8, out.size(), 4);
    for (const Symbol& symbol : symbols)
    {
        const size_t at = out.size();
        putName(out, at, symbol.name, strings);
        put(out, at + 8, symbol.value, 4);
        put(out, at + 12, symbol.section, 2);
        put(out, at + 14, 0, 2);
        put(out, at + 16, 2, 1);
        put(out, at + 17, symbol.auxCount, 1);
        if (symbol.auxCount != 0)
            out.insert(out.end(), symbol.aux.begin(), symbol.aux.end());
    }
    // The size includes its own four bytes, so a table with no names says 4.
    put(out, out.size(), 4 + strings.size(), 4);
    out.insert(out.end(), strings.begin(), strings.end());
    return out;
}

} // namespace cofftest
