/*
 * Parses a whole ELF file held in memory into a record of headers, blocks and symbols and into a
 * program image. The public loads obtain the bytes, and loadNested checks the header, creates the
 * image, then reads program headers, sections and symbols in that order before consolidating. Load
 * segments and notes fill the image, and a loader note holds another ELF file that goes through
 * the same path in an ElfData of its own. Blocks are views found by file offset, so the bytes must
 * live as long as the record. The first failure ends the load with its reason in mLastError.
 */
#include "image/ElfData.h"
#include "image/ElfDataLayout.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <istream>

using namespace elf_layout;

namespace
{
// Packages carry at most four loader stages; the bound keeps a crafted file from exhausting the stack.
constexpr unsigned kMaxLoaderNesting = 16;
constexpr uint64_t kReadChunk = 64 * 1024;
const char* const kSegmentsOutgrowFile = "The load segments hold more bytes than the file.";
const char* const kNotesOutgrowFile = "The notes hold more bytes than the file.";

std::string withCause(const char* message, const std::string& cause)
{
    return (boost::format(message) % cause).str();
}

// Maps 33 to 36 and leaves 36 as it is. In 64 bits, a position plus a 32-bit size cannot wrap.
uint64_t nextMultipleOf4(uint64_t position)
{
    return (position + 3) & ~uint64_t{3};
}

// The whole stream from position 0. A stream of known length is read in one piece of that length; one
// of unknown length in chunks, so memory grows only with what the stream really holds.
std::unique_ptr<ByteBlock> readWholeStream(std::istream& in, size_t& length)
{
    // The stream may arrive with its end or fail flag set from earlier use, and a set fail flag
    // would make the seek fail.
    in.clear();
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.clear();
    in.seekg(0);
    if (end >= 0 && in)
    {
        auto block = std::make_unique<ByteBlock>(static_cast<size_t>(end));
        in.read(reinterpret_cast<char*>(block->data()), static_cast<std::streamsize>(block->size()));
        // The count actually read is reported, because the stream may deliver less than its end
        // position promised.
        length = static_cast<size_t>(in.gcount());
        return block;
    }
    // A failed seek leaves the fail flag set, which would end the loop before its first read.
    in.clear();
    std::vector<uint8_t> chunks;
    while (in)
    {
        const size_t done = chunks.size();
        chunks.resize(done + kReadChunk);
        in.read(reinterpret_cast<char*>(chunks.data() + done), static_cast<std::streamsize>(kReadChunk));
        // The last read usually comes up short and sets the stream's flags; trimming to gcount
        // keeps its bytes and drops the unused rest of the chunk.
        chunks.resize(done + static_cast<size_t>(in.gcount()));
    }
    auto block = std::make_unique<ByteBlock>(chunks.size());
    std::copy(chunks.begin(), chunks.end(), block->data());
    length = chunks.size();
    return block;
}

void swapBytePairs(std::vector<uint8_t>& bytes)
{
    // Turns the bytes 34 12 into 12 34. The bound i + 1 leaves the last byte of an odd length in
    // place.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        std::swap(bytes[i], bytes[i + 1]);
}

// The zero-terminated text at `position` of a string table; false when no zero follows within it.
bool stringAt(std::span<const uint8_t> table, uint64_t position, std::string& text)
{
    if (position >= table.size())
        return false;
    const auto begin = table.begin() + static_cast<std::ptrdiff_t>(position);
    const auto terminator = std::find(begin, table.end(), 0);
    if (terminator == table.end())
        return false;
    text.assign(begin, terminator);
    return true;
}
} // namespace

// The bytes of the file being read, whole in memory: every block is a view of them, so however many
// headers name the same or overlapping ranges, the file is held once.
class ElfByteSource
{
public:
    explicit ElfByteSource(std::span<const uint8_t> file) : mFile(file) {}

    uint64_t size() const { return mFile.size(); }

