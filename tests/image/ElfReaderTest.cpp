/*
 * Checks how ElfData turns a 32-bit ELF file into a ProgData image, and which text it leaves in
 * mLastError when it refuses one. A test takes a fixture by path, or as bytes that it patches at
 * known ELF header offsets, loads it and then looks at mProgData or the error. Some expected
 * values come from readelf and objcopy, so that the reader is not measured only against itself.
 * Patches go into a copy, which leaves the shared fixture files as they were for other tests. A
 * stream buffer near the end feeds the reader input whose length it cannot find out.
 */
#include "ElfTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>

using namespace elftest;
using testing::ElementsAre;
using testing::StartsWith;

namespace
{
// Copies the whole range, so zero bytes inside a note or a file stay in the string and count in
// comparisons.
std::string text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Gets the entry address from a separate tool as a reference for the reader. The exit status of
// readelf is not asked for, so a failed run shows up as a missing match and throws.
uint32_t entryFromReadelf(const std::string& file)
{
    const std::string header = runCommand("readelf -h '" + Fixtures::get().path(file).string() + "'");
    std::smatch match;
    // match keeps iterators into header, so header has to be a named string that outlives it.
    if (!std::regex_search(header, match, std::regex("Entry point address:\\s+0x([0-9a-f]+)")))
        throw std::runtime_error("no entry point in readelf output");
    // The captured group leaves out the 0x prefix, hence the explicit base 16.
    return static_cast<uint32_t>(std::stoul(match[1], nullptr, 16));
}

// Turns file order into image order for two-byte units: 0x34, 0x12 becomes 0x12, 0x34. The
// argument is a copy, so the caller can still compare the unswapped bytes.
Bytes withBytePairsSwapped(Bytes bytes)
{
    // Testing i + 1 rather than size() - 1 keeps an empty vector from wrapping around; an odd last
    // byte would stay where it is.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        std::swap(bytes[i], bytes[i + 1]);
    return bytes;
}
} // namespace

// One way to break a header: name labels the failure output, damage edits a copy of program.elf,
// and error is the full text expected in mLastError.
struct HeaderCase
{
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* error;
};

TEST(ElfReaderTest, HeaderChecksStopWithTheirText)
{
    // A 32-bit ELF header has 52 bytes, so 51 is one short. Index 1 lies in the magic, 4 is the
    // class, 5 the data encoding and 6 the version. Offset 40 is e_ehsize: 52 is 0x0034, and a
    // little-endian read sees 0x3400 when its two bytes are stored the other way round.
    const std::vector<HeaderCase> cases = {
        {"51 bytes", [](Bytes& file) { file.resize(51); }, "Unable to read file header."},
        {"bad magic", [](Bytes& file) { file[1] = 'X'; }, "Not an ELF file."},
        {"class 2", [](Bytes& file) { file[4] = 2; }, "Only 32-bit ELF supported."},
        {"data encoding 0", [](Bytes& file) { file[5] = 0; }, "Invalid endianess."},
        {"data encoding 3", [](Bytes& file) { file[5] = 3; }, "Invalid endianess."},
        {"big-endian fields", [](Bytes& file) { putLe16(file, 40, 0x3400); },
         "The ELF headers are in big-endian byte order, which is not supported."},
        {"version 2", [](Bytes& file) { file[6] = 2; }, "Version not supported."},
    };
    for (const auto& testCase : cases)
    {
        // Read anew for each case so that damage does not add up; after the cut to 51 bytes, the
        // later checks would otherwise not be reached.
        Bytes file = Fixtures::get().bytes("program.elf");
        testCase.damage(file);
        ElfData elf;
        EXPECT_FALSE(loadBytes(elf, file, false)) << testCase.name;
        EXPECT_EQ(testCase.error, elf.mLastError) << testCase.name;
        EXPECT_EQ(nullptr, elf.mProgData) << testCase.name;
    }
}

TEST(ElfReaderTest, DataEncoding2WithLittleEndianFieldsLoadsAsBigEndianImage)
{
    Bytes file = Fixtures::get().bytes("program.elf");
    // Only the encoding byte changes. The header fields keep their low byte first, so e_ehsize
    // still reads as 52 and passes the byte order check; the flag ends up describing the image
    // alone.
    file[5] = 2;
    ElfData elf;
    // This has to be an ASSERT: a refused file leaves mProgData null, and the next lines
    // dereference it.
    ASSERT_TRUE(loadBytes(elf, file, false)) << elf.mLastError;
    EXPECT_FALSE(elf.mProgData->mLittleEndian);
    EXPECT_EQ(3u, elf.mProgData->mSegments.size());
}

