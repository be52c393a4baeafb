// tvx.config beside the library: each case loads a copy of the library of its own from <stage>/lib, beside
// <stage>/bin (the stand-in as tvx-cli), <stage>/empty and <stage>/link (a link to bin).
#include "LibtvxTestSupport.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <optional>
#include <string>

namespace
{

namespace fs = std::filesystem;
using namespace libtvx_test;

class ConfigStage
{
public:
    ConfigStage() : mDirectory(makeScratchDirectory("libtvx-config-"))
    {
        fs::create_directory(lib());
        fs::create_directory(mDirectory + "/bin");
        fs::create_directory(mDirectory + "/empty");
        fs::create_directory_symlink("bin", mDirectory + "/link");
        copyStandIn(mDirectory + "/bin/tvx-cli");
        // fs::canonical needs an existing path, so this follows the creation of the directories.
        // Expected paths use this form because the scratch directory may itself be reached through
        // a link.
        mCanonical = fs::canonical(mDirectory).string();
    }
    ~ConfigStage()
    {
        // Members are destroyed only after this body, so the library is released explicitly before
        // its directory is deleted.
        mTvx.reset();
        std::error_code ignored;
        // The overload with an error code reports a failed removal there instead of throwing out
        // of the destructor.
        fs::remove_all(mDirectory, ignored);
    }

    std::string lib() const { return mDirectory + "/lib"; }
    const std::string& canonical() const { return mCanonical; }
    LoadedLibtvx& tvx()
    {
        // Loaded once and then kept, so state inside the library carries over between the calls of
        // one test.
        if (!mTvx)
            mTvx.emplace(lib());
        return *mTvx;
    }
    // What the library ran: the stand-in's first argument.
    std::string programRun()
    {
        const std::string record = mDirectory + "/record";
        const ScopedEnvironment environment({{"TVX_STAND_IN_SCRIPT", script({"record " + record})}});
        EXPECT_EQ(tvx().program("/tmp/board.raz", "", nullptr, "COM9", 1), 0) << errorDescription(tvx(), 1);
        const auto arguments = readLines(record + ".args");
        // With nothing recorded the result is empty, so the caller's comparison fails instead of
        // front() being called on an empty vector.
        return arguments.empty() ? std::string() : arguments.front();
    }
    std::string script(const std::vector<std::string>& commands)
    {
        // One fixed path: a second call replaces the earlier script.
        const std::string path = mDirectory + "/script";
        std::string text;
        for (const auto& command : commands)
            text += command + "\n";
        writeFile(path, text);
        return path;
    }

private:
    std::string mDirectory;
    std::string mCanonical;
    std::optional<LoadedLibtvx> mTvx;
};

struct ConfigCase
{
    const char* name;
    std::optional<std::string> file; // none: no tvx.config
    // The error text ("<lib>" for the library's directory, "<canonical>" for the stage made canonical), or
    // empty when tvx-cli is found: then "<canonical>/bin/tvx-cli" is what runs.
    std::string error;
};

std::string expand(std::string text, const ConfigStage& stage)
{
    // Replaces each marker until none is left, which ends because the stage's paths don't contain
    // the markers. With the stage at /tmp/s, "'<lib>/../nowhere' not found." becomes
    // "'/tmp/s/lib/../nowhere' not found."
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"<lib>", stage.lib()}, {"<canonical>", stage.canonical()}})
        for (std::size_t at; (at = text.find(name)) != std::string::npos;)
            text.replace(at, name.size(), value);
    return text;
}

class ConfigTable : public ::testing::TestWithParam<ConfigCase>
{
};

TEST_P(ConfigTable, InitialisesOrTellsWhy)
{
    const ConfigCase& row = GetParam();
    ConfigStage stage;
    // No value leaves the file out altogether, while an empty string creates a file of zero bytes;
    // both cases are in the table.
    if (row.file)
        writeFile(stage.lib() + "/tvx.config", expand(*row.file, stage));
    const int code = stage.tvx().initialize();
    if (!row.error.empty())
    {
        EXPECT_EQ(code, 1);
        EXPECT_EQ(errorDescription(stage.tvx(), 1), expand(row.error, stage));
        EXPECT_EQ(statusOf(stage.tvx()).code, 1);
        return;
    }
    ASSERT_EQ(code, 0) << errorDescription(stage.tvx(), 1);
    EXPECT_EQ(stage.programRun(), stage.canonical() + "/bin/tvx-cli");
}