    // Exactly `size` bytes at `offset`, copied to `out`.
    bool copy(uint64_t offset, size_t size, uint8_t* out) const
    {
        if (!fits(offset, size))
            return false;
        std::memcpy(out, mFile.data() + offset, size);
        return true;
    }

    // `size` bytes at `offset` (with `partial`, as many of them as the file holds).
    bool view(uint64_t offset, uint64_t size, bool partial, std::span<const uint8_t>& bytes) const
    {
        bytes = {};
        // An offset at or past the end clips the size to 0. Past the end the call still fails,
        // because fits rejects the offset itself.
        if (partial)
            size = offset >= mFile.size() ? 0 : std::min<uint64_t>(size, mFile.size() - offset);
        if (!fits(offset, size))
            return false;
        bytes = mFile.subspan(static_cast<size_t>(offset), static_cast<size_t>(size));
        return true;
    }

private:
    bool fits(uint64_t offset, uint64_t size) const
    {
        // Comparing with the remaining length avoids the sum offset + size, which could wrap. In a
        // file of 100 bytes, offset 90 leaves 10, so a size of 20 is refused.
        return offset <= mFile.size() && size <= mFile.size() - offset;
    }

    std::span<const uint8_t> mFile;
};

bool ElfData::load(const boost::filesystem::path& path)
{
    std::ifstream file(path.string(), std::ios::binary);
    if (!file)
    {
        mLastError = "Unable to read file.";
        return false;
    }
    return load(file, false);
}

bool ElfData::load(std::istream& in, bool raw)
{
    size_t length = 0;
    std::unique_ptr<ByteBlock> file = readWholeStream(in, length);
    ElfByteSource source(file->bytes().first(length));
    const bool loaded = loadNested(source, raw, 0);
    // The record holds views into these bytes, so it takes them over even when the load failed.
    // Moving the pointer leaves the bytes where they are, and loadNested has created the record by
    // now on every path.
    mElfDataRecord->mStorage.push_back(std::move(file));
    return loaded;
}

