/*
 * Builds COFF files in memory with CoffFile, loads them through CoffData and compares the
 * segments, notes and entry point, or the exact error text, with the expected ones. The table
 * tests start from a small valid file and either change the builder's fields before build or the
 * finished bytes after it. loadBytes returns the result together with the loaded object, so a
 * failed load can be inspected too. Further tests feed randomly damaged files, and files whose
 * headers name the same bytes many times, to show that load stays within bounds.
 */
#include "image/CoffData.h"

#include "CoffTestBuilder.h"
#include "ImageFileTestUtil.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace {

using cofftest::CoffFile;
using cofftest::Section;
using cofftest::Symbol;
using cofftest::textUnits;
using Bytes = std::vector<uint8_t>;
using Segments = ProgData::SegmentMap;

struct Loaded
{
    bool ok;
    CoffData coff;
};

// The string is made from a range, so zero bytes in the image do not end it early.
std::unique_ptr<Loaded> loadBytes(const Bytes& bytes)
{
    auto loaded = std::make_unique<Loaded>();
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    loaded->ok = loaded->coff.load(in);
    return loaded;
}

// Addresses count 16-bit units, not bytes. These eight bytes are four units and take up 0x3F8000
// to 0x3F8003, which the overlap case further down relies on.
Section textSection(uint32_t address = 0x3F8000)
{
    Section section;
    section.name = ".text";
    section.address = address;
    section.fileBytes = {1, 2, 3, 4, 5, 6, 7, 8};
    return section;
}

// Turns the note bytes into strings and keeps their order, which the note test checks.
std::vector<std::string> notesOf(const ProgData& image)
{
    std::vector<std::string> notes;
    for (const auto& note : image.mNotes)
        notes.emplace_back(note.begin(), note.end());
    return notes;
}

struct HeaderCase
{
    std::string name;
    uint16_t version;
    uint16_t target;
    uint16_t flags;
    std::string error; // empty: loads
    // Compared only for files that load, so the rows that expect an error can leave it out.
    bool littleEndian = true;
};

TEST(CoffDataHeader, Checks)
{
    // The first row has both a bad version and the C2000 target, and its message shows that the
    // target is looked at first. Flags 0x300 are 0x100 and 0x200 together, and the little-endian
    // bit 0x100 wins.
    const std::vector<HeaderCase> cases = {
        {"C2000 target wins over a bad version", 0xC0, 0x92, 0x100,
         "Parsing of TMS320C2000 COFF files is not supported."},
        {"another target", 0xC2, 0x97, 0x100, "Invalid magic number (device ID)."},
        {"version C0", 0xC0, 0x9D, 0x100, "Unsupported coff version."},
        {"no byte order flag", 0xC2, 0x9D, 0, "Unknown endianess."},
        {"both byte order flags are little endian", 0xC2, 0x9D, 0x300, "", true},
        {"big endian", 0xC1, 0x9D, 0x200, "", false},
    };
    for (const HeaderCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CoffFile file;
        file.version = c.version;
        file.target = c.target;
        file.flags = c.flags;
        file.sections = {textSection()};
        const auto loaded = loadBytes(file.build());
        EXPECT_EQ(loaded->ok, c.error.empty());
        EXPECT_EQ(loaded->coff.mLastError, c.error);
        // A failed load must still leave an image object behind, with the unit size already set to
        // two bytes.
        ASSERT_NE(loaded->coff.mProgData, nullptr);
        EXPECT_EQ(loaded->coff.mProgData->mLauInBytes, 2);
        if (loaded->ok)
        {
            EXPECT_EQ(loaded->coff.mProgData->mLittleEndian, c.littleEndian);
        }
    }

    // One byte less than the 22-byte file header.
    const auto tooShort = loadBytes(Bytes(21, 0));
    EXPECT_FALSE(tooShort->ok);
    EXPECT_EQ(tooShort->coff.mLastError, "Unable to read file header.");

    // A file that cannot be opened gets another message than one that is too short.
    CoffData missing;
    EXPECT_FALSE(missing.load(boost::filesystem::path("/nonexistent/file.out")));
    EXPECT_EQ(missing.mLastError, "Unable to read file.");
}

