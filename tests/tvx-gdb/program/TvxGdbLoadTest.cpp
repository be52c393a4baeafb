// tvx-gdb load against tvx-gdb-server on the simulator: an ELF file and the same image as Intel hex land
// in memory, the checks of the image and the target before anything is written, and a server without a
// memory map.
#include "tvx-gdb/GdbImageFiles.h"
#include "TvxGdbStage.h"

#include <gtest/gtest.h>

#include <boost/format.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>

namespace tvx_gdb_load_cases
{
namespace
{

using namespace tvx_gdb_program;
using gdb_image_files::ImageDirectory;

// The base address of the images and of the memory read back. The script that clears memory in the
// first test spells out 0x3000, and the expected ELF entry 0x3004 is this value plus 4, so all of
// them have to change together.
constexpr std::uint32_t kStart = 0x3000;

// The 100 bytes at kStart, as a script reads them through the same server.
std::string memoryText(unsigned short port, unsigned int count = 100)
{
    // Both placeholders are positional: %1$x prints the first argument in hex and %2% the second
    // as it is, so the default call sends gdb.emit(gdb.read_memory(0x3000, 100)).
    const TvxGdbRun run = runTvxGdb({"script", "--json", "--port", std::to_string(port), "-e",
                                     (boost::format("gdb.emit(gdb.read_memory(0x%1$x, %2%))") % kStart % count).str()});
    const boost::json::value document = documentOf(run);
    // Without a result the run's standard error is returned instead, so a failed read shows its
    // reason in the caller's comparison with the expected array.
    return document.is_object() && document.as_object().contains("result") ? boost::json::serialize(document.at("result"))
                                                                            : run.err;
}

// Serializes to the same compact text as memoryText, so the two compare as strings: the bytes 1
// and 255 give [1,255].
std::string jsonOf(const std::vector<std::uint8_t>& bytes)
{
    boost::json::array array;
    for (const auto byte : bytes)
        array.push_back(byte);
    return boost::json::serialize(array);
}

TEST(TvxGdbLoad, AnElfFileAndTheSameImageAsIntelHexLandInMemory)
{
    ImageDirectory images;
    std::vector<std::uint8_t> bytes;
    const std::string elf = images.randomSegmentElf("seg", kStart, false, bytes).string();
    // Machine 146 makes the file count as C29, which the default simulator target needs; the image
    // would otherwise be turned down before loading.
    patchMachine(elf, 146);
    // Nothing in this test writes the hex file; it relies on randomSegmentElf having left one
    // under the same stem.
    const std::string hex = images.path("seg.hex").string();
    SimulatorServer server;
    ASSERT_TRUE(server.ready()) << server.errorText();
    const std::string port = std::to_string(server.port());
    // Sized from the image, while memoryText reads 100 bytes by default, so the comparison below
    // holds only for an image of exactly 100 bytes.
    const std::string zeros = jsonOf(std::vector<std::uint8_t>(bytes.size(), 0));

    const struct
    {
        std::string image;
        std::string entry;
    } cases[] = {
        {elf, "Entry address: 0x3004\n"},
        {hex, "Entry address: 0x0\n"},
    };
    for (const auto& each : cases)
    {
        // Both cases load the same bytes into one server. Without clearing in between, the hex
        // case would pass on what the ELF case left, even if it wrote nothing.
        const TvxGdbRun clear = runTvxGdb({"script", "--port", port, "-e",
                                           "local t = {} for i = 1, 100 do t[i] = 0 end gdb.write_memory(0x3000, t)"});
        ASSERT_EQ(clear.status, 0) << clear.err;
        ASSERT_EQ(memoryText(server.port()), zeros);
        const TvxGdbRun load = runTvxGdb({"load", "--port", port, each.image});
        EXPECT_EQ(load.status, 0) << load.err;
        EXPECT_EQ(load.out, "");
        const auto entry = load.err.find(each.entry);
        EXPECT_NE(entry, std::string::npos) << load.err;
        // Searching from the entry line on checks the order as well: completion has to be reported
        // after the entry address.
        EXPECT_NE(load.err.find("Programming done.\n", entry), std::string::npos) << load.err;
        EXPECT_EQ(memoryText(server.port()), jsonOf(bytes)) << each.image;
    }
}

TEST(TvxGdbLoad, TheImageAndTheTargetAreCheckedFirst)
{
    ImageDirectory images;
    std::vector<std::uint8_t> bytes;
    const std::string c28Elf = images.randomSegmentElf("c28", 0x100, true, bytes).string();
    const std::string c28Hex = images.path("c28.hex").string();
    // One server of each family, so that an image can be offered to the wrong target and --nvic
    // tried on both.
    SimulatorServer c29("Sim29_JTAG");
    SimulatorServer c28("Sim28_JTAG");
    ASSERT_TRUE(c29.ready() && c28.ready()) << c29.errorText() << c28.errorText();
    const struct
    {
        std::vector<std::string> arguments;
        int status;
        // The text between "Error: " and the line end. The row with 12x expects the complaint
        // about the value although the target is a C29, so the value is parsed before the option
        // is held against the target.
        std::string message;
    } cases[] = {
        {{"load", "--port", std::to_string(c29.port()), c28Elf}, 2,
         "The binary '" + c28Elf + "' is built for C28x, and the target is a C29."},
        {{"load", "--port", std::to_string(c29.port()), "--nvic", "0x0", c28Hex}, 2,
         "The --nvic option applies to Cortex-M targets only."},
        {{"load", "--port", std::to_string(c28.port()), "--nvic", "0", c28Elf}, 2,
         "The --nvic option applies to Cortex-M targets only."},
        {{"load", "--port", std::to_string(c29.port()), "--nvic", "12x", c28Hex}, 2,
         "Invalid value '12x' for --nvic; expecting an address."},
        {{"load", "--port", std::to_string(c29.port())}, 2, "No binary given."},
    };
    for (const auto& each : cases)
    {
        const TvxGdbRun run = runTvxGdb(each.arguments);
        EXPECT_EQ(run.status, each.status) << each.message << run.err;
        EXPECT_EQ(run.err.find("Error: " + each.message + "\n") != std::string::npos, true) << run.err;
        // A refusal must come before programming, so the completion line may not appear in any of
        // these runs.
        EXPECT_EQ(run.err.find("Programming done."), std::string::npos) << run.err;
    }
    // The same image as Intel hex is not compared with the target.
    const TvxGdbRun hex = runTvxGdb({"load", "--port", std::to_string(c29.port()), c28Hex});
    EXPECT_EQ(hex.status, 0) << hex.err;
}

TEST(TvxGdbLoad, AnEmptyImageIsRefusedBeforeAnyServerStarts)
{
    const std::string directory = stage().makeDirectory("load-empty");
    const std::string empty = directory + "/empty.hex";
    // A lone Intel hex end-of-file record: no data bytes, address 0000, type 01, checksum FF. The
    // file is well formed and still holds nothing to program.
    std::ofstream(empty) << ":00000001FF\n";
    const std::string marker = directory + "/server-started";
    const std::string server = writeScript(directory + "/server", "touch '" + marker + "'\nexec sleep 600\n");
    const TvxGdbRun run = runTvxGdb({"load", "--server-cmd", server, empty});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "Error: Unable to read the binary '" + empty + "'. It holds no data to program.\n");
    EXPECT_FALSE(std::ifstream(marker).good());

