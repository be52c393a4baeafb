// Standard output of a load run holds progress lines only, whatever the engine's plug-ins and the target
// files print: tvx-cli with the real engine, a loader that prints through every C and C++ route, a target
// file that prints through Lua's, and a communication log that the user sends to "std::cout".
#include "CliProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;

const char* const kPrintingTargetFile = R"lua(
print("target file print", 1)
io.write("target file io.write\n")
local M = {}
function M.hello(db)
    db:print("target file db:print")
end
return M
)lua";

// tvx-cli beside the real engine, whose targets/ holds the printing target file and whose plugins/ holds
// the printing loader under the name of the XBL loader that the board's package names, beside the
// shared-memory serial plug-in.
class PrintingStage
{
public:
    PrintingStage() : mStage(CliStage::Engine::Missing)
    {
        const fs::path bin = TVX_BIN_DIR;
        const fs::path stage = mStage.directory();
        fs::copy_file(bin / "libKxTorvexImpl.so", stage / "libKxTorvexImpl.so");
        fs::copy_file(bin / "libKxcjson.so", stage / "libKxcjson.so");
        fs::create_directories(stage / "targets");
        std::ofstream(stage / "targets" / "targets_print.lua") << kPrintingTargetFile;
        fs::create_directories(stage / "plugins");
        fs::copy_file(bin / "plugins" / "libKxCliPrintingLoader.so", stage / "plugins" / "libKxXblLoader.so");
        fs::copy_file(bin / "plugins" / "libKxIpcSerial.so", stage / "plugins" / "libKxIpcSerial.so");
        fs::create_directories(stage / "home");
    }

    std::string program() const { return mStage.program(); }
    std::string home() const { return mStage.directory() + "/home"; }

private:
    CliStage mStage;
};

} // namespace

TEST(CliOutput, LoadWithPrintProgressWritesOnlyProgressLinesToStandardOutput)
{
    PrintingStage stage;
    // The package with an engine-options side file that asks for the communication log on "std::cout".
    const fs::path package = fs::path(stage.home()) / "xbl-board.raz";
    fs::copy_file(fs::path(TVX_TEST_DATA_DIR) / "programming" / "xbl-board.raz", package);
    std::ofstream(fs::path(stage.home()) / "xbl-board.txt") << R"({"comlog":{"file":"std::cout"}})" << "\n";
    // The server end of a shared-memory channel opens without a peer; the loader never speaks on it.
    const std::string port = "ipc:server:tvx-cli-output-" + std::to_string(getpid());
    const CliResult result = runCli(stage.program(), {"load", "--port=" + port, "--print-progress", package.string()},
                                    {{"HOME", stage.home()}});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::regex_match(result.out, std::regex(R"((\$[^$@\n]*\$ @[0-9.e+-]+@\n)+)")))
        << "standard output holds more than progress lines:\n" << result.out;
    EXPECT_THAT(result.out, testing::EndsWith("$ @1@\n"));

    for (const char* printed : {"loader made on std::cout", "loader made on printf", "loader running on std::cout",
             "loader running on printf", "running\n", "loader half-way on printf", "loader on fwrite",
             "target file print\t1\n", "target file io.write\n", "target file db:print\n",
             ": loader communication log line"})
    {
        EXPECT_THAT(result.err, HasSubstr(printed));
        EXPECT_THAT(result.out, Not(HasSubstr(printed)));
    }
}
