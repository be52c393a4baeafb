/*
 * Checks that the ELF reader turns down damaged input with a definite error and without large
 * allocations. Files are either built from a bare header plus tables, or taken from fixtures and
 * altered at chosen or random offsets, then loaded from memory. The allocation counters are reset
 * just before a load and read after it, so that building the input doesn't count. The last test
 * covers the other side: headers that share bytes within the limit still load.
 */
#include "ElfTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>

using namespace elftest;
using testing::StartsWith;

namespace
{
// A 52-byte header of a little-endian 32-bit executable.
Bytes header(uint16_t programHeaders, uint32_t sectionHeaders, uint16_t sections, uint16_t nameTable)
{
    // The program header table is declared right behind the header, at 52, even when its count is
    // 0. Tests that need entry sizes other than 32 and 40 overwrite offsets 42 and 46. No table is
    // added here, so the caller must extend the file.
    Bytes file(52, 0);
    const uint8_t identification[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::copy(std::begin(identification), std::end(identification), file.begin());
    putLe16(file, 16, 2);
    putLe16(file, 18, 40);
    putLe32(file, 20, 1);
    putLe32(file, 28, 52);
    putLe32(file, 32, sectionHeaders);
    putLe16(file, 40, 52);
    putLe16(file, 42, 32);
    putLe16(file, 44, programHeaders);
    putLe16(file, 46, 40);
    putLe16(file, 48, sections);
    putLe16(file, 50, nameTable);
    return file;
}

// A file holding one note segment whose type-4 note holds `inner`.
Bytes wrapAsLoader(const Bytes& inner)
{
    Bytes notes;
    ElfData::encodeAndAppendNote(notes, 4, inner);
    Bytes file = header(1, 0, 0, 0);
    file.resize(52 + 32, 0);
    putLe32(file, 52, 4);
    putLe32(file, 52 + 4, 52 + 32);
    putLe32(file, 52 + 16, static_cast<uint32_t>(notes.size()));
    file.insert(file.end(), notes.begin(), notes.end());
    return file;
}

// The innermost image is level 0 and has no loader; each pass then wraps the whole file so far
// once more.
Bytes nestedLoaders(int levels)
{
    ProgData innermost(true, 1);
    EXPECT_TRUE(innermost.addSegment(0x10, Bytes{1, 2}));
    ElfData writer(innermost);
    Bytes file = saveBytes(writer, false);
    for (int i = 0; i < levels; ++i)
        file = wrapAsLoader(file);
    return file;
}

int loaderDepth(const ProgData& image)
{
    return image.mLoader ? 1 + loaderDepth(*image.mLoader) : 0;
}
} // namespace

TEST(ElfBadInputTest, HugeSizesInASmallFileFailWithoutAllocating)
{
    Bytes segment = header(1, 0, 0, 0);
    segment.resize(200, 0);
    putLe32(segment, 52, 1);               // load
    putLe32(segment, 52 + 4, 100);         // p_offset
    putLe32(segment, 52 + 16, 0xFFFFFFFF); // p_filesz

    // Section 0, the name table (section 1), and section 2 claiming 4 GiB.
    const std::string names = std::string("\0.shstrtab\0.big\0", 16);
    Bytes section = header(0, 52, 3, 1);
    section.resize(52 + 3 * 40, 0);
    // Header 1 is at 52 + 40 = 92 and header 2 at 132; the names follow the third header at 172.
    // Within them .shstrtab is at 1 and .big at 11, after 1 + 9 + 1 bytes.
    putLe32(section, 92 + 0, 1);
    putLe32(section, 92 + 4, 3);
    putLe32(section, 92 + 16, 172);
    putLe32(section, 92 + 20, static_cast<uint32_t>(names.size()));
    putLe32(section, 132 + 0, 11);
    putLe32(section, 132 + 4, 1);
    putLe32(section, 132 + 16, 0);
    putLe32(section, 132 + 20, 0xFFFFFFFF);
    section.insert(section.end(), names.begin(), names.end());
    section.resize(200, 0);

    struct Case
    {
        const char* name;
        const Bytes& file;
        const char* error;
    };
    for (const Case& testCase : {Case{"p_filesz", segment, "Unable to read segment data."},
                                 Case{"sh_size", section, "Unable to read section data."}})
    {
        ElfData elf;
        // The limit of 4096 bytes sees only the load: the claimed size must be checked before a
        // buffer of that size is requested.
        resetLargestAllocation();
        EXPECT_FALSE(loadBytes(elf, testCase.file, false)) << testCase.name;
        EXPECT_EQ(testCase.error, elf.mLastError) << testCase.name;
        EXPECT_LT(largestAllocation(), 4096u) << testCase.name;
    }
}

TEST(ElfBadInputTest, SymbolTableLongerThanItsSharedBlockReadsOnlyTheBlock)
{
    const Bytes program = Fixtures::get().bytes("program.elf");
    // The .bss program header (p_filesz 0) is made to read 16 bytes where .symtab starts: the .symtab block
    // is then one entry long, far shorter than its sh_size.
    Bytes file = program;
    const size_t bss = programHeaderOffset(file, 3);
    putLe32(file, bss + 4, getLe32(file, sectionHeaderOffset(file, ".symtab") + 16));
    putLe32(file, bss + 16, 16);
    ElfData elf;
    ASSERT_TRUE(loadBytes(elf, file, false)) << elf.mLastError;
    // A symbol entry takes 16 bytes, so the block holds entry 0 alone. That one is the empty null
    // symbol, which the listing below leaves out.
    EXPECT_EQ(1u, elf.mElfDataRecord->mSymbols.size());
    std::vector<ElfData::ElfSymbol> symbols;
    elf.getSymbols("", false, symbols);
    EXPECT_TRUE(symbols.empty());
}

TEST(ElfBadInputTest, StringTableLongerThanItsSharedBlockEndsNamesAtTheBlock)
{
    Bytes file = Fixtures::get().bytes("program.elf");
    const size_t bss = programHeaderOffset(file, 3);
    putLe32(file, bss + 4, getLe32(file, sectionHeaderOffset(file, ".strtab") + 16));
    // Three bytes hold the leading zero and at most two characters of a name, so a longer name
    // finds no end inside the block.
    putLe32(file, bss + 16, 3);
    ElfData elf;
    EXPECT_FALSE(loadBytes(elf, file, false));
    EXPECT_EQ("Error pulling string from string table.", elf.mLastError);
}

TEST(ElfBadInputTest, LoaderImagesNestAtMostSixteenDeep)
{
    ElfData deepest;
    // Sixteen wrappers are the last accepted depth and seventeen the first refused, which pins the
    // limit from both sides.
    ASSERT_TRUE(loadBytes(deepest, nestedLoaders(16), false)) << deepest.mLastError;
    EXPECT_EQ(16, loaderDepth(*deepest.mProgData));

    ElfData tooDeep;
    EXPECT_FALSE(loadBytes(tooDeep, nestedLoaders(17), false));
    EXPECT_THAT(tooDeep.mLastError, StartsWith("Unable to read embedded ELF. "));

    // Far beyond the limit the same error must come back, rather than recursion that goes on until
    // the stack is used up.
    ElfData thousand;
    EXPECT_FALSE(loadBytes(thousand, nestedLoaders(1000), false));
    EXPECT_THAT(thousand.mLastError, StartsWith("Unable to read embedded ELF. "));
}

TEST(ElfBadInputTest, MutatedFixturesNeverCrash)
{
    // A fixed seed repeats the same changes in each run, so the round number is enough to find a
    // failing input again.
    std::mt19937 random(7);
    const std::vector<Bytes> fixtures = {Fixtures::get().bytes("program.elf"), Fixtures::get().bytes("notes.elf"),
                                         Fixtures::get().bytes("words.elf")};
    for (int round = 0; round < 1500; ++round)
    {
        // A fresh copy, so changes don't pile up between rounds. The fixture goes by round % 3 and
        // the load flag by round % 2, so six rounds in a row pair each fixture with both flags.
        Bytes file = fixtures[round % fixtures.size()];
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < changes; ++i)
        {
            // Header and table bytes are hit most often: they steer every read.
            const size_t span = random() % 2 == 0 ? std::min<size_t>(file.size(), 0x100) : file.size();
            file[random() % span] = random() % 4 == 0 ? 0xFF : static_cast<uint8_t>(random());
        }
        if (random() % 10 == 0)
            file.resize(random() % file.size());

        ElfData elf;
        resetLargestAllocation();
        const bool loaded = loadBytes(elf, file, round % 2 == 0);
        EXPECT_LE(largestAllocation(), size_t{16} << 20) << "round " << round;
        if (!loaded)
        {
            EXPECT_FALSE(elf.mLastError.empty()) << "round " << round;
        }
        // The queries run after a failed load too: whatever state the reader was left in, they
        // must cope with it.
        std::vector<ElfData::ElfSymbol> symbols;
        elf.getSymbols("", false, symbols);
        ElfData::ElfSymbol symbol;
        uint32_t offset = 0;
        elf.getSymbolAt(0x1000, symbol, offset);
        std::vector<uint8_t> data;
        for (const auto& name : elf.getSectionNames())
            elf.getSectionData(name, data);
    }
}

