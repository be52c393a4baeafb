// get and set as processes: against the real engine with its settings file in a temporary home
// directory, and against the fake engine for refusals the real one gives only on a broken file system.
#include "CliProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;

// A home directory of its own for each test, so every run starts from the engine's defaults.
class RealEngineHome
{
public:
    RealEngineHome()
    {
        std::string pattern = (fs::temp_directory_path() / "tvx-cli-home-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        mPath = pattern;
    }
    ~RealEngineHome()
    {
        std::error_code ignored;
        fs::remove_all(mPath, ignored);
    }
    RealEngineHome(const RealEngineHome&) = delete;
    RealEngineHome& operator=(const RealEngineHome&) = delete;

    // tvx-cli of the build tree, beside the real engine library.
    CliResult run(const std::vector<std::string>& arguments) const
    {
        return runCli(std::string(TVX_BIN_DIR) + "/tvx-cli", arguments, {{"HOME", mPath}});
    }
    std::string settingsFile() const { return readWholeFile(mPath + "/.tvx_v2_settings.ini"); }

private:
    std::string mPath;
};

struct SettingCase
{
    std::vector<std::string> arguments;
    int status;
    std::string err; // empty: any text of the option parser
};

} // namespace

TEST(CliSettings, GetPrintsNameEqualsValue)
{
    const RealEngineHome home;
    const CliResult result = home.run({"get", "xds110-auto-update"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "xds110-auto-update = on\n");
    EXPECT_EQ(result.err, "");
}

TEST(CliSettings, RefusalsAndUsageErrors)
{
    const RealEngineHome home;
    const std::vector<SettingCase> cases = {
        {{"get", "no-such-setting"}, 1, "Error: Setting does not exist.\n"},
        {{"get"}, 2, "Error: Please specify setting name.\n"},
        {{"get", "uuid", "extra"}, 2, ""},
        {{"set", "uuid", "0000"}, 1, "Error: This setting cannot be modified.\n"},
        {{"set", "no-such-setting", "1"}, 1, "Error: Setting does not exist.\n"},
        {{"set", "pkcs11-providers"}, 2, "Error: Please specify setting name and value.\n"},
        {{"set"}, 2, "Error: Please specify setting name and value.\n"},
        {{"set", "a", "b", "c"}, 2, ""},
    };
    for (const auto& setting : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(setting.arguments));
        const CliResult result = home.run(setting.arguments);
        EXPECT_EQ(result.status, setting.status);
        if (setting.err.empty())
            EXPECT_FALSE(result.err.empty());
        else
            EXPECT_EQ(result.err, setting.err);
        EXPECT_EQ(result.out, "");
    }
    // The refused uuid stays what it was.
    EXPECT_THAT(home.settingsFile(), Not(HasSubstr("uuid=0000\n")));
}

TEST(CliSettings, SetValueReachesTheFileAndTheNextProcess)
{
    const RealEngineHome home;
    const CliResult set = home.run({"set", "pkcs11-providers", "/opt/token/lib module.so"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(set.err, "");
    EXPECT_THAT(home.settingsFile(), HasSubstr("pkcs11-providers=/opt/token/lib module.so\n"));
    EXPECT_EQ(home.run({"get", "pkcs11-providers"}).out, "pkcs11-providers = /opt/token/lib module.so\n");

    // An empty argument is a value too: it clears the setting.
    EXPECT_EQ(home.run({"set", "pkcs11-providers", ""}).status, 0);
    const CliResult cleared = home.run({"get", "pkcs11-providers"});
    EXPECT_EQ(cleared.status, 0);
    EXPECT_EQ(cleared.out, "pkcs11-providers = \n");
}

TEST(CliSettings, SetPassesNameAndValueUnchangedAndReportsTheEnginesRefusal)
{
    const CliResult empty = runCli(fakeStage().program(), {"set", " Name ", ""});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.calls, (std::vector<std::string>{"enable 16", "activate 0", "setSetting  Name  []", "disable"}));

    const std::string unwritten =
        "The setting is in effect for this session, but the settings file /home/u/.tvx_v2_settings.ini could not be "
        "written.";
    const CliResult refused = runCli(fakeStage().program(), {"set", "ccs-base-path", "/opt/ti"},
        {{"TVX_FAKE_SET", "-1"}, {"TVX_FAKE_LAST_ERROR", unwritten}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Error: " + unwritten + "\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.has("setSetting ccs-base-path [/opt/ti]"));
}