TEST(ElfReaderTest, UnopenableFileFails)
{
    ElfData elf;
    EXPECT_FALSE(elf.load(Fixtures::get().scratch("does-not-exist.elf")));
    EXPECT_EQ("Unable to read file.", elf.mLastError);
}

TEST(ElfReaderTest, LinkedFixtureLoadsAtPhysicalAddressesWithEntry)
{
    ElfData elf;
    ASSERT_TRUE(elf.load(Fixtures::get().path("program.elf"))) << elf.mLastError;
    const ProgData& image = *elf.mProgData;
    EXPECT_EQ(1, image.mLauInBytes);
    EXPECT_TRUE(image.mLittleEndian);
    // The comparison with readelf checks the reader, while the constant below pins the address
    // that the linked fixture is expected to have.
    EXPECT_EQ(entryFromReadelf("program.elf"), image.mStartAddress);
    EXPECT_EQ(0x1000u, image.mStartAddress);

    // .data runs at 0x20000000 and loads at 0x3000; .bss (p_filesz 0) adds nothing.
    std::vector<unsigned> addresses;
    for (const auto& [address, bytes] : image.mSegments)
        addresses.push_back(address);
    EXPECT_THAT(addresses, ElementsAre(0x1000u, 0x2000u, 0x3000u));
    EXPECT_EQ(Fixtures::get().sectionBytes("program.elf", ".text"), image.mSegments.at(0x1000));
    EXPECT_EQ(Fixtures::get().sectionBytes("program.elf", ".rodata"), image.mSegments.at(0x2000));
    EXPECT_EQ(Fixtures::get().sectionBytes("program.elf", ".data"), image.mSegments.at(0x3000));

    // The global note text counts; the weak one does not.
    ASSERT_EQ(1u, image.mNotes.size());
    EXPECT_EQ("v1.2", text(image.mNotes[0]));
    EXPECT_EQ(nullptr, image.mLoader);
}

TEST(ElfReaderTest, RawFlagKeepsByteOrderOfByteAddressedImage)
{
    ElfData cooked;
    ElfData raw;
    const Bytes file = Fixtures::get().bytes("program.elf");
    // With one-byte units there is nothing to swap, so both settings of the flag have to give the
    // same segments.
    ASSERT_TRUE(loadBytes(cooked, file, false));
    ASSERT_TRUE(loadBytes(raw, file, true));
    EXPECT_EQ(cooked.mProgData->mSegments, raw.mProgData->mSegments);
}

TEST(ElfReaderTest, WordAddressedFixtureSwapsUnitsUnlessRaw)
{
    const Bytes file = Fixtures::get().bytes("words.elf");
    ElfData cooked;
    ElfData raw;
    ASSERT_TRUE(loadBytes(cooked, file, false)) << cooked.mLastError;
    ASSERT_TRUE(loadBytes(raw, file, true)) << raw.mLastError;
    EXPECT_EQ(2, cooked.mProgData->mLauInBytes);
    EXPECT_EQ(141, cooked.getMachine());

    // Addresses are taken as they stand: not halved, not doubled.
    const std::vector<std::pair<unsigned, const char*>> segments = {
        {0x1000u, ".text"}, {0x2000u, ".rodata"}, {0x3000u, ".data"}};
    ASSERT_EQ(segments.size(), cooked.mProgData->mSegments.size());
    for (const auto& [address, section] : segments)
    {
        // The section bytes come from the i386 file, which differs from words.elf only in its
        // machine field. They are in file order: the raw load must match them directly, the other
        // one after swapping each pair.
        const Bytes fileBytes = Fixtures::get().sectionBytes("words-i386.elf", section);
        EXPECT_EQ(withBytePairsSwapped(fileBytes), cooked.mProgData->mSegments.at(address)) << section;
        EXPECT_EQ(fileBytes, raw.mProgData->mSegments.at(address)) << section;
    }
    // 0x1234 is stored low byte first in the file and most significant byte first in the image.
    EXPECT_EQ(0x1234u, cooked.mProgData->getVal(0x1000));

    // One character per 16-bit unit; the symbol on a zero unit gives an empty note; the weak one none.
    // Symbol-table order: KxNote_empty comes first.
    ASSERT_EQ(2u, cooked.mProgData->mNotes.size());
    EXPECT_EQ("", text(cooked.mProgData->mNotes[0]));
    EXPECT_EQ("12", text(cooked.mProgData->mNotes[1]));
}

