/*
 * Loads a TMS320C2800 COFF file into a ProgData image, together with the notes that specially
 * named symbols point to. The file header gives the byte order and the place of the symbol table,
 * whose end is also the start of the string table. Note symbols are gathered before the sections,
 * because a note's text lies in section data and is cut out while that section's bytes are in
 * memory. Each load starts a new image, and a failure leaves its reason in mLastError and returns
 * false.
 */
#include "image/CoffData.h"

#include <boost/format.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <vector>

namespace {

const uint16_t kVersionC1 = 0xC1;
const uint16_t kVersionC2 = 0xC2;
const uint16_t kTargetC2000 = 0x92;
const uint16_t kTargetC2800 = 0x9D;
const uint16_t kFlagLittleEndian = 0x100;
const uint16_t kFlagBigEndian = 0x200;

const std::streamoff kFileHeaderOffset = 0;
// Two bytes more than the 22 at which the optional header begins, so a shorter file fails at the
// first read.
const size_t kFileHeaderRead = 24;
const std::streamoff kOptionalHeaderOffset = 22;
const std::streamoff kEntryPointInOptionalHeader = 16;
const size_t kSymbolEntrySize = 18;
const size_t kSectionHeaderSizeC2 = 48;
const size_t kSectionHeaderSizeC1 = 40;

const uint32_t kSectionText = 0x20;
const uint32_t kSectionData = 0x40;
const uint32_t kSectionDummy = 0x01;
const uint32_t kSectionNoLoad = 0x02;
const uint32_t kSectionCopy = 0x10;

const std::string kNotePrefix = "_KxNote_";

// Goes from the last byte to the first, so the bytes 9D 00 give 0x9D. At most 4 bytes fit the
// result.
uint32_t readLe(const uint8_t* bytes, size_t size)
{
    uint32_t value = 0;
    for (size_t i = size; i > 0; --i)
        value = (value << 8) | bytes[i - 1];
    return value;
}

bool readAt(std::istream& in, std::streamoff position, uint8_t* bytes, size_t size)
{
    // An earlier read that hit the end of the file leaves the stream failed, and seeking would
    // then do nothing.
    in.clear();
    in.seekg(position);
    in.read(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(size));
    return static_cast<bool>(in);
}

// A symbol whose name starts with the note prefix. The value is an address in 16-bit units, on the
// same scale as a section's virtual address.
struct NoteSymbol
{
    uint32_t section; // counted from 1
    uint32_t value;
};

} // namespace

CoffData::CoffData() = default;

CoffData::~CoffData() = default;

bool CoffData::fail(const std::string& text)
{
    mLastError = text;
    return false;
}

bool CoffData::load(boost::filesystem::path path)
{
    std::ifstream file(path.string(), std::ios::binary);
    if (!file)
        return fail("Unable to read file.");
    return load(file);
}

// Reads from the stream's current position up to a zero byte that must come before `end`. On
// failure `text` keeps its old value.
bool CoffData::getString(std::istream& in, std::streampos end, std::string& text)
{
    const std::streamoff endOffset = end;
    std::streamoff position = in.tellg();
    if (!in || position < 0)
        return false;
    std::string collected;
    for (char c = 0; position < endOffset; ++position)
    {
        if (!in.get(c))
            return false;
        if (c == '\0')
        {
            text = std::move(collected);
            return true;
        }
        collected += c;
    }
    return false;
}