// The quote must be the last character before the line feed, so a carriage return after it counts
// as unquoted, while a missing line feed is accepted. "$" stands for the library's directory only
// at the start of the path. The row names become test names, so they must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    TvxConfig, ConfigTable,
    ::testing::Values(
        ConfigCase{"Missing", std::nullopt, "Unable to read config file."},
        ConfigCase{"Empty", std::string(), "Unable to read config file."},
        ConfigCase{"Unquoted", std::string("$/../bin\n"), "Expecting quoted string."},
        ConfigCase{"CarriageReturnLineFeed", std::string("\"$/../bin\"\r\n"), "Expecting quoted string."},
        ConfigCase{"OpenQuote", std::string("\"$/../bin\n"), "Expecting quoted string."},
        ConfigCase{"EmptyLineFirst", std::string("\n\"$/../bin\"\n"), "Expecting quoted string."},
        ConfigCase{"TwoQuotes", std::string("\"\"\n"), "Unable to read config file."},
        ConfigCase{"OneQuote", std::string("\"\n"), "Unable to read config file."},
        ConfigCase{"RegistryKey", std::string("\"@HKEY_LOCAL_MACHINE\\SOFTWARE\\Torvex\"\n"),
                   "Registry key not yet supported."},
        ConfigCase{"RelativeToTheLibrary", std::string("\"$/../bin\"\n"), ""},
        ConfigCase{"Backslashes", std::string("\"$\\..\\bin\\\"\n"), ""},
        ConfigCase{"LinkResolved", std::string("\"$/../link\""), ""},
        ConfigCase{"OnlyTheFirstLineCounts", std::string("\"$/../bin\"\n\"$/../empty\"\n"), ""},
        ConfigCase{"AbsolutePath", std::string("\"<canonical>/bin\"\n"), ""},
        ConfigCase{"MissingDirectory", std::string("\"$/../nowhere\"\n"), "'<lib>/../nowhere' not found."},
        ConfigCase{"FileNotDirectory", std::string("\"$/tvx.config\"\n"), "'<lib>/tvx.config' not found."},
        ConfigCase{"DollarLaterIsText", std::string("\"nowhere$/bin\"\n"), "'nowhere$/bin' not found."},
        ConfigCase{"NoCli", std::string("\"$/../empty\"\n"),
                   "tvx-cli executable not found at '<canonical>/empty/tvx-cli'."}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

TEST(TvxConfig, GoodInitialisationAfterAFailedOneKeepsTheErrorCodeUntilTheNextRun)
{
    ConfigStage stage;
    LoadedLibtvx& tvx = stage.tvx();
    // The stage creates no tvx.config, so the first initialisation fails.
    ASSERT_EQ(tvx.initialize(), 1);
    writeFile(stage.lib() + "/tvx.config", "\"$/../bin\"\n");
    EXPECT_EQ(tvx.initialize(), 0);
    // The successful call returned 0, yet the status still carries the earlier error; only the run
    // below resets it.
    EXPECT_EQ(statusOf(tvx).code, 1);
    EXPECT_EQ(errorDescription(tvx, 1), "Unable to read config file.");

    const ScopedEnvironment environment({{"TVX_STAND_IN_SCRIPT", stage.script({"out $Done$ @1@"})}});
    EXPECT_EQ(tvx.program("/tmp/board.raz", "", nullptr, "COM9", 1), 0);
    const Status status = statusOf(tvx);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.state, 2);
}

TEST(TvxConfig, FailedInitialisationKeepsTheLastGoodOne)
{
    ConfigStage stage;
    LoadedLibtvx& tvx = stage.tvx();
    writeFile(stage.lib() + "/tvx.config", "\"$/../bin\"\n");
    ASSERT_EQ(tvx.initialize(), 0);
    // The new file names an existing directory without tvx-cli, so initialisation fails after an
    // earlier success, and the path found first must still be the one launched.
    writeFile(stage.lib() + "/tvx.config", "\"$/../empty\"\n");
    ASSERT_EQ(tvx.initialize(), 1);
    EXPECT_EQ(stage.programRun(), stage.canonical() + "/bin/tvx-cli");
}

TEST(TvxConfig, ProgramWithoutInitialisationCannotLaunch)
{
    ConfigStage stage;
    LoadedLibtvx& tvx = stage.tvx();
    EXPECT_EQ(tvx.program("/tmp/board.raz", "", nullptr, "COM9", 1), 1);
    const Status status = statusOf(tvx);
    // The run counts as failed in the status too, although no process was ever started.
    EXPECT_EQ(status.state, 3);
    EXPECT_EQ(status.text, "Failed");
    EXPECT_EQ(errorDescription(tvx, 1), "Unable to launch process.");
}

} // namespace
