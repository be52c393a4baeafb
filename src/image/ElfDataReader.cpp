#include "image/ElfData.h"
#include "image/ElfDataLayout.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <istream>
#include <sstream>

using namespace elf_layout;

namespace
{
// Packages carry at most four loader stages; the bound keeps a crafted file from exhausting the stack.
constexpr unsigned kMaxLoaderNesting = 16;
constexpr uint64_t kReadChunk = 64 * 1024;

std::string withCause(const char* message, const std::string& cause)
{
    return (boost::format(message) % cause).str();
}

uint64_t nextMultipleOf4(uint64_t position)
{
    return (position + 3) & ~uint64_t{3};
}

// Reads exactly `size` bytes at `offset`. A range past the known end of the stream is refused before
// anything is allocated; without a known end the bytes are read in chunks, so memory grows only with
// what the stream really holds.
bool readAt(std::istream& in, uint64_t offset, uint64_t size, int64_t streamLength, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    if (streamLength >= 0 && offset + size > static_cast<uint64_t>(streamLength))
        return false;
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in)
        return false;
    const uint64_t chunk = streamLength >= 0 ? size : kReadChunk;
    while (bytes.size() < size)
    {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(chunk, size - bytes.size()));
        const size_t done = bytes.size();
        bytes.resize(done + count);
        in.read(reinterpret_cast<char*>(bytes.data() + done), static_cast<std::streamsize>(count));
        if (static_cast<size_t>(in.gcount()) != count)
            return false;
    }
    return true;
}

int64_t lengthOf(std::istream& in)
{
    in.clear();
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.clear();
    return end < 0 ? -1 : static_cast<int64_t>(end);
}

void swapBytePairs(std::vector<uint8_t>& bytes)
{
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        std::swap(bytes[i], bytes[i + 1]);
}
} // namespace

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
    return loadNested(in, raw, 0);
}

bool ElfData::loadNested(std::istream& in, bool raw, unsigned depth)
{
    mElfDataRecord = std::make_unique<Elf32DataRecord>();
    mBlockByOffset.clear();
    mStreamLength = lengthOf(in);

    std::vector<uint8_t> headerBytes;
    if (!readAt(in, 0, kHeaderSize, mStreamLength, headerBytes))
    {
        mLastError = "Unable to read file header.";
        return false;
    }
    const Elf32_Ehdr_t header = decodeHeader(headerBytes.data());
    mElfDataRecord->mHeader = header;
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

    mProgData = std::make_unique<ProgData>(header.e_ident[5] == 1, header.e_machine == kMachineC28x ? 2 : 1);
    mProgData->mStartAddress = header.e_entry;

    if (!readProgramHeaders(in, raw, depth) || !readSections(in))
        return false;
    if (!mProgData->consolidate())
    {
        mLastError = withCause("Unable to consolidate image. %1%", mProgData->mLastError);
        return false;
    }
    return true;
}

bool ElfData::blockAt(std::istream& in, uint32_t offset, uint32_t size, uint32_t& blockIndex)
{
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
    std::vector<uint8_t> bytes;
    if (!readAt(in, offset, size, mStreamLength, bytes))
        return false;
    auto& blocks = mElfDataRecord->mBlocks;
    blockIndex = static_cast<uint32_t>(blocks.size());
    blocks.push_back(std::move(bytes));
    mBlockByOffset.emplace(offset, blockIndex);
    return true;
}

