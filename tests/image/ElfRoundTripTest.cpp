/*
 * Writes ProgData images with ElfData, reads the bytes back with a second ElfData and expects the
 * same image. The images are random but come from one seeded generator, and they can carry loaders
 * nested up to two deep, which the comparison follows recursively. A separate fixed case covers an
 * image that has a loader but no notes of its own.
 */
#include "ElfTestSupport.h"

#include <gtest/gtest.h>

#include <random>

using namespace elftest;

namespace
{
// Segments with gaps between them, so that reading back (which merges touching segments) keeps them apart.
ProgData randomImage(std::mt19937& random, int lau, bool littleEndian, int loaderDepth)
{
    // The loader built further down gets the same byte order and unit size, so a whole nest of
    // images agrees on both.
    ProgData image(littleEndian, lau);
    image.mStartAddress = static_cast<uint32_t>(random());
    const int segments = static_cast<int>(random() % 5);
    uint32_t address = static_cast<uint32_t>(random() % 0x10000);
    for (int i = 0; i < segments; ++i)
    {
        // Counted in addressable units, 1 to 40, so the byte count is always a multiple of lau.
        const size_t units = 1 + random() % 40;
        Bytes bytes(units * static_cast<size_t>(lau));
        for (auto& byte : bytes)
            byte = static_cast<uint8_t>(random());
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
        EXPECT_TRUE(image.addSegment(static_cast<int>(address), bytes));
        // Addresses count units, not bytes. Three units at 0x100 cover 0x100 to 0x102, and the
        // next segment starts at 0x104 at the earliest, which leaves at least one address free.
        address += static_cast<uint32_t>(units + 1 + random() % 100);
    }
    const int notes = static_cast<int>(random() % 4);
    for (int i = 0; i < notes; ++i)
    {
        // Lengths run from 0 to 8, so empty notes and notes with zero bytes occur.
        Bytes note(random() % 9);
        for (auto& byte : note)
            byte = static_cast<uint8_t>(random());
        image.addNote(note);
    }
    if (loaderDepth > 0)
        image.addLoader(randomImage(random, lau, littleEndian, loaderDepth - 1));
    return image;
}

void expectEqualImages(const ProgData& expected, const ProgData& actual, const std::string& where)
{
    EXPECT_EQ(expected.mSegments, actual.mSegments) << where;
    EXPECT_EQ(expected.mStartAddress, actual.mStartAddress) << where;
    EXPECT_EQ(expected.mLittleEndian, actual.mLittleEndian) << where;
    EXPECT_EQ(expected.mLauInBytes, actual.mLauInBytes) << where;
    EXPECT_EQ(expected.mNotes, actual.mNotes) << where;
    // On a mismatch this leaves only the current call, before a null loader could be dereferenced
    // below.
    ASSERT_EQ(expected.mLoader == nullptr, actual.mLoader == nullptr) << where;
    if (expected.mLoader)
        expectEqualImages(*expected.mLoader, *actual.mLoader, where + " loader");
}
} // namespace

TEST(ElfRoundTripTest, RandomImagesReadBackEqual)
{
    // The fixed seed gives the same images on each run, so the round number in a failure message
    // is enough to find the case again.
    std::mt19937 random(20240611);
    for (int round = 0; round < 200; ++round)
    {
        // The three settings change every 1, 2 and 4 rounds, so eight rounds cover all
        // combinations, 25 times over in 200. Round 5 has lau 2, little-endian data and raw off.
        const int lau = round % 2 == 0 ? 1 : 2;
        const bool littleEndian = (round / 2) % 2 == 0;
        const bool raw = (round / 4) % 2 == 0;
        const ProgData image = randomImage(random, lau, littleEndian, static_cast<int>(random() % 3));
        const std::string where = "round " + std::to_string(round);

        ElfData writer(image);
        bool saved = false;
        const Bytes file = saveBytes(writer, raw, &saved);
        ASSERT_TRUE(saved) << where << ": " << writer.mLastError;
        EXPECT_EQ(writer.getFileSize(), file.size()) << where;

        ElfData reader;
        ASSERT_TRUE(loadBytes(reader, file, raw)) << where << ": " << reader.mLastError;
        expectEqualImages(image, *reader.mProgData, where);
    }
}

TEST(ElfRoundTripTest, LoaderWithoutNotesGetsANoteHeader)
{
    ProgData loader(true, 1);
    ASSERT_TRUE(loader.addSegment(0x20, Bytes{1, 2, 3}));
    ProgData image(true, 1);
    ASSERT_TRUE(image.addSegment(0x100, Bytes{4, 5}));
    image.addLoader(loader);

    ElfData writer(image);
    const Bytes file = saveBytes(writer, false);
    // Offset 44 is the low byte of e_phnum: one header for the segment at 0x100 and one for the
    // note that carries the loader.
    EXPECT_EQ(2, file[44]);
    ElfData reader;
    ASSERT_TRUE(loadBytes(reader, file, false)) << reader.mLastError;
    ASSERT_NE(nullptr, reader.mProgData->mLoader);
    EXPECT_EQ(loader.mSegments, reader.mProgData->mLoader->mSegments);
    EXPECT_TRUE(reader.mProgData->mNotes.empty());
}
