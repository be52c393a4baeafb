/*
 * Writes small image files into a temporary directory, loads them through the two static loaders
 * of ProgData and compares the resulting image or error text. getFromBinaryFile takes COFF, ELF
 * and boot tables in .hex files, while getFromHexFile takes Intel HEX and needs the byte order and
 * unit size from its caller. Both return a null pointer on failure and put the reason into the
 * error argument, so the tests assert the pointer before they dereference it. The file name
 * extension decides whether a loader accepts a file at all; for .out and .elf the content then
 * picks the decoder.
 */
#include "image/ElfData.h"
#include "image/HexData.h"
#include "image/ProgData.h"

#include "CoffTestBuilder.h"
#include "ImageFileTestUtil.h"

#include <gtest/gtest.h>

namespace {

using imagetest::quoted;
using imagetest::run;
using imagetest::TemporaryDirectory;
using imagetest::writeFile;
using Bytes = std::vector<uint8_t>;
using Segments = ProgData::SegmentMap;

// Each group is a 16-bit word written low byte first, and 32-bit values put the high word first:
// 3F00 0080 reads as 0x003F, 0x8000 and gives 0x3F8000. The block after it has a count of 2 words,
// the same address and the data 1122 3344; the count 0000 ends the table.
const std::string kBootTable = "AA08 0000 0000 0000 0000 0000 0000 0000 0000\n3F00 0080\n"
                               "0200 3F00 0080 1122 3344\n0000\n";
// One data record with 4 bytes for address 0x10, then the end record. The checksum E2 brings the
// sum of the record to zero modulo 256: 04+10+01+02+03+04 is 0x1E, and 0x1E+0xE2 is 0x100.
const std::string kIntelHex = ":0400100001020304E2\n:00000001FF\n";

// Builds a COFF file whose single section is also marked as a note by a symbol at its address. The
// entry point equals the boot table's, so one expected start address serves both formats.
Bytes coffWithNote()
{
    cofftest::CoffFile file;
    file.optionalHeader = true;
    file.entryPoint = 0x3F8000;
    cofftest::Section text;
    text.name = ".text";
    text.address = 0x3F8000;
    text.fileBytes = cofftest::textUnits("kept");
    file.sections = {text};
    // The last value is the one-based section number, so the symbol belongs to .text.
    file.symbols = {{"_KxNote_text", 0x3F8000, 1}};
    return file.build();
}

TEST(ImageFileLoading, ExtensionsMatchInAnyLetterCase)
{
    TemporaryDirectory directory;
    writeFile(directory / "table.HEX", kBootTable);
    writeFile(directory / "intel.Hex", kIntelHex);
    writeFile(directory / "image.Out", coffWithNote());
    // COFF bytes under an ELF extension still load, because the decoder follows the content.
    writeFile(directory / "image.ELF", coffWithNote());
    for (const char* name : {"table.HEX", "image.Out", "image.ELF"})
    {
        SCOPED_TRACE(name);
        // Success must leave the caller's error text untouched, so callers have to test the
        // pointer and not the string.
        std::string error = "earlier text";
        const auto image = ProgData::getFromBinaryFile(directory / name, error);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(error, "earlier text");
        EXPECT_EQ(image->mStartAddress, 0x3F8000u);
    }
    std::string error;
    const auto image = ProgData::getFromHexFile(directory / "intel.Hex", true, 1, error);
    ASSERT_NE(image, nullptr) << error;
    EXPECT_EQ(image->mSegments, (Segments{{0x10, {1, 2, 3, 4}}}));
}

// The same .hex extension means a boot table to one loader and Intel HEX to the other, and neither
// falls back to the other format.
TEST(ImageFileLoading, OneHexFileTwoReaders)
{
    TemporaryDirectory directory;
    writeFile(directory / "intel.hex", kIntelHex);
    writeFile(directory / "table.hex", kBootTable);

    std::string error;
    EXPECT_EQ(ProgData::getFromBinaryFile(directory / "intel.hex", error), nullptr);
    EXPECT_EQ(error, "Unsupported hex file.");
    const auto intel = ProgData::getFromHexFile(directory / "intel.hex", false, 2, error);
    ASSERT_NE(intel, nullptr);
    // Intel HEX carries neither unit size nor byte order, so the image takes over the arguments 2
    // and false.
    EXPECT_EQ(intel->mLauInBytes, 2);
    EXPECT_FALSE(intel->mLittleEndian);

    const auto table = ProgData::getFromBinaryFile(directory / "table.hex", error);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->mLauInBytes, 2);
    EXPECT_TRUE(table->mLittleEndian);
    // The loader swaps the bytes of each data word: 1122 3344 in the file is stored as 22 11 44
    // 33.
    EXPECT_EQ(table->mSegments, (Segments{{0x3F8000, {0x22, 0x11, 0x44, 0x33}}}));
    EXPECT_EQ(ProgData::getFromHexFile(directory / "table.hex", true, 1, error), nullptr);
    EXPECT_EQ(error, "Unable to decode HEX. File data error..");
}

