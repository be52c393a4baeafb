#pragma once

#include "image/ByteBlock.h"
#include "image/ProgData.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Owner name of the notes this system writes into ELF files and reads back from them. Packages store it,
// so it never changes. 12 to 15 characters, so that the name with its zero fills exactly 16 bytes.
inline constexpr char kElfMakerIdentifier[] = "tools.torvex.io";

// ELF32 structures as read from a file, in host byte order. Field names follow the ELF standard.
struct Elf32_Ehdr_t
{
    uint8_t e_ident[16];
    uint16_t e_type;
    uint16_t e_machine;
    uint32_t e_version;
    uint32_t e_entry;
    uint32_t e_phoff;
    uint32_t e_shoff;
    uint32_t e_flags;
    uint16_t e_ehsize;
    uint16_t e_phentsize;
    uint16_t e_phnum;
    uint16_t e_shentsize;
    uint16_t e_shnum;
    uint16_t e_shstrndx;
};

struct Elf32_Phdr_t
{
    uint32_t p_type;
    uint32_t p_offset; // once stored: index of the block holding the segment's bytes
    uint32_t p_vaddr;
    uint32_t p_paddr;
    uint32_t p_filesz;
    uint32_t p_memsz;
    uint32_t p_flags;
    uint32_t p_align;
};

struct Elf32_Shdr_t
{
    uint32_t sh_name;
    uint32_t sh_type;
    uint32_t sh_flags;
    uint32_t sh_addr;
    uint32_t sh_offset; // once stored: index of the block holding the section's bytes
    uint32_t sh_size;
    uint32_t sh_link;
    uint32_t sh_info;
    uint32_t sh_addralign;
    uint32_t sh_entsize;
};

struct Elf32_Sym_t
{
    uint32_t st_name;
    uint32_t st_value;
    uint32_t st_size;
    uint8_t st_info;
    uint8_t st_other;
    uint16_t st_shndx;
};

// What one load read from a file. Blocks are shared by file offset: a header or section at an offset
// already read uses that block, which keeps the size of the first read there.
// Blocks and symbol names are views into mStorage or mFileText (the whole file), so a record is never copied.
struct Elf32DataRecord
{
    Elf32DataRecord() = default;
    Elf32DataRecord(const Elf32DataRecord&) = delete;
    Elf32DataRecord& operator=(const Elf32DataRecord&) = delete;

    Elf32_Ehdr_t mHeader{};
    std::vector<std::unique_ptr<ByteBlock>> mStorage;
    std::unique_ptr<const std::string> mFileText; // the file, when it was handed over whole in a string
    std::vector<std::span<const uint8_t>> mBlocks{1}; // block 0 is always present and empty
    std::vector<Elf32_Phdr_t> mProgramHeaders;
    std::vector<Elf32_Shdr_t> mSectionHeaders;
    std::vector<std::string> mSectionNames;
    std::map<std::string, size_t> mSectionIndexByName; // the first section of a name wins
    std::vector<Elf32_Sym_t> mSymbols;                 // every entry of ".symtab", valid or not
    std::vector<std::string_view> mSymbolNames; // into the block of ".strtab"
};

// Reads 32-bit ELF executables into a program image, writes images as ELF files (load segments plus one
// note segment) and answers symbol and section queries over the file it read.
//
// Callers read mProgData and mLastError directly after an operation. One thread at a time.
class ElfByteSource;

class ElfData
{
public:
    struct ElfSymbol
    {
        std::string name;
        uint32_t address = 0;
        uint32_t size = 0; // in units for objects of word-addressed images, else in bytes
        bool isFunction = false;
        bool isGlobal = false; // global or weak binding
    };

    ElfData();
    // A writer over a copy of `image`.
    explicit ElfData(const ProgData& image);
    virtual ~ElfData();

