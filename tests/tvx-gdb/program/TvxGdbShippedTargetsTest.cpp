// The shipped target files and descriptions as a user meets them: the example commands of both programs'
// help texts on the simulator, a RAM image loaded into every shipped chip, the 16-bit units of a C28x
// settled from the shipped description against a server started apart (--port), and real gdb against the
// descriptions.
#include "TvxGdbStage.h"
#include "tvx-gdb/GdbImageFiles.h"

#include "image/HexData.h"
#include "utils/SubprocessRunner.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/format.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>
#include <sstream>

#include <signal.h>
#include <sys/wait.h>

namespace tvx_gdb_shipped_targets_cases
{
namespace
{

using namespace tvx_gdb_program;
using gdb_image_files::ImageDirectory;

const std::string kC28Example = "28P650DK9,DK8,DK7,DK6,SK7,SK6_JTAG";

// The lines of `text` that follow the line "Examples" up to the next empty line, without their labels.
std::vector<std::string> examplesOf(const std::string& text)
{
    std::vector<std::string> examples;
    std::istringstream lines(text);
    std::string line;
    bool inside = false;
    while (std::getline(lines, line))
    {
        if (line == "Examples")
            inside = true;
        else if (inside && line.empty())
            break;
        else if (inside)
            examples.push_back(line.substr(line.find(": ") + 2));
    }
    return examples;
}

std::string run(const std::string& program, const std::vector<std::string>& arguments)
{
    subprocess::SubprocessRunner::Result result;
    EXPECT_TRUE(subprocess::SubprocessRunner::run(program, arguments, "", 120000, result, nullptr, ""));
    EXPECT_EQ(result.exitCode, 0) << result.stderrText;
    return result.stdoutText;
}

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> result;
    std::istringstream in(line);
    std::string word;
    while (in >> word)
        result.push_back(word);
    return result;
}

TEST(TvxGdbShippedTargets, TheServersHelpExamplesServeTheSimulator)
{
    const auto examples = examplesOf(run(stage().server(), {"--help"}));
    ASSERT_EQ(examples.size(), 2u);
    const std::string ccsBase = stage().makeDirectory("ccs-base-server-examples");
    for (const auto& example : examples)
    {
        SCOPED_TRACE(example);
        std::vector<std::string> argv = words(example);
        ASSERT_GE(argv.size(), 3u);
        ASSERT_EQ(argv.front(), "tvx-gdb-server");
        ASSERT_EQ(argv.back(), "xds110");
        const std::string target = argv[argv.size() - 2];
        argv.front() = stage().server();
        argv.back() = "sim";
        for (auto& word : argv)
            boost::algorithm::replace_all(word, "<ccs_base>", ccsBase);
        // A port of the test's own: the default one may be taken on this machine.
        PortReservation port;
        argv.insert(argv.begin() + 1, "--server-port=" + std::to_string(port.port()));
        argv.insert(argv.begin(), {"/usr/bin/env", "HOME=" + stage().home()});
        const std::string errors = stage().makeDirectory("server-examples") + "/" + target.substr(0, 9) + ".txt";
        ChildProcess server(argv, errors);
        ASSERT_TRUE(server.started()) << server.startError();
        const auto ready = server.readLine(ChildProcess::Clock::now() + std::chrono::seconds(90));
        ASSERT_TRUE(ready.has_value()) << readWholeFile(errors);
        const bool c28 = target == kC28Example;
        EXPECT_NE(ready->find("\"target\":\"" + target + "\""), std::string::npos) << *ready;
        EXPECT_NE(ready->find("\"emu_port\":\"sim\",\"non_intrusive\":true"), std::string::npos) << *ready;
        EXPECT_NE(ready->find(c28 ? "\"lau_size\":2}" : "\"core\":3,\"lau_size\":1}"), std::string::npos) << *ready;
        server.signal(SIGINT);
        const auto status = server.wait(ChildProcess::Clock::now() + std::chrono::seconds(90));
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 130) << readWholeFile(errors);
    }
}