TEST(ImageFileLoading, Failures)
{
    TemporaryDirectory directory;
    writeFile(directory / "empty.out", std::string());
    // Three bytes, one fewer than the ELF magic, so the header read fails before a decoder is
    // chosen. The split literal keeps the E from being read as another hex digit of \x7F.
    writeFile(directory / "short.elf", std::string("\x7F" "EL"));
    writeFile(directory / "junk.out", std::string(64, 'x'));
    // The magic is complete, so the ELF decoder is chosen and then fails on the zeros that follow.
    writeFile(directory / "bad.elf", std::string("\x7F" "ELF") + std::string(20, '\0'));
    // Valid Intel HEX content under names without a supported extension, which shows that neither
    // loader guesses from the content.
    writeFile(directory / "plain", kIntelHex);
    writeFile(directory / "image.bin", kIntelHex);
    boost::filesystem::create_directory(directory / "folder.hex");

    struct Case
    {
        std::string name;
        std::string error;
    };
    // The junk file is long enough for a header but has no ELF magic, so it ends up in the COFF
    // decoder. An absent .hex file gets the same text as an unreadable one here, whereas an absent
    // .out file is reported as not opened.
    const std::vector<Case> binaryCases = {
        {"empty.out", "Unable to read file header."},
        {"short.elf", "Unable to read file header."},
        {"absent.out", "Unable to open file."},
        {"junk.out", "Unable to decode COFF. Invalid magic number (device ID).."},
        {"plain", "File not supported."},
        {"image.bin", "File not supported."},
        {"folder.hex", "Unsupported hex file."},
        {"absent.hex", "Unsupported hex file."},
    };
    for (const Case& c : binaryCases)
    {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(ProgData::getFromBinaryFile(directory / c.name, error), nullptr);
        EXPECT_EQ(error, c.error);
    }
    std::string error;
    EXPECT_EQ(ProgData::getFromBinaryFile(directory / "bad.elf", error), nullptr);
    // Only the prefix and the final full stop are fixed, which leaves the decoder's reason in
    // between free to change. Searching with rfind from position 0 matches at the start only.
    EXPECT_EQ(error.rfind("Unable to decode ELF. ", 0), 0u) << error;
    EXPECT_EQ(error.back(), '.');

    // Here the extension is checked first, so junk.out is refused without regard to its content,
    // while absent.hex passes that check and fails on opening.
    const std::vector<Case> hexCases = {
        {"plain", "File not supported."},
        {"junk.out", "File not supported."},
        {"absent.hex", "Unable to decode HEX. File not found.."},
        {"folder.hex", "Unable to decode HEX. Unable to read file.."},
    };
    for (const Case& c : hexCases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ProgData::getFromHexFile(directory / c.name, true, 1, error), nullptr);
        EXPECT_EQ(error, c.error);
    }
}

