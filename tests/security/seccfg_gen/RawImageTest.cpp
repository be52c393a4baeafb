// Raw image templates: a profile that names a file of three ready blocks.
#include "GeneratorFixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own with a profiles folder inside. The process id and the
// test name are both part of its name, so neither parallel runs nor neighbouring tests share
// files.
class RawImage : public GeneratorTest, public ::testing::Test
{
protected:
    RawImage()
    {
        directory = fs::temp_directory_path() / ("tvx-raw-image-" + std::to_string(::getpid()) + "-"
                                                 + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(directory / "profiles");
    }
    // Removes whatever the test left behind, including the FIFO, which is unlinked without being
    // opened.
    ~RawImage() override { fs::remove_all(directory); }

    // Test bytes whose three blocks differ. i * 7 alone repeats every 256 bytes, so all blocks
    // would be equal and a mix-up would go unseen. Adding i / 2048 shifts each block by one: bytes
    // 0, 2048 and 4096 become 0, 1 and 2.
    static std::vector<uint8_t> pattern(size_t size)
    {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<uint8_t>(i * 7 + i / 2048);
        return bytes;
    }
    static void write(const fs::path& path, const std::string& text)
    {
        // The stream is a temporary, so the file is flushed and closed at the end of the statement
        // and the generator can read it at once.
        std::ofstream(path, std::ios::binary) << text;
    }
    // Overload for raw bytes. An empty vector still creates the file, which the size 0 case
    // depends on.
    static void write(const fs::path& path, const std::vector<uint8_t>& bytes)
    {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }

    fs::path directory;
};

TEST_F(RawImage, SixKilobytesSplitIntoThreeBlocks)
{
    const auto bytes = pattern(6144);
    write(directory / "set.bin", bytes);
    ASSERT_TRUE(generator.generateFromScript("return { raw_image = '" + (directory / "set.bin").string() + "' }"))
        << generator.getLastError();
    std::vector<uint8_t> cpu;
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(generator.getSeccfg("CPU" + std::to_string(i + 1), cpu));
        // Block i covers bytes i * 2048 up to but not including (i + 1) * 2048, so CPU2 gets 2048
        // to 4095.
        EXPECT_EQ(cpu, std::vector<uint8_t>(bytes.begin() + i * 2048, bytes.begin() + (i + 1) * 2048));
    }
    // The blocks are taken as they are, so the by-products of a real generation stay empty and the
    // guards report ssu_mode 0.
    EXPECT_TRUE(generator.getWildcardYields().empty());
    EXPECT_TRUE(generator.getGenerationNotes().empty());
    EXPECT_EQ(generator.getReflashGuards().ssu_mode, 0);
    EXPECT_TRUE(generator.getRefusal().empty());
}

// One byte too few, one too many, and an empty file. The longer file matters because a reader that
// stops after 6144 bytes would not notice the rest.
TEST_F(RawImage, WrongSizesAreRefusedWithTheirCount)
{
    for (size_t size : {size_t(6143), size_t(6145), size_t(0)})
    {
        const fs::path path = directory / ("short" + std::to_string(size) + ".bin");
        write(path, pattern(size));
        EXPECT_FALSE(generator.generateFromScript("return { raw_image = '" + path.string() + "' }"));
        EXPECT_EQ(generator.getLastError(), "raw_image " + path.string() + " is " + std::to_string(size)
                                                + " bytes; expected 6144 (three 2048-byte per-CPU blocks).");
    }
}

// Refused before anything opens them: a FIFO without a writer would hold the generator for ever, and a
// device would be read without end.
TEST_F(RawImage, AFifoADeviceOrADirectoryIsRefusedAtOnce)
{
    const fs::path fifo = directory / "set.fifo";
    // Without the FIFO the first case would test a missing file instead, so the test ends here if
    // it cannot be made.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<fs::path, std::string> cases[] = {
        {fifo, "FIFO"}, {"/dev/zero", "character device"}, {directory / "profiles", "directory"}};
    for (const auto& [path, kind] : cases)
    {
        EXPECT_FALSE(generator.generateFromScript("return { raw_image = '" + path.string() + "' }"));
        EXPECT_EQ(generator.getLastError(), "raw_image " + path.string() + " names a " + kind + ", not a regular file.");
    }
}

// The same profile text is run three times, and only the place it comes from or the working
// directory changes.
TEST_F(RawImage, RelativePathsResolveNextToTheProfileFileOrAgainstTheWorkingDirectory)
{
    write(directory / "profiles" / "set.bin", pattern(6144));
    write(directory / "profiles" / "profile.lua", "return { raw_image = 'set.bin' }");
    EXPECT_TRUE(generator.generateFromFile((directory / "profiles" / "profile.lua").string())) << generator.getLastError();

    // The same text given as text resolves against the working directory, where no such file is.
    EXPECT_FALSE(generator.generateFromScript("return { raw_image = 'set.bin' }"));
    EXPECT_EQ(generator.getLastError(), "raw_image not found: set.bin");

    const fs::path previous = fs::current_path();
    fs::current_path(directory / "profiles");
    // The result is kept and checked after the directory is restored. The working directory
    // belongs to the whole process, and the fixture deletes this one at the end.
    const bool fromText = generator.generateFromScript("return { raw_image = 'set.bin' }");
    fs::current_path(previous);
    EXPECT_TRUE(fromText) << generator.getLastError();
}

// 2 is a valid mode, so the refusal is due to the template: its blocks are finished and the engine
// has no settings left to apply an override to.
TEST_F(RawImage, AnSsuOverrideRefusesTheTemplate)
{
    write(directory / "set.bin", pattern(6144));
    generator.setSsuModeOverride(2);
    EXPECT_FALSE(generator.generateFromScript("return { raw_image = '" + (directory / "set.bin").string() + "' }"));
    EXPECT_EQ(generator.getLastError(), "This template is a raw seccfg image; ssu_mode cannot be overridden.");
}

// Asks before any generation. A known CPU without an image returns false, sets no error and clears
// the output; an unknown name sets an error and leaves the output alone.
TEST_F(RawImage, CpuNamesAreCheckedAndEmptyImagesSetNoError)
{
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_FALSE(generator.getSeccfg("CPU1", out));
    EXPECT_TRUE(generator.getLastError().empty());
    EXPECT_FALSE(generator.getSeccfg("CPU4", out));
    EXPECT_EQ(generator.getLastError(), "Unknown CPU: CPU4");
    // The clearing comes from the CPU1 call; the repeat below, with 9 in the vector, shows that
    // the CPU4 call does not touch it.
    EXPECT_TRUE(out.empty());
    out = {9};
    EXPECT_FALSE(generator.getSeccfg("CPU4", out));
    EXPECT_EQ(out, std::vector<uint8_t>{9});
}

} // namespace
