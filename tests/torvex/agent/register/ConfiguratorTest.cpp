// The registration's operations in this process: what a missing skill tree or executable stops.
#include "RegisterTestSupport.h"

#include "torvex/agent/register/RegisterRun.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <sstream>

using namespace registertest;
namespace fs = boost::filesystem;

TEST(ConfiguratorTest, AMissingSkillTreeEndsTheRegistrationBeforeTheFileIsTouched)
{
    TemporaryDirectory home;
    ScopedEnvironment environment;
    environment.set("HOME", home.path().string());
    writeFile(home / ".claude.json", "{}");
    // The skills path is never created, which is the one thing wrong in this setup.
    RegisterSettings settings{kPlainExecutable, home / "no-share" / "skills", "2.5.1-1"};
    std::ostringstream out;
    std::ostringstream err;
    TorvexAgentConfigurator configurator(settings, out, err);
    std::string error;
    // The tree is checked before the host's file is opened for change: the "{}" stays as it was
    // and no backup appears beside it.
    EXPECT_FALSE(configurator.registerHost(error, "claude", ""));
    EXPECT_EQ("Missing packaged files: \"" + (home / "no-share" / "skills").string() + "\"", error);
    EXPECT_EQ("{}", readFile(home / ".claude.json"));
    EXPECT_FALSE(fs::exists(home / ".claude.json.torvex.bak"));
    EXPECT_EQ("", out.str());
    // A host that reads no skill does not need the tree.
    EXPECT_TRUE(configurator.registerHost(error, "cursor", "")) << error;
}

TEST(ConfiguratorTest, WithoutTheExecutablesPathNothingIsRegistered)
{
    TemporaryDirectory home;
    ScopedEnvironment environment;
    environment.set("HOME", home.path().string());
    // The host's directory exists, so a missing mcp.json at the end cannot be put down to a host
    // that was not found.
    fs::create_directory(home / ".cursor");
    agent::RegisterOptions options;
    std::ostringstream out;
    std::ostringstream err;
    // An empty executable path ends the command with status 1 before any host is handled, because
    // each entry would have to name that path.
    EXPECT_EQ(1, runRegisterCommand(options, RegisterSettings{"", home / "skills", "2.5.1-1"}, out, err));
    EXPECT_EQ("Unable to determine the path of the running tvx-agent.\n", err.str());
    EXPECT_FALSE(fs::exists(home / ".cursor" / "mcp.json"));
}