TEST(TvxGdbShippedTargets, TheClientsHelpExamplesReadTheSimulator)
{
    const auto examples = examplesOf(run(stage().program(), {"--help"}));
    ASSERT_EQ(examples.size(), 2u);
    const std::string ccsBase = stage().makeDirectory("ccs-base-client-examples");
    for (std::string command : examples)
    {
        SCOPED_TRACE(command);
        ASSERT_EQ(command.rfind("tvx-gdb script ", 0), 0u);
        ASSERT_NE(command.find(" xds110\" -e "), std::string::npos);
        PortReservation port;
        boost::algorithm::replace_first(command, "tvx-gdb ", stage().program() + " ");
        boost::algorithm::replace_first(command, "\"tvx-gdb-server ",
                                        "\"tvx-gdb-server --server-port=" + std::to_string(port.port()) + " ");
        boost::algorithm::replace_all(command, "<ccs_base>", ccsBase);
        boost::algorithm::replace_first(command, " xds110\" -e ", " sim\" -e ");
        subprocess::SubprocessRunner::Result result;
        ASSERT_TRUE(subprocess::SubprocessRunner::run(
            "/bin/sh", {"-c", "HOME='" + stage().home() + "' exec " + command}, "", 180000, result, nullptr, ""));
        EXPECT_EQ(result.exitCode, 0) << result.stderrText;
        TvxGdbRun outcome;
        outcome.out = result.stdoutText;
        const boost::json::value document = documentOf(outcome);
        ASSERT_TRUE(document.is_object()) << result.stdoutText << result.stderrText;
        EXPECT_EQ(document.at("exit_code"), 0);
        // Memory the simulator has not been given reads as erased flash does.
        EXPECT_EQ(boost::json::serialize(document.at("result")), "[4294967295]") << result.stderrText;
    }
}

// A hex file of 16-bit units from `start`: record addresses count units, and each unit is written most
// significant byte first, as the image model reads Intel hex of 16-bit units.
std::string unitHexFile(const std::string& path, std::uint32_t start, const std::vector<std::uint16_t>& units)
{
    std::ostringstream text;
    for (std::size_t first = 0; first < units.size(); first += 16)
    {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = first; i < std::min(units.size(), first + 16); ++i)
        {
            bytes.push_back(static_cast<std::uint8_t>(units[i] >> 8));
            bytes.push_back(static_cast<std::uint8_t>(units[i] & 0xFF));
        }
        HexData::encodeHexLine(static_cast<unsigned int>(start + first), bytes.data(), bytes.size(), 0, text);
        text << "\n";
    }
    text << ":00000001FF\n";
    std::ofstream(path) << text.str();
    return path;
}

std::vector<std::uint16_t> unitPattern(std::size_t count, unsigned int seed)
{
    std::vector<std::uint16_t> units(count);
    for (std::size_t i = 0; i < count; ++i)
        units[i] = static_cast<std::uint16_t>(i * 2654435761u + seed);
    return units;
}

std::string unitsJson(const std::vector<std::uint16_t>& units)
{
    boost::json::array array;
    for (const auto unit : units)
        array.push_back(unit);
    return boost::json::serialize(array);
}

// The emitted value of a script run against the server at `port` without --lausize.
std::string emitted(unsigned short port, const std::string& script)
{
    const TvxGdbRun run = runTvxGdb({"script", "--json", "--port", std::to_string(port), "-e", script});
    const boost::json::value document = documentOf(run);
    EXPECT_EQ(run.status, 0) << run.err;
    return document.is_object() && document.as_object().contains("result")
               ? boost::json::serialize(document.at("result"))
               : run.err;
}

// The server is started apart and announces nothing to tvx-gdb: the unit comes from the shipped c28xx.xml.
// Each step of 1500 units crosses pieces of 252 units, where a client that took bytes for units reads and
// writes elsewhere.
TEST(TvxGdbShippedTargets, TheC28xUnitComesFromTheShippedDescription)
{
    SimulatorServer server("Sim28_JTAG");
    ASSERT_TRUE(server.ready()) << server.errorText();
    const auto units = unitPattern(1500, 7);
    ASSERT_EQ(emitted(server.port(), "gdb.write_memory(0x100, " +
                                         boost::algorithm::replace_all_copy(
                                             boost::algorithm::replace_all_copy(unitsJson(units), "[", "{"), "]", "}") +
                                         ", 2) gdb.emit(true)"),
              "true");
    EXPECT_EQ(emitted(server.port(), "gdb.emit(gdb.read_memory(0x100, 1500, 2))"), unitsJson(units));
    // The simulator holds each unit where it belongs.
    for (const unsigned int unit : {0u, 251u, 252u, 253u, 1499u})
        EXPECT_EQ(emitted(server.port(),
                          (boost::format("gdb.emit(gdb.remote_command('get sim-peek:%1$x'))") % (0x100 + unit)).str()),
                  (boost::format("\"%1$04x\"") % units[unit]).str())
            << unit;

    // An image of 600 units loads whole: no gap, nothing past its end.
    const auto image = unitPattern(600, 11);
    const std::string hex = unitHexFile(stage().makeDirectory("c28-units") + "/units.hex", 0x1000, image);
    const TvxGdbRun load = runTvxGdb({"load", "--port", std::to_string(server.port()), hex});
    ASSERT_EQ(load.status, 0) << load.err;
    auto withTheUnitAfter = image;
    withTheUnitAfter.push_back(0xFFFF);
    EXPECT_EQ(emitted(server.port(), "gdb.emit(gdb.read_memory(0x1000, 601, 2))"), unitsJson(withTheUnitAfter));
}