TEST(ImageFileLoading, AFailureNeverReturnsAPartialImage)
{
    TemporaryDirectory directory;
    // The first section loads, the second overlaps it.
    cofftest::CoffFile coff;
    cofftest::Section first;
    first.name = ".text";
    first.address = 0x100;
    first.fileBytes = Bytes(8, 1);
    cofftest::Section second = first;
    // The first section holds 8 bytes, which cover 0x100 to 0x107 in byte units or 0x100 to 0x103
    // in word units, so 0x102 collides either way.
    second.address = 0x102;
    coff.sections = {first, second};
    writeFile(directory / "overlap.out", coff.build());
    // Two records, then one that the image refuses.
    writeFile(directory / "refused.hex", ":0100000055AA\n:0100010055A9\n:0100000055AA\n:00000001FF\n");
    // A complete table followed by a second block for the same address. The valid first part must
    // not be returned.
    writeFile(directory / "refused-table.hex", kBootTable + "0200 3F00 0080 1122 3344 0000");

    std::string error;
    EXPECT_EQ(ProgData::getFromBinaryFile(directory / "overlap.out", error), nullptr);
    EXPECT_EQ(error, "Unable to decode COFF. Unable consolidate image. Data overlap..");
    EXPECT_EQ(ProgData::getFromHexFile(directory / "refused.hex", true, 1, error), nullptr);
    EXPECT_EQ(error, "Unable to decode HEX. File data error..");
    EXPECT_EQ(ProgData::getFromBinaryFile(directory / "refused-table.hex", error), nullptr);
    EXPECT_EQ(error, "Unsupported hex file.");
}

// Inspects images after the loader call has returned, so segments, notes and the nested loader
// image must not depend on anything that lived only during the call.
TEST(ImageFileLoading, TheImageOutlivesItsReader)
{
    TemporaryDirectory directory;
    writeFile(directory / "image.out", coffWithNote());
    std::string error;
    const auto coff = ProgData::getFromBinaryFile(directory / "image.out", error);
    ASSERT_NE(coff, nullptr) << error;
    EXPECT_EQ(coff->mSegments.size(), 1u);
    ASSERT_EQ(coff->mNotes.size(), 1u);
    EXPECT_EQ(std::string(coff->mNotes[0].begin(), coff->mNotes[0].end()), "kept");

    // An ELF image with notes and a loader image, written by our own writer.
    ProgData original(true, 1);
    original.mStartAddress = 0x20000010;
    original.mSegments[0x20000000] = Bytes{1, 2, 3, 4, 5, 6};
    original.addNote(std::string("{\"definition\":1}"));
    ProgData loader(true, 1);
    loader.mSegments[0x1000] = Bytes{9, 8, 7};
    original.addLoader(loader);
    ElfData writer(original);
    // The writer must have succeeded before reading back, otherwise the comparisons below would
    // blame the loader.
    ASSERT_TRUE(writer.save(directory / "image.elf")) << writer.mLastError;

    const auto elf = ProgData::getFromBinaryFile(directory / "image.elf", error);
    ASSERT_NE(elf, nullptr) << error;
    EXPECT_EQ(elf->mStartAddress, original.mStartAddress);
    EXPECT_EQ(elf->mSegments, original.mSegments);
    EXPECT_EQ(elf->mNotes, original.mNotes);
    // The loader image hangs on a pointer, so it is checked for null and then compared by content.
    ASSERT_NE(elf->mLoader, nullptr);
    EXPECT_EQ(elf->mLoader->mSegments, loader.mSegments);
}

// Uses the system assembler and linker, so the ELF comes from a source other than ElfData. The
// result is named a.out, which also shows ELF content being accepted under .out.
TEST(ImageFileLoading, ReadsALinkedElf)
{
    TemporaryDirectory directory;
    writeFile(directory / "a.s", ".section .text\n.globl _start\n_start:\n  .byte 1, 2, 3, 4\n");
    run("as --32 -o " + quoted(directory / "a.o") + " " + quoted(directory / "a.s"));
    // The linker takes _start as entry by default, and -Ttext puts it at 0x8000, hence the
    // expected start address.
    run("ld -m elf_i386 -Ttext=0x8000 -o " + quoted(directory / "a.out") + " " + quoted(directory / "a.o"));
    std::string error;
    const auto image = ProgData::getFromBinaryFile(directory / "a.out", error);
    ASSERT_NE(image, nullptr) << error;
    EXPECT_EQ(image->mStartAddress, 0x8000u);
    // The segment is looked up by address, so further segments from the linker would not fail the
    // test.
    ASSERT_EQ(image->mSegments.count(0x8000), 1u);
    EXPECT_EQ(image->mSegments.at(0x8000), (Bytes{1, 2, 3, 4}));
}

} // namespace