// The file's bytes 1, 2 are the little-endian unit 0x0201 and are stored as 2, 1; the other pairs
// change places in the same way. Both accepted versions must give the same image.
TEST(CoffDataSections, TextSectionUnitsAreStoredMostSignificantByteFirst)
{
    for (uint16_t version : {0xC1, 0xC2})
    {
        SCOPED_TRACE(version);
        CoffFile file;
        file.version = version;
        file.sections = {textSection()};
        const auto loaded = loadBytes(file.build());
        ASSERT_TRUE(loaded->ok) << loaded->coff.mLastError;
        // Without an optional header there is no entry point, and the start address stays 0.
        EXPECT_EQ(loaded->coff.mProgData->mStartAddress, 0u);
        EXPECT_EQ(loaded->coff.mProgData->mSegments, (Segments{{0x3F8000, {2, 1, 4, 3, 6, 5, 8, 7}}}));
    }
}

TEST(CoffDataSections, OptionalHeaderGivesTheEntryPoint)
{
    CoffFile file;
    // The optional header lies between the file header and the section headers, so the section can
    // only load if the loader steps over it correctly.
    file.optionalHeader = true;
    file.entryPoint = 0x3F8010;
    file.sections = {textSection()};
    const auto loaded = loadBytes(file.build());
    ASSERT_TRUE(loaded->ok) << loaded->coff.mLastError;
    EXPECT_EQ(loaded->coff.mProgData->mStartAddress, 0x3F8010u);
    EXPECT_EQ(loaded->coff.mProgData->mSegments.size(), 1u);
}

// Each section has an address of its own, so the one segment that remains tells which section was
// loaded.
TEST(CoffDataSections, OnlyInitialisedSectionsOfProgramMemoryLoad)
{
    CoffFile file;
    Section noLoad = textSection(0x100);
    noLoad.flags = 0x22;
    Section uninitialised = textSection(0x200);
    uninitialised.flags = 0x80;
    Section copy = textSection(0x300);
    // 0x50 is the 0x40 that loads further down plus one more bit, and 0x41 is built the same way.
    // The added bit alone keeps the section out.
    copy.flags = 0x50;
    Section dummy = textSection(0x400);
    dummy.flags = 0x41;
    Section data = textSection(0x500);
    data.flags = 0x40;
    // Longer than the eight bytes a section header has for a name, so it is stored in the string
    // table and must be looked up there.
    data.name = ".econst_long_name";
    Section pageOne = textSection(0x600);
    pageOne.page = 1;
    Section empty = textSection(0x700);
    // A section without data is passed over; it is neither an error nor an empty segment.
    empty.fileBytes.clear();
    file.sections = {noLoad, uninitialised, copy, dummy, data, pageOne, empty};
    const auto loaded = loadBytes(file.build());
    ASSERT_TRUE(loaded->ok) << loaded->coff.mLastError;
    EXPECT_EQ(loaded->coff.mProgData->mSegments, (Segments{{0x500, {2, 1, 4, 3, 6, 5, 8, 7}}}));
}

TEST(CoffDataNotes, NoteSymbols)
{
    CoffFile file;
    Section text = textSection(0x8000);
    text.fileBytes = textUnits("first");
    // "first" and its terminator take six units, 0x8000 to 0x8005, so "second" starts at 0x8006
    // and ends with its terminator at 0x800C. The unit with the zero low byte then lies at 0x800D.
    const Bytes second = textUnits("second");
    text.fileBytes.insert(text.fileBytes.end(), second.begin(), second.end());
    text.fileBytes.insert(text.fileBytes.end(), {0x00, 0x41, 0x42, 0x00}); // a unit whose low byte is 0
    Section pageOne = textSection(0x9000);
    pageOne.flags = 0x40;
    pageOne.page = 1;
    pageOne.fileBytes = textUnits("on page one");
    Section noLoad = textSection(0xA000);
    noLoad.flags = 0x22;
    noLoad.fileBytes = textUnits("not loaded");
    file.sections = {text, pageOne, noLoad};

    Symbol aux;
    aux.name = "_main";
    aux.section = 1;
    aux.auxCount = 1;
    // An aux entry that would match if it were read as a symbol.
    aux.aux = Bytes{'_', 'K', 'x', 'N', 'o', 't', 'e', '_', 0, 0x80, 0, 0, 1, 0, 0, 0, 2, 0};
    // "_KxNote" lacks the final underscore and gives no note, nor does a symbol of section 0 or
    // one in the section that is not loaded. "_KxNote_zero" gives an empty note, because its first
    // unit already ends the text.
    file.symbols = {
        {"_KxNote_second_long_name", 0x8006, 1},
        aux,
        {"_KxNote_", 0x8000, 1},
        {"_KxNote", 0x8000, 1},
        {"_KxNote_page", 0x9000, 2},
        {"_KxNote_below", 0x7FFF, 1},
        {"_KxNote_zero", 0x800D, 1},
        {"_KxNote_beyond", 0x8100, 1},
        {"_KxNote_unloaded", 0xA000, 3},
        {"_KxNote_nosect", 0x8000, 0},
    };
    const auto loaded = loadBytes(file.build());
    ASSERT_TRUE(loaded->ok) << loaded->coff.mLastError;
    // Section order first, symbol-table order within a section.
    EXPECT_EQ(notesOf(*loaded->coff.mProgData),
              (std::vector<std::string>{"second", "first", "", "", "on page one"}));
    // The page one section supplies a note but no segment.
    EXPECT_EQ(loaded->coff.mProgData->mSegments.size(), 1u);
    EXPECT_EQ(loaded->coff.mProgData->mSegments.begin()->first, 0x8000u);
}

