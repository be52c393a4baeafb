/*
 * Builds small ProgData images, writes them through ElfData and checks the resulting 32-bit ELF
 * files. Some tests save to memory, read header fields at fixed byte offsets, and load the bytes
 * into a second ElfData to compare segments; others save to a path in the fixture directory, where
 * readelf or load takes the file up. Expected sizes add up from a 52-byte file header, 32 bytes
 * per program header, the segment data and then the notes.
 */
#include "ElfTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

using namespace elftest;
using testing::HasSubstr;

namespace
{
Bytes counting(size_t n, uint8_t first)
{
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// Takes the low byte first whatever the image's byte order. The at calls throw past the end, so a
// file that is too short fails the test.
uint16_t getLe16(const Bytes& bytes, size_t offset)
{
    return static_cast<uint16_t>(bytes.at(offset) | (bytes.at(offset + 1) << 8));
}
} // namespace

// One expected layout. fileSize is 52 + 32 * programHeaders plus 8 bytes for the segment and 32
// for the note: 52 + 64 + 8 + 32 = 156 in the last case.
struct SizeCase
{
    const char* name;
    bool withSegment;
    bool withNote;
    size_t fileSize;
    uint16_t programHeaders;
};

TEST(ElfWriterTest, FileLayoutOfSmallImages)
{
    const std::vector<SizeCase> cases = {
        {"empty", false, false, 52, 0},
        {"one segment", true, false, 92, 1},
        {"segment and note", true, true, 156, 2},
    };
    for (const auto& testCase : cases)
    {
        ProgData image(true, 1);
        if (testCase.withSegment)
        {
            ASSERT_TRUE(image.addSegment(0x100, counting(8, 1)));
        }
        if (testCase.withNote)
            image.addNote(std::string("abc"));
        ElfData writer(image);
        const Bytes file = saveBytes(writer, false);
        // Must be fatal: the file[...] and iterator accesses below are unchecked and need the size
        // proved first.
        ASSERT_EQ(testCase.fileSize, file.size()) << testCase.name;
        EXPECT_EQ(testCase.fileSize, writer.getFileSize()) << testCase.name;
        EXPECT_EQ(testCase.programHeaders, getLe16(file, 44)) << testCase.name;
        // The program header table offset is 52 even in the empty case, where the table has no
        // entries.
        EXPECT_EQ(52u, getLe32(file, 28)) << testCase.name;
        EXPECT_EQ(40, getLe16(file, 18)) << testCase.name;
        if (testCase.withSegment)
        {
            const size_t load = programHeaderOffset(file, 0);
            EXPECT_EQ(1u, getLe32(file, load));
            // Segment data follows the last program header, so adding a note moves it: 52 + 32 =
            // 84 alone, 52 + 64 = 116 with a note.
            EXPECT_EQ(52u + 32u * testCase.programHeaders, getLe32(file, load + 4)) << testCase.name;
            EXPECT_EQ(0x100u, getLe32(file, load + 12));
            EXPECT_EQ(8u, getLe32(file, load + 16));
            EXPECT_EQ(Bytes(file.begin() + getLe32(file, load + 4), file.begin() + getLe32(file, load + 4) + 8),
                      counting(8, 1));
        }
        if (testCase.withNote)
        {
            const size_t note = programHeaderOffset(file, 1);
            EXPECT_EQ(4u, getLe32(file, note));
            EXPECT_EQ(124u, getLe32(file, note + 4));
            // The program header counts the padded note: 12 bytes of sizes and type, 16 of name,
            // and 3 of text rounded up to 4. The descsz field keeps the unpadded 3.
            EXPECT_EQ(32u, getLe32(file, note + 16));
            EXPECT_EQ(16u, getLe32(file, 124));      // namesz
            EXPECT_EQ(3u, getLe32(file, 124 + 4));   // descsz
            EXPECT_EQ(3u, getLe32(file, 124 + 8));   // type
            EXPECT_EQ(0, file[124 + 28 + 3]);        // padding
        }
    }
}

TEST(ElfWriterTest, NoteEncoding)
{
    // A note is 28 bytes plus its description rounded up to a multiple of 4, so 1 and 4 both give
    // 32.
    EXPECT_EQ(28u, ElfData::getNoteSize(0));
    EXPECT_EQ(32u, ElfData::getNoteSize(1));
    EXPECT_EQ(32u, ElfData::getNoteSize(4));
    EXPECT_EQ(36u, ElfData::getNoteSize(5));

    // The byte already present shifts the note to offset 1. Padding must go by the note's own
    // length, not the vector's: 1 + 28 + 2 + 2 = 33, where padding the vector would give 32.
    Bytes notes = {0xEE};
    ElfData::encodeAndAppendNote(notes, 4, {'x', 'y'});
    ASSERT_EQ(33u, notes.size());
    EXPECT_EQ(0xEE, notes[0]);
    EXPECT_EQ(16u, getLe32(notes, 1));
    EXPECT_EQ(2u, getLe32(notes, 5));
    EXPECT_EQ(4u, getLe32(notes, 9));
    EXPECT_EQ(std::string("tools.torvex.io") + '\0', std::string(notes.begin() + 13, notes.begin() + 29));
    EXPECT_EQ('x', notes[29]);
    EXPECT_EQ('y', notes[30]);
}

TEST(ElfWriterTest, ReadelfReadsTheWrittenFile)
{
    ProgData loader(true, 1);
    ASSERT_TRUE(loader.addSegment(0x0, counting(4, 0x40)));
    ProgData image(true, 1);
    ASSERT_TRUE(image.addSegment(0x8000, counting(8, 1)));
    ASSERT_TRUE(image.addSegment(0x9000, counting(3, 9)));
    // Both notes share one program header, which makes 3 headers for two segments. Data then
    // starts at 52 + 3 * 32 = 148 = 0x94, followed by 0x94 + 8 = 0x9c and 0x9c + 3 = 0x9f, with no
    // alignment in between.
    image.addNote(std::string("note text"));
    image.addLoader(loader);
    image.mStartAddress = 0x8004;

    ElfData writer(image);
    const auto path = Fixtures::get().scratch("written.elf");
    ASSERT_TRUE(writer.save(path)) << writer.mLastError;
    int status = 0;
    const std::string report = runCommand("readelf -h -l -n '" + path.string() + "' 2>&1", &status);
    EXPECT_EQ(0, status) << report;
    EXPECT_THAT(report, HasSubstr("Number of program headers:         3"));
    EXPECT_THAT(report, HasSubstr("Entry point address:               0x8004"));
    // Offset, VirtAddr, PhysAddr, FileSiz, MemSiz, Flg, Align.
    EXPECT_TRUE(std::regex_search(report, std::regex("LOAD +0x000094 0x00008000 0x00008000 0x00008 0x00008 R +0x1")))
        << report;
    EXPECT_TRUE(std::regex_search(report, std::regex("LOAD +0x00009c 0x00009000 0x00009000 0x00003 0x00003 R +0x1")))
        << report;
    EXPECT_TRUE(std::regex_search(report, std::regex("NOTE +0x00009f ")));
    EXPECT_TRUE(std::regex_search(report, std::regex("tools\\.torvex\\.io +0x00000009\\s+Unknown note type: \\(0x00000003\\)")))
        << report;
    // The loader note (type 4) holds the loader written as a whole file: 88 bytes.
    EXPECT_EQ(88u, ElfData(loader).getFileSize());
    EXPECT_TRUE(std::regex_search(report, std::regex("tools\\.torvex\\.io +0x00000058\\s")))
        << report;
}

TEST(ElfWriterTest, WordImageSwapsPairsUnlessRaw)
{
    ProgData image(true, 2);
    ASSERT_TRUE(image.addSegment(0x10, Bytes{0x12, 0x34, 0x56, 0x78}));
    ElfData writer(image);
    const Bytes cooked = saveBytes(writer, false);
    // The same writer saves twice, so this also shows that swapping for the first save left the
    // image's bytes as they were.
    const Bytes raw = saveBytes(writer, true);
    ASSERT_EQ(88u, cooked.size());
    EXPECT_EQ(141, getLe16(cooked, 18));
    EXPECT_EQ(Bytes({0x34, 0x12, 0x78, 0x56}), Bytes(cooked.begin() + 84, cooked.end()));
    EXPECT_EQ(Bytes({0x12, 0x34, 0x56, 0x78}), Bytes(raw.begin() + 84, raw.end()));

    ElfData reader;
    ASSERT_TRUE(loadBytes(reader, cooked, false));
    EXPECT_EQ(image.mSegments, reader.mProgData->mSegments);
}

TEST(ElfWriterTest, MachineOverrideDecidesTheUnitSizeReadBack)
{
    ProgData image(true, 2);
    ASSERT_TRUE(image.addSegment(0x10, Bytes{0x12, 0x34}));
    ElfData writer(image);
    // The override replaces the number written for 2-byte units, 141. The reader takes the unit
    // size from the machine field, so the image comes back with units of 1 byte.
    writer.setMachine(146);
    const Bytes file = saveBytes(writer, true);
    EXPECT_EQ(146, getLe16(file, 18));
    ElfData reader;
    ASSERT_TRUE(loadBytes(reader, file, true));
    EXPECT_EQ(1, reader.mProgData->mLauInBytes);
    EXPECT_EQ(146, reader.getMachine());
}

TEST(ElfWriterTest, BigEndianImageKeepsLittleEndianFields)
{
    ProgData image(false, 1);
    ASSERT_TRUE(image.addSegment(0x1234, Bytes{1, 2}));
    ElfData writer(image);
    const Bytes file = saveBytes(writer, false);
    // Byte 5 marks the file as big-endian, yet the header size at offset 40 is still stored low
    // byte first, and the reader has to accept that mix.
    EXPECT_EQ(2, file[5]);
    EXPECT_EQ(52, getLe16(file, 40));
    ElfData reader;
    ASSERT_TRUE(loadBytes(reader, file, false)) << reader.mLastError;
    EXPECT_FALSE(reader.mProgData->mLittleEndian);
}

TEST(ElfWriterTest, FailedWritesNeverCountAsSuccess)
{
    ProgData image(true, 1);
    ASSERT_TRUE(image.addSegment(0x100, counting(64, 0)));
    ElfData writer(image);
    // Opening /dev/full succeeds and writing to it fails for lack of space. The file has only 52 +
    // 32 + 64 = 148 bytes, so a buffered write may report this as late as the flush; save must
    // still return false.
    EXPECT_FALSE(writer.save(boost::filesystem::path("/dev/full")));
    EXPECT_EQ("Unable to write file.", writer.mLastError);
    EXPECT_FALSE(writer.save(Fixtures::get().scratch("missing-dir") / "out.elf"));
    EXPECT_EQ("Unable to open file.", writer.mLastError);
}

TEST(ElfWriterTest, SavedFileLoadsFromItsPath)
{
    ProgData image(true, 2);
    ASSERT_TRUE(image.addSegment(0x8000, counting(6, 1)));
    image.addNote(std::string("{\"a\":1}"));
    ElfData writer(image);
    const auto path = Fixtures::get().scratch("path.elf");
    ASSERT_TRUE(writer.save(path));
    // 52 + 2 * 32 + 6 + 36 = 158: the note's 7 characters are padded to 8 after its 28 fixed
    // bytes.
    EXPECT_EQ(writer.getFileSize(), boost::filesystem::file_size(path));
    ElfData reader;
    ASSERT_TRUE(reader.load(path)) << reader.mLastError;
    EXPECT_EQ(image.mSegments, reader.mProgData->mSegments);
    EXPECT_EQ(image.mNotes, reader.mProgData->mNotes);
}