// Inputs the fuzz harness once failed on; each must be refused cleanly.
TEST(ElfBadInputTest, InputsThatOnceFailedAreRefused)
{
    struct Case
    {
        const char* what;
        Bytes file;
        const char* error;
    };
    // e_shstrndx times e_shentsize, both 16-bit, overflowed int when placing the name table's header.
    Bytes farNameTable = header(0, 52, 1, 0xFFFF);
    // 65535 * 65320 is 4,280,746,200, above the largest 32-bit int, 2,147,483,647, and far past
    // the end of these 200 bytes, so reading the header there must fail.
    putLe16(farNameTable, 46, 0xFF28);
    farNameTable.resize(200, 0);
    const std::vector<Case> cases{
        {"name table header beyond 32 bits of offset", farNameTable, "Unable to read string table header."},
    };
    for (const auto& c : cases)
    {
        ElfData reader;
        std::istringstream in(std::string(c.file.begin(), c.file.end()));
        EXPECT_FALSE(reader.load(in, false)) << c.what;
        EXPECT_EQ(reader.mLastError, c.error) << c.what;
    }
}

namespace
{
constexpr size_t kMiB = 1024 * 1024;

// `count` program headers of type `type`, `entrySize` apart from offset 52, each naming the same block
// of `block` at its own physical address.
Bytes repeatedHeaders(uint32_t type, uint16_t count, uint16_t entrySize, const Bytes& block)
{
    Bytes file = header(count, 0, 0, 0);
    putLe16(file, 42, entrySize);
    // Reserves at least 32 bytes a header, so that the block lies behind the table even with
    // entries of 0 or 31 bytes.
    const size_t blockOffset = 52 + size_t{count} * std::max<uint16_t>(entrySize, 32);
    file.resize(blockOffset, 0);
    // With an entry size of 0 all headers are the same bytes at 52, so one write serves the full
    // count.
    for (size_t i = 0; i < std::max<size_t>(1, entrySize == 0 ? 1 : count); ++i)
    {
        const size_t at = 52 + i * entrySize;
        putLe32(file, at, type);
        putLe32(file, at + 4, static_cast<uint32_t>(blockOffset));
        // Steps of 2 MiB keep neighbouring blocks of 1 MiB from overlapping or touching.
        putLe32(file, at + 12, static_cast<uint32_t>(i * 2 * kMiB));
        putLe32(file, at + 16, static_cast<uint32_t>(block.size()));
    }
    file.insert(file.end(), block.begin(), block.end());
    return file;
}

Bytes oneNoteOf(size_t descriptorBytes)
{
    Bytes notes;
    ElfData::encodeAndAppendNote(notes, 3, Bytes(descriptorBytes, 'n'));
    return notes;
}

// `symbols` global "KxNote_" symbols, all at the start of one section holding a text of `textBytes`.
Bytes noteSymbols(uint32_t symbols, size_t textBytes)
{
    const std::string sectionNames = std::string("\0.shstrtab\0.text\0.symtab\0.strtab\0", 34);
    const std::string symbolNames = std::string("\0KxNote_text\0", 13);
    Bytes file = header(0, 52, 5, 1);
    file.resize(52 + 5 * 40, 0);
    const auto section = [&file](size_t index, uint32_t name, uint32_t type, uint32_t offset, size_t size) {
        const size_t at = 52 + index * 40;
        putLe32(file, at, name);
        putLe32(file, at + 4, type);
        putLe32(file, at + 16, offset);
        putLe32(file, at + 20, static_cast<uint32_t>(size));
    };
    // Returns where the bytes begin, taken before the insert moves the end. Used as an argument of
    // section, it finishes before the header is written.
    const auto append = [&file](const Bytes& bytes) {
        const auto offset = static_cast<uint32_t>(file.size());
        file.insert(file.end(), bytes.begin(), bytes.end());
        return offset;
    };
    // Name offsets in sectionNames: .shstrtab 1, .text 11, .symtab 17, .strtab 25.
    section(1, 1, 3, append(Bytes(sectionNames.begin(), sectionNames.end())), sectionNames.size());
    Bytes text(textBytes, 't');
    // The zero ends the text, so a note read from it has textBytes characters.
    text.push_back(0);
    section(2, 11, 1, append(text), text.size());
    Bytes table(16, 0); // entry 0 stays empty
    for (uint32_t i = 0; i < symbols; ++i)
    {
        Bytes entry(16, 0);
        // Name offset 1 is KxNote_text. Value and size stay 0, and so does the address of .text,
        // which places the symbol at the start of the text.
        putLe32(entry, 0, 1);
        entry[12] = 0x11; // global object
        putLe16(entry, 14, 2);
        table.insert(table.end(), entry.begin(), entry.end());
    }
    section(3, 17, 2, append(table), table.size());
    section(4, 25, 3, append(Bytes(symbolNames.begin(), symbolNames.end())), symbolNames.size());
    return file;
}
} // namespace