// A case damages the file in one of two ways: change sets the builder's fields before the file is
// built, and patch edits the finished bytes.
struct BadCase
{
    std::string name;
    std::function<void(CoffFile&)> change;
    std::string error;
    std::function<void(Bytes&)> patch = {};
};

TEST(CoffDataBadInput, Cases)
{
    // The patches rely on the header layout: bytes 2 and 3 hold the number of sections, bytes 8 to
    // 11 the offset of the symbol table. The first section header starts at 22, and bytes 4 to 7
    // of a long name's field are its offset in the string table. In the last row 0x3F8002 lies
    // inside the first section's four units.
    const std::vector<BadCase> cases = {
        {"section size far beyond the file",
         [](CoffFile& f) { f.sections[0].sizeOverride = 0xFFFFFFFF; }, "Unable to read section data."},
        {"section data beyond the file",
         [](CoffFile& f) { f.sections[0].dataOffsetOverride = 0x7FFFFFF0; }, "Unable to read section data."},
        {"symbol count far beyond the file", [](CoffFile& f) { f.symbolCountOverride = 0xFFFFFFFF; },
         "Unable to read symbol table."},
        {"symbol table offset beyond the file", [](CoffFile&) {}, "Unable to read symbol table.",
         [](Bytes& b) { b[8] = 0xFF; b[9] = 0xFF; b[10] = 0xFF; b[11] = 0x0F; }},
        {"section headers beyond the file", [](CoffFile&) {}, "Unable to read section header.",
         [](Bytes& b) { b[2] = 0xFF; b[3] = 0x00; }},
        {"name beyond the string table", [](CoffFile& f) { f.symbols = {{"_KxNote_a_long_name", 0, 1}}; },
         "Error pulling string from string table.",
         [](Bytes& b) {
             // The one string of the table loses its terminating zero.
             b.back() = 'x';
         }},
        {"section name offset beyond the file", [](CoffFile& f) { f.sections[0].name = ".a_long_section_name"; },
         "Error pulling string from string table.",
         [](Bytes& b) { b[22 + 4] = 0xFF; b[22 + 5] = 0xFF; }},
        {"same start twice", [](CoffFile& f) { f.sections.push_back(textSection()); },
         "Unable to add memory segment. Data already exists for this address."},
        {"overlapping sections", [](CoffFile& f) { f.sections.push_back(textSection(0x3F8002)); },
         "Unable consolidate image. Data overlap."},
    };
    for (const BadCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CoffFile file;
        file.sections = {textSection()};
        // Gives the file a symbol table, without which the symbol table cases would have nothing
        // to read.
        file.symbols = {{"_KxNote_x", 0x3F8000, 1}};
        c.change(file);
        Bytes bytes = file.build();
        if (c.patch)
            c.patch(bytes);
        const auto loaded = loadBytes(bytes);
        EXPECT_FALSE(loaded->ok);
        EXPECT_EQ(loaded->coff.mLastError, c.error);
    }
}

TEST(CoffDataBadInput, LoadsFromAFile)
{
    imagetest::TemporaryDirectory directory;
    CoffFile file;
    file.sections = {textSection()};
    imagetest::writeFile(directory / "image.out", file.build());
    CoffData coff;
    ASSERT_TRUE(coff.load(directory / "image.out")) << coff.mLastError;
    EXPECT_EQ(coff.mProgData->mSegments.size(), 1u);

    // The path exists but yields no bytes, so the error is about the header and not about the
    // file.
    CoffData folder;
    EXPECT_FALSE(folder.load(directory.path()));
    EXPECT_EQ(folder.mLastError, "Unable to read file header.");
}