// Every shipped chip: a RAM image loaded through tvx-gdb-server on the simulator with the chip's
// CPU1 JTAG configuration (the example file's for the C28x), the flash of its memory map admitted, and the
// image read back equal.
TEST(TvxGdbShippedTargets, ARamImageLoadsIntoEveryShippedChip)
{
    // The configurations the server knows, from the list that an unknown name gives.
    subprocess::SubprocessRunner::Result listing;
    ASSERT_TRUE(
        subprocess::SubprocessRunner::run("/usr/bin/env",
                                          {"HOME=" + stage().home(), stage().server(),
                                           "--ccs-base-path=" + stage().makeDirectory("ccs-base"), "none", "sim"},
                                          "", 120000, listing, nullptr, ""));
    std::vector<std::string> configurations;
    std::istringstream lines(listing.stderrText);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("  29H85x", 0) == 0 && line.find("-CPU1_JTAG") != std::string::npos)
            configurations.push_back(line.substr(2));
    ASSERT_GE(configurations.size(), 4u) << listing.stderrText;
    configurations.push_back(kC28Example);

    ImageDirectory images;
    std::vector<std::uint8_t> bytes;
    images.randomSegmentElf("c29", 0x20000100, false, bytes);
    boost::json::array c29Bytes;
    for (const auto byte : bytes)
        c29Bytes.push_back(byte);
    const auto c28Units = unitPattern(200, 3);
    const std::string c28Hex = unitHexFile(images.path("c28.hex").string(), 0x8100, c28Units);

    for (const auto& configuration : configurations)
    {
        SCOPED_TRACE(configuration);
        const bool c28 = configuration == kC28Example;
        SimulatorServer server(configuration);
        ASSERT_TRUE(server.ready()) << server.errorText();
        const TvxGdbRun load = runTvxGdb(
            {"load", "--port", std::to_string(server.port()), c28 ? c28Hex : images.path("c29.hex").string()});
        ASSERT_EQ(load.status, 0) << load.err;
        EXPECT_NE(load.err.find("Programming done.\n"), std::string::npos) << load.err;
        if (c28)
            EXPECT_EQ(emitted(server.port(), "gdb.emit(gdb.read_memory(0x8100, 200, 2))"), unitsJson(c28Units));
        else
            EXPECT_EQ(emitted(server.port(), "gdb.emit(gdb.read_memory(0x20000100, 100))"),
                      boost::json::serialize(c29Bytes));
    }
}

// gdb knows no architecture "tms320c29xx": it sets the shipped description aside with a warning, and still
// attaches, reads memory and takes the server's memory map.
TEST(TvxGdbShippedTargets, RealGdbReadsMemoryAndTheMemoryMapWithTheShippedC29Description)
{
    SimulatorServer server("29H85xTU9,TU8-CPU1_JTAG");
    ASSERT_TRUE(server.ready()) << server.errorText();
    subprocess::SubprocessRunner::Result gdb;
    ASSERT_TRUE(subprocess::SubprocessRunner::run("/usr/bin/gdb",
                                                  {"-nx", "-batch", "-ex", "set remotetimeout 20", "-ex",
                                                   "target remote 127.0.0.1:" + std::to_string(server.port()), "-ex",
                                                   "x/4xb 0x20000000", "-ex", "info mem", "-ex", "detach"},
                                                  "", 120000, gdb, nullptr, ""));
    EXPECT_EQ(gdb.exitCode, 0) << gdb.stdoutText << gdb.stderrText;
    EXPECT_NE(gdb.stderrText.find("Target description specified unknown architecture \"tms320c29xx\""),
              std::string::npos)
        << gdb.stderrText;
    EXPECT_NE(gdb.stdoutText.find("0x20000000:\t0xff\t0xff\t0xff\t0xff\n"), std::string::npos) << gdb.stdoutText;
    EXPECT_NE(gdb.stdoutText.find("Using memory regions provided by the target."), std::string::npos) << gdb.stdoutText;
    // Flash in blocks of the 16-byte program block, and RAM.
    EXPECT_NE(gdb.stdoutText.find(" flash blocksize 0x10 nocache \n"), std::string::npos) << gdb.stdoutText;
    EXPECT_NE(gdb.stdoutText.find("0x20000000 0x20040000 rw nocache \n"), std::string::npos) << gdb.stdoutText;
    EXPECT_NE(gdb.stdoutText.find("[Inferior 1 (Remote target) detached]"), std::string::npos) << gdb.stdoutText;
}

} // namespace
} // namespace tvx_gdb_shipped_targets_cases