// Headers that name the same bytes over and over must not multiply them: whatever the image takes stays
// within a small multiple of the file.
TEST(ElfBadInputTest, RepeatedHeadersCannotMultiplyTheFile)
{
    struct Case
    {
        const char* what;
        Bytes file;
        const char* error;
    };
    Bytes smallSectionEntries = noteSymbols(1, 4);
    putLe16(smallSectionEntries, 46, 39);
    // The first three rows use entries shorter than the 32 or 40 bytes a header needs. The others
    // have valid tables that claim far more than the file holds: 4096 load headers on a 1 MiB
    // block ask for 4 GiB, exactly 2^32, which a 32-bit sum would turn into 0.
    const std::vector<Case> cases{
        {"65535 headers at one offset", repeatedHeaders(4, 65535, 0, oneNoteOf(kMiB)), "Invalid program header size."},
        {"program header entries of 31 bytes", repeatedHeaders(1, 2, 31, Bytes(16, 1)), "Invalid program header size."},
        {"section header entries of 39 bytes", smallSectionEntries, "Invalid section header size."},
        {"4096 headers naming one note segment", repeatedHeaders(4, 4096, 32, oneNoteOf(kMiB)),
         "Unable to add note. The notes hold more bytes than the file."},
        {"1024 load headers naming one block", repeatedHeaders(1, 1024, 32, Bytes(kMiB, 1)),
         "Unable to add memory segment. The load segments hold more bytes than the file."},
        {"4096 load headers naming one block", repeatedHeaders(1, 4096, 32, Bytes(kMiB, 1)),
         "Unable to add memory segment. The load segments hold more bytes than the file."},
        {"65536 note symbols at one text", noteSymbols(65536, kMiB),
         "Unable to append note. The notes hold more bytes than the file."},
    };
    for (const auto& c : cases)
    {
        ElfData reader;
        std::istringstream in(std::string(c.file.begin(), c.file.end()));
        // The stream has its copy of the file by now, so making that copy isn't part of the
        // measured span.
        resetPeakLiveBytes();
        EXPECT_FALSE(reader.load(in, false)) << c.what;
        EXPECT_EQ(reader.mLastError, c.error) << c.what;
        // A few times the file, plus the reader's fixed tables.
        EXPECT_LE(peakLiveBytesSinceReset(), 4 * c.file.size() + 64 * 1024) << c.what;
        // In the XML report (--gtest_output=xml): what each case held at most, next to its file size.
        const std::string key = "case" + std::to_string(&c - cases.data());
        RecordProperty(key + "_file_bytes", std::to_string(c.file.size()));
        RecordProperty(key + "_peak_heap_bytes", std::to_string(peakLiveBytesSinceReset()));
    }
}

TEST(ElfBadInputTest, HeadersMayShareBytesTheFileHolds)
{
    // Two load segments and two notes from one block each: the image takes what the file holds.
    Bytes loads = repeatedHeaders(1, 2, 32, Bytes(100, 7));
    // Two segments of 100 bytes make 200, which stays within the file's 52 + 64 + 100 = 216.
    ElfData loadReader;
    ASSERT_TRUE(loadBytes(loadReader, loads, false)) << loadReader.mLastError;
    EXPECT_EQ(2u, loadReader.mProgData->mSegments.size());

    ElfData noteReader;
    ASSERT_TRUE(loadBytes(noteReader, repeatedHeaders(4, 2, 32, oneNoteOf(40)), false)) << noteReader.mLastError;
    EXPECT_EQ(2u, noteReader.mProgData->mNotes.size());

    ElfData symbolReader;
    ASSERT_TRUE(loadBytes(symbolReader, noteSymbols(3, 5), false)) << symbolReader.mLastError;
    // The symbols point at one text, yet each gives a note of its own; the five letters come back
    // without the ending zero.
    ASSERT_EQ(3u, symbolReader.mProgData->mNotes.size());
    EXPECT_EQ("ttttt", symbolReader.mProgData->getNoteAsString(2));
}