bool ElfData::readProgramHeaders(std::istream& in, bool raw, unsigned depth)
{
    const Elf32_Ehdr_t& header = mElfDataRecord->mHeader;
    for (uint32_t i = 0; i < header.e_phnum; ++i)
    {
        const uint32_t position = header.e_phoff + i * header.e_phentsize;
        std::vector<uint8_t> bytes;
        if (!readAt(in, position, kProgramHeaderSize, mStreamLength, bytes))
        {
            mLastError = "Unable to read program header.";
            return false;
        }
        Elf32_Phdr_t programHeader = decodeProgramHeader(bytes.data());
        uint32_t blockIndex = 0;
        if (programHeader.p_filesz != 0 && !blockAt(in, programHeader.p_offset, programHeader.p_filesz, blockIndex))
        {
            mLastError = "Unable to read segment data.";
            return false;
        }
        programHeader.p_offset = blockIndex;
        mElfDataRecord->mProgramHeaders.push_back(programHeader);

        const std::vector<uint8_t>& block = mElfDataRecord->mBlocks[blockIndex];
        if (programHeader.p_type == kPtLoad && programHeader.p_filesz != 0)
        {
            std::vector<uint8_t> segment = block;
            if (mProgData->mLauInBytes == 2 && !raw)
            {
                swapBytePairs(segment);
                if (segment.size() % 2 != 0)
                    segment.back() = 0;
            }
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

bool ElfData::readNotes(const std::vector<uint8_t>& block, bool raw, unsigned depth)
{
    const uint64_t length = block.size();
    uint64_t position = 0;
    while (length - position >= kNoteHeaderSize)
    {
        const uint32_t nameSize = readLe32(&block[position]);
        const uint32_t descriptorSize = readLe32(&block[position + 4]);
        const uint32_t type = readLe32(&block[position + 8]);
        position += kNoteHeaderSize;
        if (nameSize > length - position)
        {
            mLastError = "Unable to read a note.";
            return false;
        }
        std::string owner(block.begin() + static_cast<std::ptrdiff_t>(position),
                          block.begin() + static_cast<std::ptrdiff_t>(position + nameSize));
        owner.resize(std::strlen(owner.c_str()));
        position = std::min(nextMultipleOf4(position + nameSize), length);
        if (descriptorSize > length - position)
        {
            mLastError = "Unable to read a note.";
            return false;
        }
        const auto descriptorBegin = block.begin() + static_cast<std::ptrdiff_t>(position);
        const auto descriptorEnd = descriptorBegin + static_cast<std::ptrdiff_t>(descriptorSize);
        position = std::min(nextMultipleOf4(position + descriptorSize), length);
        if (owner != kElfMakerIdentifier)
            continue;

        if (type == kNoteText)
        {
            if (!mProgData->addNote(std::vector<uint8_t>(descriptorBegin, descriptorEnd)))
            {
                mLastError = withCause("Unable to add note. %1%", mProgData->mLastError);
                return false;
            }
        }
        else if (type == kNoteLoader)
        {
            ElfData loader;
            bool loaded = false;
            if (depth >= kMaxLoaderNesting)
                loader.mLastError = "Loader images are nested more than 16 levels deep.";
            else
            {
                std::istringstream stream(std::string(descriptorBegin, descriptorEnd), std::ios::binary);
                loaded = loader.loadNested(stream, raw, depth + 1);
            }
            if (!loaded)
            {
                mLastError = withCause("Unable to read embedded ELF. %1%", loader.mLastError);
                return false;
            }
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

bool ElfData::readSections(std::istream& in)
{
    const Elf32_Ehdr_t& header = mElfDataRecord->mHeader;
    if (header.e_shstrndx == 0 || header.e_shoff == 0)
        return true;

    std::vector<uint8_t> bytes;
    // 64-bit: two 16-bit fields multiply past int, and the sum may pass the end of a 32-bit file.
    const uint64_t nameHeaderOffset = header.e_shoff + uint64_t{header.e_shstrndx} * header.e_shentsize;
    if (nameHeaderOffset > UINT32_MAX ||
        !readAt(in, static_cast<uint32_t>(nameHeaderOffset), kSectionHeaderSize, mStreamLength, bytes) ||
        decodeSectionHeader(bytes.data()).sh_type != kShtStrtab)
    {
        mLastError = "Unable to read string table header.";
        return false;
    }
    const Elf32_Shdr_t nameTable = decodeSectionHeader(bytes.data());
    const uint64_t nameTableEnd = uint64_t{nameTable.sh_offset} + nameTable.sh_size;

    for (uint32_t i = 0; i < header.e_shnum; ++i)
    {
        if (!readAt(in, static_cast<uint32_t>(header.e_shoff + i * header.e_shentsize), kSectionHeaderSize,
                    mStreamLength, bytes))
        {
            mLastError = "Unable to read section header.";
            return false;
        }
        Elf32_Shdr_t section = decodeSectionHeader(bytes.data());
        std::string name;
        in.clear();
        in.seekg(static_cast<std::streamoff>(uint64_t{nameTable.sh_offset} + section.sh_name));
        if (!getString(in, static_cast<std::streamoff>(nameTableEnd), name))
        {
            mLastError = "Error pulling string from string table.";
            return false;
        }
        uint32_t blockIndex = 0;
        if (section.sh_type != kShtNobits && !blockAt(in, section.sh_offset, section.sh_size, blockIndex))
        {
            mLastError = "Unable to read section data.";
            return false;
        }
        section.sh_offset = blockIndex;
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
    if (strtab == record.mSectionIndexByName.end() || symtab == record.mSectionIndexByName.end())
        return true;

    const Elf32_Shdr_t& symbolSection = record.mSectionHeaders[symtab->second];
    const Elf32_Shdr_t& nameSection = record.mSectionHeaders[strtab->second];
    const std::vector<uint8_t>& symbolBlock = record.mBlocks[symbolSection.sh_offset];
    const std::vector<uint8_t>& nameBlock = record.mBlocks[nameSection.sh_offset];
    // A block shared by offset may be shorter than the section says: read only what it holds.
    const size_t count = std::min<uint64_t>(symbolSection.sh_size / kSymbolSize, symbolBlock.size() / kSymbolSize);
    const size_t namesEnd = std::min<uint64_t>(nameSection.sh_size, nameBlock.size());
    record.mSymbols.reserve(count);
    record.mSymbolNames.reserve(count);

    for (size_t i = 0; i < count; ++i)
    {
        const Elf32_Sym_t symbol = decodeSymbol(&symbolBlock[i * kSymbolSize]);
        const auto nameBegin = nameBlock.begin() + std::min<size_t>(symbol.st_name, namesEnd);
        const auto nameEnd = nameBlock.begin() + static_cast<std::ptrdiff_t>(namesEnd);
        const auto terminator = std::find(nameBegin, nameEnd, 0);
        if (symbol.st_name >= namesEnd || terminator == nameEnd)
        {
            mLastError = "Error pulling string from string table.";
            return false;
        }
        const std::string_view name(reinterpret_cast<const char*>(&*nameBegin),
                                    static_cast<size_t>(terminator - nameBegin));
        const bool isNote = (symbol.st_info >> 4) == 1 && name.substr(0, 7) == "KxNote_";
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
    if (symbol.st_shndx >= record.mSectionHeaders.size())
    {
        mLastError = "Symbol has no section.";
        return false;
    }
    const Elf32_Shdr_t& section = record.mSectionHeaders[symbol.st_shndx];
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
    const std::vector<uint8_t>& block = record.mBlocks[section.sh_offset];
    const uint64_t step = mProgData->mLauInBytes == 2 ? 2 : 1;
    std::vector<uint8_t> text;
    for (uint64_t position = uint64_t{symbol.st_value - section.sh_addr} * step;
         position < block.size() && block[position] != 0; position += step)
        text.push_back(block[position]);
    if (!mProgData->addNote(std::move(text)))
    {
        mLastError = withCause("Unable to append note. %1%", mProgData->mLastError);
        return false;
    }
    return true;
}