    // --- Reading --------------------------------------------------------------------------------------
    // Reads an ELF file from the stream (absolute positions from 0). With `raw` false the 16-bit units
    // of a word-addressed image (e_machine 141) are byte-swapped into most significant byte first.
    bool load(std::istream& in, bool raw);
    // As the stream load, over a whole file already in memory, whose buffer the parsed file takes over
    // (no copy of it is made).
    bool load(std::string&& file, bool raw);
    // Opens the file in binary mode and reads it with raw false.
    bool load(const boost::filesystem::path& path);
    // The zero-terminated text at the stream's position; fails when the stream fails or reaches `end`
    // before the zero.
    bool getString(std::istream& in, std::streampos end, std::string& text);

    // --- Writing --------------------------------------------------------------------------------------
    // e_machine of written files; 0 derives it from the unit size (141 for 2, else 40).
    void setMachine(uint16_t machine);
    // Writes the image; the stream must start empty at position 0.
    bool save(std::ostream& out, bool raw);
    // Creates or truncates the file and writes it with raw false.
    bool save(const boost::filesystem::path& path);
    // The byte count that save writes for the current image.
    uint64_t getFileSize() const;
    // Writes `image` as save does with no machine override, without taking a copy of it.
    static bool saveImage(const ProgData& image, std::ostream& out, bool raw, std::string& error);
    static uint64_t getFileSizeOf(const ProgData& image);
    // Encoded size of a note with a descriptor of `descriptorBytes` bytes.
    static uint64_t getNoteSize(uint64_t descriptorBytes);
    // Appends one note, owner kElfMakerIdentifier, to `notes`.
    static void encodeAndAppendNote(std::vector<uint8_t>& notes, uint32_t type,
                                    const std::vector<uint8_t>& descriptor);

    // --- Symbol and section queries over the file read ------------------------------------------------
    // The valid symbols whose name contains `filter`, sorted by name then address.
    void getSymbols(const std::string& filter, bool globalOnly, std::vector<ElfSymbol>& symbols) const;
    // The symbol named exactly `name`: a global (or weak) one first, else the only local one.
    bool getSymbol(const std::string& name, ElfSymbol& symbol);
    // The smallest symbol covering `address`, and the address's distance from its start.
    bool getSymbolAt(uint32_t address, ElfSymbol& symbol, uint32_t& offset);
    std::vector<std::string> getSectionNames() const;
    bool hasSection(const std::string& name) const;
    bool getSectionAddressAndLength(const std::string& name, uint32_t& address, uint32_t& length) const;
    // The bytes of the section's block (empty for a section without file data).
    bool getSectionData(const std::string& name, std::vector<uint8_t>& data) const;
    // Cuts the section's range (sh_addr, sh_size bytes) out of the image.
    bool removeSectionFromProgData(const std::string& name);
    // e_machine of the last header read; 0 when nothing was read.
    uint16_t getMachine() const;

    std::unique_ptr<Elf32DataRecord> mElfDataRecord;
    std::string mLastError;
    std::unique_ptr<ProgData> mProgData;
    uint16_t mMachine = 0; // override used by the writer

private:
    bool loadNested(ElfByteSource& source, bool raw, unsigned depth);
    bool readProgramHeaders(ElfByteSource& source, bool raw, unsigned depth);
    bool readNotes(std::span<const uint8_t> block, bool raw, unsigned depth);
    bool readSections(ElfByteSource& source);
    bool readSymbols();
    bool addSymbolNote(const Elf32_Sym_t& symbol);
    // Index of the block holding `size` bytes at `offset`, reading them when no block starts there.
    bool blockAt(ElfByteSource& source, uint32_t offset, uint32_t size, uint32_t& blockIndex);
    // Counts `count` bytes against what the notes may still take; false when they would outgrow the file.
    bool takeNoteBytes(uint64_t count);

    // Set while a load runs: file offset to block index.
    std::map<uint32_t, uint32_t> mBlockByOffset;
    // Set while a load runs: the bytes the image's segments and notes may still take from the file.
    uint64_t mSegmentBytesLeft = 0;
    uint64_t mNoteBytesLeft = 0;
};