TEST(ElfReaderTest, SegmentsTheImageRefusesStopTheLoad)
{
    const Bytes program = Fixtures::get().bytes("program.elf");

    Bytes oddWords = program; // .rodata has 9 bytes
    // Offset 18 is e_machine. With 141 the reader counts in two-byte units, and 9 bytes leave a
    // remainder of one.
    putLe16(oddWords, 18, 141);
    ElfData odd;
    EXPECT_FALSE(loadBytes(odd, oddWords, false));
    EXPECT_EQ("Unable to add memory segment. Invalid number of bytes.", odd.mLastError);

    Bytes samePlace = program;
    // Program headers take 32 bytes each and p_paddr is at offset 12, so this field lies 2 * 32 +
    // 12 = 76 bytes after the start of the table.
    putLe32(samePlace, programHeaderOffset(samePlace, 2) + 12, 0x1000); // .data loads where .text does
    ElfData twice;
    EXPECT_FALSE(loadBytes(twice, samePlace, false));
    EXPECT_EQ("Unable to add memory segment. Data already exists for this address.", twice.mLastError);
}

TEST(ElfReaderTest, NoteSegmentGivesNotesAndLoaderImage)
{
    ElfData elf;
    ASSERT_TRUE(elf.load(Fixtures::get().path("notes.elf"))) << elf.mLastError;
    const ProgData& image = *elf.mProgData;
    // Another owner and type 5 are skipped; the 11 trailing bytes are ignored.
    ASSERT_EQ(2u, image.mNotes.size());
    EXPECT_EQ("first", text(image.mNotes[0]));
    EXPECT_EQ("second", text(image.mNotes[1]));

    ASSERT_NE(nullptr, image.mLoader);
    // Loading loader.elf by itself gives the reference that the image embedded in the note has to
    // equal.
    ElfData loader;
    ASSERT_TRUE(loader.load(Fixtures::get().path("loader.elf")));
    EXPECT_EQ(loader.mProgData->mSegments, image.mLoader->mSegments);
    EXPECT_THAT(image.mLoader->mSegments.at(0x1000), ElementsAre(0xAA, 0xBB, 0xCC, 0xDD));
}

TEST(ElfReaderTest, TruncatedLastNoteFails)
{
    ElfData elf;
    // This file comes from the same source as notes.elf, assembled with TRUNCATED defined.
    EXPECT_FALSE(elf.load(Fixtures::get().path("notes_truncated.elf")));
    EXPECT_EQ("Unable to read a note.", elf.mLastError);
}

TEST(ElfReaderTest, FailingLoaderNoteNamesTheNestedCause)
{
    Bytes file = Fixtures::get().bytes("notes.elf");
    // The zero is appended as a char because a plain literal would end there. The second literal
    // is split since the E of ELF is a hex digit and would otherwise be read as part of the \x
    // escape.
    const std::string needle = std::string("tools.torvex.io") + '\0' + "\x7F" "ELF";
    // The owner name takes 15 characters and its zero, 16 bytes in all, and the nested file
    // follows at once. Matching its magic too makes sure that the right note is found; 16 + 4 is
    // then its class byte.
    const auto nested = std::search(file.begin(), file.end(), needle.begin(), needle.end());
    ASSERT_NE(file.end(), nested);
    *(nested + 16 + 4) = 2; // the nested file's class
    ElfData elf;
    EXPECT_FALSE(loadBytes(elf, file, false));
    EXPECT_EQ("Unable to read embedded ELF. Only 32-bit ELF supported.", elf.mLastError);
}

TEST(ElfReaderTest, FileWithoutSectionsKeepsSegmentsOnly)
{
    Bytes file = Fixtures::get().bytes("program.elf");
    // Zero means that there is no section header table. Segments are found through the program
    // headers and survive, but the note of this fixture comes from a symbol and is lost with the
    // symbol table.
    putLe32(file, 32, 0); // e_shoff
    ElfData elf;
    ASSERT_TRUE(loadBytes(elf, file, false)) << elf.mLastError;
    EXPECT_EQ(3u, elf.mProgData->mSegments.size());
    EXPECT_TRUE(elf.getSectionNames().empty());
    EXPECT_TRUE(elf.mElfDataRecord->mSymbols.empty());
    EXPECT_TRUE(elf.mProgData->mNotes.empty());
}