// Outside bytes: damaged files must fail or load cleanly, never crash or allocate beyond the file.
TEST(CoffDataRobustness, MutatedInput)
{
    // Combines an optional header, a long section name, an aux entry and two notes, so that the
    // random edits can hit each of these parts of the loader.
    CoffFile file;
    file.optionalHeader = true;
    file.entryPoint = 0x3F8000;
    Section text = textSection(0x3F8000);
    text.fileBytes = textUnits("a note text");
    Section data = textSection(0x8000);
    data.name = ".long_data_name";
    data.flags = 0x40;
    file.sections = {text, data};
    Symbol aux;
    aux.name = "_c_int00";
    aux.auxCount = 1;
    file.symbols = {{"_KxNote_text", 0x3F8000, 1}, aux, {"_KxNote_", 0x3F8002, 1}};
    const Bytes original = file.build();

    // The seed is fixed, and the standard defines this generator's output exactly, so a failing
    // round comes back on the next run.
    std::mt19937 random(2718);
    for (int round = 0; round < 5000; ++round)
    {
        Bytes bytes = original;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e)
        {
            const size_t at = random() % bytes.size();
            switch (random() % 4)
            {
            case 0: bytes[at] = static_cast<uint8_t>(random()); break;
            case 1: bytes[at] = 0xFF; break;
            case 2: bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
            // Cuts the file at a random place but keeps at least one byte, because the next edit
            // takes a remainder by the size.
            default: bytes.resize(std::max<size_t>(1, at)); break;
            }
        }
        // The result is ignored, since a damaged file may load or fail; only a crash or an
        // exception would end the test.
        loadBytes(bytes);
    }
}

} // namespace

// Section headers and note symbols that name the same bytes over and over must not multiply them.
TEST(CoffData, RepeatedSectionsAndNotesCannotMultiplyTheFile)
{
    const std::string longText(512 * 1024, 't');

    CoffFile notes;
    Section text = textSection(0x8000);
    text.fileBytes = textUnits(longText);
    notes.sections = {text};
    // All 65536 symbols name the start of the same 512 KiB text. Copied each time, that would be
    // 32 GiB of notes.
    notes.symbols.assign(65536, Symbol{"_KxNote_", 0x8000, 1});
    const auto noted = loadBytes(notes.build());
    EXPECT_FALSE(noted->ok);
    // The text takes about 1 MiB in the file, two bytes for each character, and the symbols of 18
    // bytes each a little more than that. Some 2.1 MiB in all leave room for four notes of 512
    // KiB.
    EXPECT_EQ(noted->coff.mLastError, "Unable to append note. The notes hold more bytes than the file.");
    // Each note is as long as the text, so only as many arrive as the file could hold.
    EXPECT_LE(noted->coff.mProgData->mNotes.size() * longText.size(), notes.build().size());

    CoffFile sections;
    sections.sections = {text};
    for (uint32_t i = 1; i < 1024; ++i)
    {
        // The starts are 0x100000 units apart while each section claims 0x40000, so they do not
        // overlap and the load cannot fail for that reason.
        Section again = textSection(0x8000 + i * 0x100000);
        again.dataOffsetOverride = 0;
        // Every added section claims 512 KiB at the same file offset. Together the 1023 of them
        // ask for over 500 MiB from a file of roughly 1 MiB.
        again.sizeOverride = 512 * 1024;
        sections.sections.push_back(again);
    }
    const auto repeated = loadBytes(sections.build());
    EXPECT_FALSE(repeated->ok);
    EXPECT_EQ(repeated->coff.mLastError, "Unable to add memory segment. The sections hold more bytes than the file.");

    // A few short notes on one text load as before.
    CoffFile few;
    Section shortText = textSection(0x8000);
    shortText.fileBytes = textUnits("abc");
    few.sections = {shortText};
    // Repeating a note is no error in itself: three times "abc" is nine bytes, far less than the
    // file holds.
    few.symbols.assign(3, Symbol{"_KxNote_", 0x8000, 1});
    const auto loaded = loadBytes(few.build());
    ASSERT_TRUE(loaded->ok) << loaded->coff.mLastError;
    EXPECT_EQ(notesOf(*loaded->coff.mProgData), (std::vector<std::string>{"abc", "abc", "abc"}));
}