bool ElfData::load(std::string&& file, bool raw)
{
    // On the heap first, so that the views stay valid whatever the string's own storage was.
    auto text = std::make_unique<const std::string>(std::move(file));
    ElfByteSource source(std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
    const bool loaded = loadNested(source, raw, 0);
    mElfDataRecord->mFileText = std::move(text);
    return loaded;
}

bool ElfData::loadNested(ElfByteSource& source, bool raw, unsigned depth)
{
    // Starts from a fresh record and an empty offset map, since block indexes of an earlier load
    // mean nothing in the new one. mProgData is replaced only further down, once the header has
    // passed its checks.
    mElfDataRecord = std::make_unique<Elf32DataRecord>();
    mBlockByOffset.clear();
    // Headers may name the same bytes many times over; what the image takes may not outgrow the file.
    mSegmentBytesLeft = source.size();
    mNoteBytesLeft = source.size();

    uint8_t headerBytes[kHeaderSize];
    if (!source.copy(0, kHeaderSize, headerBytes))
    {
        mLastError = "Unable to read file header.";
        return false;
    }
    const Elf32_Ehdr_t header = decodeHeader(headerBytes);
    mElfDataRecord->mHeader = header;
    // The literal is split because the E of "ELF" is a hex digit and would otherwise be read as
    // part of the \x7F escape.
    if (std::memcmp(header.e_ident, "\x7F" "ELF", 4) != 0)
    {
        mLastError = "Not an ELF file.";
        return false;
    }
    if (header.e_ident[4] != 1)
    {
        mLastError = "Only 32-bit ELF supported.";
        return false;
    }
    if (header.e_ident[5] != 1 && header.e_ident[5] != 2)
    {
        mLastError = "Invalid endianess.";
        return false;
    }
    // The header was decoded as little-endian. A size of 52 stored in big-endian order reads as
    // 0x3400, or 13312, and is caught here, while big-endian data behind little-endian headers
    // passes.
    if (header.e_ehsize != kHeaderSize)
    {
        mLastError = "The ELF headers are in big-endian byte order, which is not supported.";
        return false;
    }
    if (header.e_ident[6] != 1)
    {
        mLastError = "Version not supported.";
        return false;
    }

    // The unit size must be settled before segments and notes are read: it decides on the byte
    // swap and on the character step of symbol notes.
    mProgData = std::make_unique<ProgData>(header.e_ident[5] == 1, header.e_machine == kMachineC28x ? 2 : 1);
    mProgData->mStartAddress = header.e_entry;

    // Segments come first, so their blocks are the ones that sections at the same offset share.
    // Consolidation waits until every segment and note has been added.
    if (!readProgramHeaders(source, raw, depth) || !readSections(source))
        return false;
    if (!mProgData->consolidate())
    {
        mLastError = withCause("Unable to consolidate image. %1%", mProgData->mLastError);
        return false;
    }
    return true;
}

bool ElfData::blockAt(ElfByteSource& source, uint32_t offset, uint32_t size, uint32_t& blockIndex)
{
    // The lookup comes before the size test, so an empty range at a known offset gets the block
    // already there, and only one at a new offset gets the empty block 0.
    const auto known = mBlockByOffset.find(offset);
    if (known != mBlockByOffset.end())
    {
        blockIndex = known->second;
        return true;
    }
    if (size == 0)
    {
        blockIndex = 0;
        return true;
    }
    std::span<const uint8_t> bytes;
    if (!source.view(offset, size, false, bytes))
        return false;
    auto& blocks = mElfDataRecord->mBlocks;
    blockIndex = static_cast<uint32_t>(blocks.size());
    blocks.push_back(bytes);
    mBlockByOffset.emplace(offset, blockIndex);
    return true;
}

// Charged before the bytes are copied. A refused request leaves the remaining allowance unchanged.
bool ElfData::takeNoteBytes(uint64_t count)
{
    if (count > mNoteBytesLeft)
        return false;
    mNoteBytesLeft -= count;
    return true;
}

bool ElfData::readProgramHeaders(ElfByteSource& source, bool raw, unsigned depth)
{
    const Elf32_Ehdr_t& header = mElfDataRecord->mHeader;
    if (header.e_phnum != 0 && header.e_phentsize < kProgramHeaderSize)
    {
        mLastError = "Invalid program header size.";
        return false;
    }
    for (uint32_t i = 0; i < header.e_phnum; ++i)
    {
        const uint32_t position = header.e_phoff + i * header.e_phentsize;
        uint8_t bytes[kProgramHeaderSize];
        if (!source.copy(position, kProgramHeaderSize, bytes))
        {
            mLastError = "Unable to read program header.";
            return false;
        }
        Elf32_Phdr_t programHeader = decodeProgramHeader(bytes);
        uint32_t blockIndex = 0;
        // A header without file bytes skips the lookup and keeps block 0, so it cannot pick up a
        // block that happens to start at its offset.
        if (programHeader.p_filesz != 0 &&
            !blockAt(source, programHeader.p_offset, programHeader.p_filesz, blockIndex))
        {
            mLastError = "Unable to read segment data.";
            return false;
        }
        // From here on the field is an index into mBlocks; the file offset is not kept in the
        // record.
        programHeader.p_offset = blockIndex;
        mElfDataRecord->mProgramHeaders.push_back(programHeader);

        const std::span<const uint8_t> block = mElfDataRecord->mBlocks[blockIndex];
        if (programHeader.p_type == kPtLoad && programHeader.p_filesz != 0)
        {
            // Each header pays for its block again. In a file of 1000 bytes, two load headers
            // naming the same 600 bytes leave 400 after the first, and the second is refused.
            if (block.size() > mSegmentBytesLeft)
            {
                mLastError = withCause("Unable to add memory segment. %1%", kSegmentsOutgrowFile);
                return false;
            }
            mSegmentBytesLeft -= block.size();
            std::vector<uint8_t> segment;
            reserveAdvised(segment, block.size());
            // The image gets its own copy, so the swap below changes only the segment and not the
            // file bytes that the record's blocks still show.
            segment.assign(block.begin(), block.end());
            if (mProgData->mLauInBytes == 2 && !raw)
            {
                swapBytePairs(segment);
                if (segment.size() % 2 != 0)
                    segment.back() = 0;
            }
            // The segment is placed by its physical address, p_paddr; the virtual one stays in the
            // record only.
            if (!mProgData->addSegment(static_cast<int>(programHeader.p_paddr), std::move(segment)))
            {
                mLastError = withCause("Unable to add memory segment. %1%", mProgData->mLastError);
                return false;
            }
        }
        else if (programHeader.p_type == kPtNote && !readNotes(block, raw, depth))
            return false;
    }
    return true;
}

// Walks the notes of one segment: a 12-byte header, then name and descriptor, each padded to a
// multiple of 4. A 16-byte name and a 5-byte descriptor starting at 0 end at 33, so the next note
// begins at 36. Fewer than 12 bytes left over at the end are ignored.
bool ElfData::readNotes(std::span<const uint8_t> block, bool raw, unsigned depth)
{
    const uint64_t length = block.size();
    uint64_t position = 0;
    while (length - position >= kNoteHeaderSize)
    {
        const uint32_t nameSize = readLe32(&block[position]);
        const uint32_t descriptorSize = readLe32(&block[position + 4]);
        const uint32_t type = readLe32(&block[position + 8]);
        position += kNoteHeaderSize;
        // position never exceeds length, so the subtraction cannot wrap, and a size that claims
        // more than the rest of the block fails the load, whoever owns the note.
        if (nameSize > length - position)
        {
            mLastError = "Unable to read a note.";
            return false;
        }
        std::string owner(block.begin() + static_cast<std::ptrdiff_t>(position),
                          block.begin() + static_cast<std::ptrdiff_t>(position + nameSize));
        // Cuts the owner at its first zero, dropping the terminator counted in nameSize, so that
        // it can be compared with the plain identifier.
        owner.resize(std::strlen(owner.c_str()));
        // The last note may lack its padding, so the rounded position is held at the end of the
        // block.
        position = std::min(nextMultipleOf4(position + nameSize), length);
        if (descriptorSize > length - position)
        {
            mLastError = "Unable to read a note.";
            return false;
        }
        const std::span<const uint8_t> descriptor = block.subspan(position, descriptorSize);
        position = std::min(nextMultipleOf4(position + descriptorSize), length);
        if (owner != kElfMakerIdentifier)
            continue;

        // Only the two types taken into the image are charged. Other types under this owner are
        // passed over without an error.
        if ((type == kNoteText || type == kNoteLoader) && !takeNoteBytes(descriptor.size()))
        {
            mLastError = withCause("Unable to add note. %1%", kNotesOutgrowFile);
            return false;
        }
        if (type == kNoteText)
        {
            if (!mProgData->addNote(std::vector<uint8_t>(descriptor.begin(), descriptor.end())))
            {
                mLastError = withCause("Unable to add note. %1%", mProgData->mLastError);
                return false;
            }
        }
        else if (type == kNoteLoader)
        {
            // The loader's record views this block, so it must not outlive this call.
            ElfData loader;
            bool loaded = false;
            // The outermost file has depth 0 and its loaders depth 1, so loaders down to depth 16
            // are read and a loader note inside one of those fails.
            if (depth >= kMaxLoaderNesting)
                loader.mLastError = "Loader images are nested more than 16 levels deep.";
            else
            {
                ElfByteSource nested(descriptor);
                // The nested load uses its own record, offset map and byte allowances, the latter
                // sized by the descriptor, and leaves this object's state alone.
                loaded = loader.loadNested(nested, raw, depth + 1);
            }
            if (!loaded)
            {
                mLastError = withCause("Unable to read embedded ELF. %1%", loader.mLastError);
                return false;
            }
            // Reached only after a successful nested load, which has created the loader's image.
            mProgData->addLoader(*loader.mProgData);
        }
    }
    return true;
}

bool ElfData::getString(std::istream& in, std::streampos end, std::string& text)
{
    text.clear();
    const std::streampos start = in.tellg();
    if (!in || start < 0)
        return false;
    for (std::streamoff read = 0;; ++read)
    {
        // The limit is tested before each read, so a terminator at `end` itself does not count. On
        // failure the characters read so far remain in text.
        if (start + read >= end)
            return false;
        const int byte = in.get();
        if (byte == std::char_traits<char>::eof())
            return false;
        if (byte == 0)
            return true;
        text.push_back(static_cast<char>(byte));
    }
}

bool ElfData::readSections(ElfByteSource& source)
{
    const Elf32_Ehdr_t& header = mElfDataRecord->mHeader;
    // A file without section headers or without a section name table is still a valid program; it
    // just answers no section or symbol query.
    if (header.e_shstrndx == 0 || header.e_shoff == 0)
        return true;
    if (header.e_shentsize < kSectionHeaderSize)
    {
        mLastError = "Invalid section header size.";
        return false;
    }

    uint8_t bytes[kSectionHeaderSize];
    // 64-bit: two 16-bit fields multiply past int, and the sum may pass the end of a 32-bit file.
    const uint64_t nameHeaderOffset = header.e_shoff + uint64_t{header.e_shstrndx} * header.e_shentsize;
    if (nameHeaderOffset > UINT32_MAX || !source.copy(nameHeaderOffset, kSectionHeaderSize, bytes) ||
        decodeSectionHeader(bytes).sh_type != kShtStrtab)
    {
        mLastError = "Unable to read string table header.";
        return false;
    }
    const Elf32_Shdr_t nameTable = decodeSectionHeader(bytes);
    // As much of the table as the file holds: a name is found if its terminator is within both.
    std::span<const uint8_t> names;
    if (!source.view(nameTable.sh_offset, nameTable.sh_size, true, names))
        names = {};

    for (uint32_t i = 0; i < header.e_shnum; ++i)
    {
        if (!source.copy(static_cast<uint32_t>(header.e_shoff + i * header.e_shentsize), kSectionHeaderSize, bytes))
        {
            mLastError = "Unable to read section header.";
            return false;
        }
        Elf32_Shdr_t section = decodeSectionHeader(bytes);
        std::string name;
        // Every section needs a readable name, even an empty one, so a missing or cut-off name
        // table fails the load at the first section.
        if (!stringAt(names, section.sh_name, name))
        {
            mLastError = "Error pulling string from string table.";
            return false;
        }
        uint32_t blockIndex = 0;
        // A section without file data still carries an offset, often that of its neighbour.
        // Looking it up would give it foreign bytes, so it keeps the empty block 0.
        if (section.sh_type != kShtNobits && !blockAt(source, section.sh_offset, section.sh_size, blockIndex))
        {
            mLastError = "Unable to read section data.";
            return false;
        }
        section.sh_offset = blockIndex;
        // One header is stored per pass, so i is also its index in mSectionHeaders. The map copies
        // the name, which therefore may be moved only afterwards.
        mElfDataRecord->mSectionIndexByName.emplace(name, i);
        mElfDataRecord->mSectionHeaders.push_back(section);
        mElfDataRecord->mSectionNames.push_back(std::move(name));
    }
    return readSymbols();
}

bool ElfData::readSymbols()
{
    Elf32DataRecord& record = *mElfDataRecord;
    const auto strtab = record.mSectionIndexByName.find(".strtab");
    const auto symtab = record.mSectionIndexByName.find(".symtab");
    // Stripped files have no symbol table, which is no error.
    if (strtab == record.mSectionIndexByName.end() || symtab == record.mSectionIndexByName.end())
        return true;

    const Elf32_Shdr_t& symbolSection = record.mSectionHeaders[symtab->second];
    const Elf32_Shdr_t& nameSection = record.mSectionHeaders[strtab->second];
    const std::span<const uint8_t> symbolBlock = record.mBlocks[symbolSection.sh_offset];
    const std::span<const uint8_t> nameBlock = record.mBlocks[nameSection.sh_offset];
    // A block shared by offset may be shorter than the section says: read only what it holds.
    const size_t count = std::min<uint64_t>(symbolSection.sh_size / kSymbolSize, symbolBlock.size() / kSymbolSize);
    const size_t namesEnd = std::min<uint64_t>(nameSection.sh_size, nameBlock.size());
    const char* const names = reinterpret_cast<const char*>(nameBlock.data());
    reserveAdvised(record.mSymbols, count);
    reserveAdvised(record.mSymbolNames, count);

    for (size_t i = 0; i < count; ++i)
    {
        const Elf32_Sym_t symbol = decodeSymbol(&symbolBlock[i * kSymbolSize]);
        // The search is bounded by the table's end, and a name without a terminator fails the
        // whole load. An unnamed entry points at a zero byte and gets an empty name.
        const void* terminator =
            symbol.st_name < namesEnd ? std::memchr(names + symbol.st_name, 0, namesEnd - symbol.st_name) : nullptr;
        if (terminator == nullptr)
        {
            mLastError = "Error pulling string from string table.";
            return false;
        }
        const std::string_view name(names + symbol.st_name,
                                    static_cast<size_t>(static_cast<const char*>(terminator) - names) - symbol.st_name);
        // Binding 1 is global; weak and local symbols of that name make no note.
        const bool isNote = (symbol.st_info >> 4) == 1 && name.substr(0, 7) == "KxNote_";
        // Entry and name are added together, which keeps both lists the same length even if the
        // note fails next.
        record.mSymbols.push_back(symbol);
        record.mSymbolNames.push_back(name);
        if (isNote && !addSymbolNote(symbol))
            return false;
    }
    return true;
}

bool ElfData::addSymbolNote(const Elf32_Sym_t& symbol)
{
    const Elf32DataRecord& record = *mElfDataRecord;
    // Reserved indexes such as 0xFFF1 for absolute symbols are far above the usual section count
    // and normally end here, failing the load.
    if (symbol.st_shndx >= record.mSectionHeaders.size())
    {
        mLastError = "Symbol has no section.";
        return false;
    }
    const Elf32_Shdr_t& section = record.mSectionHeaders[symbol.st_shndx];
    // The end is computed in 64 bits, so a section reaching the top of the address space does not
    // wrap to a small end address.
    if (symbol.st_value < section.sh_addr || symbol.st_value >= uint64_t{section.sh_addr} + section.sh_size)
    {
        mLastError = "Global symbol address not within section.";
        return false;
    }
    if (section.sh_offset >= record.mBlocks.size())
    {
        mLastError = "Symbol section has no block.";
        return false;
    }
    // Word-addressed targets keep one character per 16-bit unit.
    const std::span<const uint8_t> block = record.mBlocks[section.sh_offset];
    const uint64_t step = mProgData->mLauInBytes == 2 ? 2 : 1;
    std::vector<uint8_t> text;
    // With 2-byte units, a symbol 0x10 units into its section starts at byte 32, and each step
    // takes the first byte of a unit. The text ends at a zero or at the end of the block,
    // whichever comes first, so a missing terminator is no error.
    for (uint64_t position = uint64_t{symbol.st_value - section.sh_addr} * step;
         position < block.size() && block[position] != 0; position += step)
    {
        if (!takeNoteBytes(1))
        {
            mLastError = withCause("Unable to append note. %1%", kNotesOutgrowFile);
            return false;
        }
        text.push_back(block[position]);
    }
    if (!mProgData->addNote(std::move(text)))
    {
        mLastError = withCause("Unable to append note. %1%", mProgData->mLastError);
        return false;
    }
    return true;
}