TEST(ElfReaderTest, FileWithoutSymbolTableLoads)
{
    // Unlike the file with e_shoff 0, this one still has section headers and lacks just the symbol
    // table. objcopy writes to a path of its own so that program.elf stays whole.
    const auto stripped = Fixtures::get().scratch("stripped.elf");
    runCommand("objcopy --strip-all '" + Fixtures::get().path("program.elf").string() + "' '" + stripped.string() +
               "'");
    ElfData elf;
    ASSERT_TRUE(elf.load(stripped)) << elf.mLastError;
    EXPECT_FALSE(elf.hasSection(".symtab"));
    EXPECT_TRUE(elf.mElfDataRecord->mSymbols.empty());
    EXPECT_EQ(3u, elf.mProgData->mSegments.size());
}

TEST(ElfReaderTest, GetStringStopsAtTheEndPosition)
{
    // The explicit length 7 keeps the text after the embedded zero.
    std::istringstream stream(std::string("abc\0def", 7));
    ElfData elf;
    std::string value;
    EXPECT_TRUE(elf.getString(stream, 4, value));
    EXPECT_EQ("abc", value);
    EXPECT_EQ(4, stream.tellg());
    EXPECT_FALSE(elf.getString(stream, 7, value)); // no zero before the end
    // The failed read may have left error bits set, and seekg does nothing on a stream in a failed
    // state.
    stream.clear();
    stream.seekg(0);
    EXPECT_FALSE(elf.getString(stream, 3, value)); // the zero lies at the end position
}

TEST(ElfReaderTest, SecondLoadReplacesTheFirst)
{
    ElfData elf;
    // program.elf goes first because it has more of everything: three segments, a note and
    // .rodata. Whatever survived the second load would show in the checks below.
    ASSERT_TRUE(elf.load(Fixtures::get().path("program.elf")));
    ASSERT_TRUE(elf.load(Fixtures::get().path("loader.elf")));
    EXPECT_EQ(1u, elf.mProgData->mSegments.size());
    EXPECT_TRUE(elf.mProgData->mNotes.empty());
    EXPECT_FALSE(elf.hasSection(".rodata"));
}

namespace
{
// Bytes whose end cannot be sought, as a stream over a pipe reports it; positions from the start work.
class EndlessLookingBuffer : public std::streambuf
{
public:
    explicit EndlessLookingBuffer(std::string bytes) : mBytes(std::move(bytes)) { reset(0); }

protected:
    // Seeks from the start and from the current place end up in seekpos, so tellg works too. A
    // seek from the end reports -1, which is how the reader meets an unknown length.
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode) override
    {
        if (direction == std::ios_base::beg)
            return seekpos(offset, std::ios_base::in);
        if (direction == std::ios_base::cur)
            return seekpos(static_cast<off_type>(gptr() - eback()) + offset, std::ios_base::in);
        return pos_type(off_type(-1));
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode) override
    {
        // A position equal to the size is allowed: it stands just past the last byte, and the next
        // read there finds the end.
        if (position < 0 || static_cast<size_t>(position) > mBytes.size())
            return pos_type(off_type(-1));
        reset(static_cast<size_t>(position));
        return position;
    }

private:
    // Sets the get area over the whole string with the read pointer at position. The pointers stay
    // valid because mBytes is not changed after construction.
    void reset(size_t position)
    {
        char* begin = mBytes.data();
        setg(begin, begin + position, begin + mBytes.size());
    }
    std::string mBytes;
};
} // namespace

TEST(ElfReaderTest, StreamOfUnknownLengthReadsAlikeAndFailsWhenShort)
{
    const Bytes file = Fixtures::get().bytes("program.elf");
    ElfData fromFile;
    ASSERT_TRUE(fromFile.load(Fixtures::get().path("program.elf")));

    EndlessLookingBuffer whole(text(file));
    std::istream wholeStream(&whole);
    ElfData fromStream;
    ASSERT_TRUE(fromStream.load(wholeStream, false)) << fromStream.mLastError;
    EXPECT_EQ(fromFile.mProgData->mSegments, fromStream.mProgData->mSegments);
    std::vector<ElfData::ElfSymbol> expected, symbols;
    fromFile.getSymbols("", false, expected);
    fromStream.getSymbols("", false, symbols);
    EXPECT_EQ(expected.size(), symbols.size());

    // Cut inside the first load segment's bytes: the read comes up short instead of running on.
    ElfData cut;
    const uint32_t segmentOffset = getLe32(file, getLe32(file, 28) + 4); // e_phoff, then the first p_offset
    // Keeps a single byte of the segment, so the headers still read in full and the failure falls
    // on the segment data.
    EndlessLookingBuffer shortened(text(file).substr(0, segmentOffset + 1));
    std::istream shortStream(&shortened);
    EXPECT_FALSE(cut.load(shortStream, false));
    EXPECT_EQ("Unable to read segment data.", cut.mLastError);
}