bool CoffData::load(std::istream& in)
{
    // Replaced before any check, so that a load that fails early does not leave the previous
    // file's image behind. The byte order given here is provisional, until the flags have been
    // read.
    mProgData = std::make_unique<ProgData>(true, 2);

    std::array<uint8_t, kFileHeaderRead> header{};
    if (!readAt(in, kFileHeaderOffset, header.data(), header.size()))
        return fail("Unable to read file header.");
    const uint32_t version = readLe(&header[0], 2);
    const uint32_t sectionCount = readLe(&header[2], 2);
    const uint64_t symbolTableOffset = readLe(&header[8], 4);
    const uint64_t symbolCount = readLe(&header[12], 4);
    const uint32_t optionalHeaderSize = readLe(&header[16], 2);
    const uint32_t flags = readLe(&header[18], 2);
    const uint32_t target = readLe(&header[20], 2);
    if (target == kTargetC2000)
        return fail("Parsing of TMS320C2000 COFF files is not supported.");
    if (target != kTargetC2800)
        return fail("Invalid magic number (device ID).");
    if (version != kVersionC1 && version != kVersionC2)
        return fail("Unsupported coff version.");
    // The little-endian flag wins when both are set. The choice only goes to the image; the header
    // fields are read least significant byte first either way.
    bool littleEndian = true;
    if (flags & kFlagLittleEndian)
        littleEndian = true;
    else if (flags & kFlagBigEndian)
        littleEndian = false;
    else
        return fail("Unknown endianess.");

    mProgData = std::make_unique<ProgData>(littleEndian, 2);

    in.clear();
    in.seekg(0, std::ios::end);
    const std::streamoff fileSize = in.tellg();
    if (fileSize < 0)
        return fail("Unable to read file header.");
    // The string table follows the last symbol entry directly: a table at 512 with 10 entries puts
    // it at 512 + 180 = 692. The sum is done in 64 bits, so large header values cannot wrap it.
    const uint64_t stringTableOffset = symbolTableOffset + kSymbolEntrySize * symbolCount;

    // Section headers follow the optional header, so an optional header of 28 bytes moves the
    // first one from 22 to 50.
    std::streamoff sectionHeaderOffset = kOptionalHeaderOffset;
    if (optionalHeaderSize != 0)
    {
        std::array<uint8_t, 4> entry{};
        if (!readAt(in, kOptionalHeaderOffset + kEntryPointInOptionalHeader, entry.data(), entry.size()))
            return fail("Unable to read file header.");
        mProgData->mStartAddress = readLe(entry.data(), 4);
        sectionHeaderOffset += optionalHeaderSize;
    }

    // Reads an 8-byte name field: inline, or an offset into the string table.
    auto readName = [&](const uint8_t* field, std::string& name) {
        // Four zero bytes mark a long name, and the next four are its offset from the start of the
        // string table.
        if (readLe(field, 4) == 0)
        {
            const uint64_t position = stringTableOffset + readLe(field + 4, 4);
            if (position >= static_cast<uint64_t>(fileSize))
                return false;
            in.clear();
            in.seekg(static_cast<std::streamoff>(position));
            return getString(in, fileSize, name);
        }
        // An inline name that fills all 8 bytes has no terminator, hence the bound.
        size_t length = 0;
        while (length < 8 && field[length] != 0)
            ++length;
        name.assign(reinterpret_cast<const char*>(field), length);
        return true;
    };

    // The whole table must lie in the file before any of it is believed.
    std::vector<NoteSymbol> noteSymbols;
    if (symbolCount != 0 && stringTableOffset > static_cast<uint64_t>(fileSize))
        return fail("Unable to read symbol table.");
    for (uint64_t index = 0; index < symbolCount;)
    {
        std::array<uint8_t, kSymbolEntrySize> entry{};
        const uint64_t position = symbolTableOffset + kSymbolEntrySize * index;
        if (!readAt(in, static_cast<std::streamoff>(position), entry.data(), entry.size()))
            return fail("Unable to read symbol table.");
        std::string name;
        if (!readName(entry.data(), name))
            return fail("Error pulling string from string table.");
        // A name shorter than the prefix simply compares unequal. The symbol's value is at byte 8
        // of the entry and its section number at byte 12.
        if (name.compare(0, kNotePrefix.size(), kNotePrefix) == 0)
            noteSymbols.push_back({readLe(&entry[12], 2), readLe(&entry[8], 4)});
        // An aux entry follows its symbol and is never read as one.
        index += entry[17] != 0 ? 2 : 1;
    }

    // Section headers may name the same bytes many times over; what the image takes may not outgrow the file.
    uint64_t sectionBytesLeft = static_cast<uint64_t>(fileSize);
    uint64_t noteBytesLeft = static_cast<uint64_t>(fileSize);

    // By section, in table order within each: a section finds its notes without scanning them all.
    std::stable_sort(noteSymbols.begin(), noteSymbols.end(),
        [](const NoteSymbol& a, const NoteSymbol& b) { return a.section < b.section; });

    const bool versionC2 = version == kVersionC2;
    const size_t sectionHeaderSize = versionC2 ? kSectionHeaderSizeC2 : kSectionHeaderSizeC1;
    for (uint32_t section = 0; section < sectionCount; ++section)
    {
        // Sized for the longer C2 header; a C1 header fills only the first 40 bytes.
        std::array<uint8_t, kSectionHeaderSizeC2> sectionHeader{};
        if (!readAt(in, sectionHeaderOffset, sectionHeader.data(), sectionHeaderSize))
            return fail("Unable to read section header.");
        sectionHeaderOffset += static_cast<std::streamoff>(sectionHeaderSize);

        std::string name;
        if (!readName(sectionHeader.data(), name))
            return fail("Error pulling string from string table.");
        const uint32_t virtualAddress = readLe(&sectionHeader[12], 4);
        const uint64_t unitCount = readLe(&sectionHeader[16], 4);
        const uint64_t dataOffset = readLe(&sectionHeader[20], 4);
        // The two versions differ in width as well as place: C2 has 4 bytes of flags and a 2-byte
        // page, C1 has 2 bytes of flags and a 1-byte page.
        const uint32_t sectionFlags = versionC2 ? readLe(&sectionHeader[40], 4) : readLe(&sectionHeader[36], 2);
        const uint32_t page = versionC2 ? readLe(&sectionHeader[46], 2) : sectionHeader[39];

        // Needs text or data and none of the excluding flags: 0x20 is loaded, 0x30 is not. Notes
        // in a skipped section are dropped with it.
        const bool loaded = (sectionFlags & (kSectionText | kSectionData)) != 0
            && (sectionFlags & (kSectionDummy | kSectionNoLoad | kSectionCopy)) == 0;
        if (!loaded)
            continue;

        // Sizes are counted in 16-bit units. The 64-bit product and sum cannot wrap, and the
        // bounds are tested before the buffer is allocated.
        const uint64_t byteCount = 2 * unitCount;
        if (dataOffset + byteCount > static_cast<uint64_t>(fileSize))
            return fail("Unable to read section data.");
        // In a file of 1000 bytes, two sections that both name the same 600 bytes pass the test
        // above, but the second finds only 400 left here.
        if (byteCount > sectionBytesLeft)
            return fail("Unable to add memory segment. The sections hold more bytes than the file.");
        sectionBytesLeft -= byteCount;
        std::vector<uint8_t> bytes(byteCount);
        if (byteCount != 0 && !readAt(in, static_cast<std::streamoff>(dataOffset), bytes.data(), bytes.size()))
            return fail("Unable to read section data.");
        // The file holds each unit least significant byte first, the image most significant first.
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            std::swap(bytes[i], bytes[i + 1]);

        // Sections on other pages stay out of the image, yet their bytes are still searched for
        // notes below.
        if (page == 0 && !mProgData->addSegment(static_cast<int>(virtualAddress), bytes))
            return fail(boost::str(boost::format("Unable to add memory segment. %1%") % mProgData->mLastError));

        // Symbols count sections from 1 and this loop from 0. The search relies on the sort by
        // section above.
        const auto [first, last] = std::equal_range(noteSymbols.begin(), noteSymbols.end(),
            NoteSymbol{section + 1, 0}, [](const NoteSymbol& a, const NoteSymbol& b) { return a.section < b.section; });
        for (auto symbol = first; symbol != last; ++symbol)
        {
            // A symbol below the section's start has no text in it, and the unsigned subtraction
            // below would wrap.
            if (symbol->value < virtualAddress)
                continue;
            // One character per unit, in the unit's low byte.
            std::vector<uint8_t> note;
            // After the swap the low byte is the second of each pair: a symbol at 0x102 in a
            // section at 0x100 starts at index 5. The text ends at a zero low byte or at the end
            // of the section.
            for (uint64_t position = uint64_t{symbol->value - virtualAddress} * 2 + 1;
                 position < bytes.size() && bytes[position] != 0; position += 2)
            {
                // Several symbols may point into the same text, so one allowance is shared by all
                // notes of the file.
                if (noteBytesLeft == 0)
                    return fail("Unable to append note. The notes hold more bytes than the file.");
                --noteBytesLeft;
                note.push_back(bytes[position]);
            }
            if (!mProgData->addNote(std::move(note)))
                return fail(boost::str(boost::format("Unable to append note. %1%") % mProgData->mLastError));
        }
    }

    // Runs once all segments and notes are in; if it fails, the whole load fails.
    if (!mProgData->consolidate())
        return fail(boost::str(boost::format("Unable consolidate image. %1%") % mProgData->mLastError));
    return true;
}