    const std::string garbage = writeScript(directory + "/garbage.out", "");
    const TvxGdbRun unreadable = runTvxGdb({"load", "--server-cmd", server, garbage});
    EXPECT_EQ(unreadable.status, 1);
    // rfind from position 0 tests for a prefix, leaving the detail after the file name open.
    EXPECT_EQ(unreadable.err.rfind("Error: Unable to read the binary '" + garbage + "'. ", 0), 0u) << unreadable.err;
    EXPECT_FALSE(std::ifstream(marker).good());
}

TEST(TvxGdbLoad, WithoutAMemoryMapEverythingIsRam)
{
    ImageDirectory images;
    std::vector<std::uint8_t> bytes;
    const std::string elf = images.randomSegmentElf("bare", kStart, false, bytes).string();
    patchMachine(elf, 146);
    SimulatorServer server("Bare29_JTAG");
    ASSERT_TRUE(server.ready()) << server.errorText();
    const TvxGdbRun run = runTvxGdb({"load", "--port", std::to_string(server.port()), elf});
    EXPECT_EQ(run.status, 0) << run.err;
    // The position is kept so that the entry address is looked for after the warning: the load
    // goes on once it has fallen back to RAM.
    const auto warning = run.err.find("Unable to obtain a memory map - assuming all RAM.\n");
    EXPECT_NE(warning, std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Entry address: 0x3004\n", warning), std::string::npos) << run.err;
    EXPECT_EQ(memoryText(server.port()), jsonOf(bytes));
}

} // namespace
} // namespace tvx_gdb_load_cases
