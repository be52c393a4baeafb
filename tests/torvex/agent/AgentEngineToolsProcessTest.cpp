// The engine-backed tools of tvx-agent as a process beside the real engine of the build tree, each agent
// with a temporary home (the engine's settings file): the EmuPack path set in one agent and read in the
// next, a settings file that cannot be written, and the real port and target answers.
#include "AgentSession.h"

#include "image/JsonParse.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>


namespace agent_test {

namespace {

namespace bfs = boost::filesystem;

// The corpus and tools directories of one agent, made before it starts.
struct AgentDirectories
{
    AgentDirectories() { writeBelow(corpus, "index.json", R"({"schema_version":1,"sections":[]})"); }

    TemporaryDirectory corpus;
    TemporaryDirectory tools;
};

// The deliverable of the build tree, beside the real engine, with the given home.
class RealAgent : private AgentDirectories, public AgentCalls
{
public:
    explicit RealAgent(const TemporaryDirectory& home)
        : AgentCalls(std::string(TVX_BIN_DIR) + "/tvx-agent",
              {{"HOME", home.path().string()}, {"TORVEX_DOCS_CORPUS_DIR", corpus.path().string()},
                  {"TORVEX_GDB_TOOLS_DIR", tools.path().string()}})
    {
    }
};

std::string compact(const ToolAnswer& answer)
{
    return answer.structured.IsNull() ? "null" : toCompactJson(answer.structured);
}

std::string pathResult(const std::string& path, bool usable)
{
    return R"({"ccsBasePath":")" + path + R"(","jtagAvailable":)" + (usable ? "true" : "false") + "}";
}

std::string pathArgument(const std::string& path)
{
    return R"({"path":")" + path + R"("})";
}

} // namespace

TEST(AgentEngineToolsProcess, TheEmuPackPathPersistsAcrossAgents)
{
    TemporaryDirectory home;
    TemporaryDirectory usable;
    TemporaryDirectory bare;
    bfs::create_directories(usable.path() / "common" / "uscif");
    const std::string usablePath = usable.path().string();
    const std::string barePath = bare.path().string();
    const std::string notSet = "ccs-base-path is not set. JTAG programming is disabled; set it with set_ccs_base_path.";
    {
        RealAgent agent(home);
        const ToolAnswer unset = agent.tool("get_ccs_base_path");
        EXPECT_FALSE(unset.isError);
        EXPECT_EQ(unset.text, notSet);
        EXPECT_EQ(compact(unset), pathResult("", false));

        const ToolAnswer missing = agent.tool("set_ccs_base_path");
        EXPECT_TRUE(missing.isError);
        EXPECT_EQ(missing.text, "set_ccs_base_path requires a string 'path'.");

        const ToolAnswer set = agent.tool("set_ccs_base_path", pathArgument(usablePath));
        EXPECT_FALSE(set.isError) << set.text;
        EXPECT_EQ(set.text, "ccs-base-path set to " + usablePath + ". JTAG programming and probe detection are enabled.");
        EXPECT_EQ(compact(set), pathResult(usablePath, true));
    }
    {
        RealAgent agent(home);
        const ToolAnswer got = agent.tool("get_ccs_base_path");
        EXPECT_EQ(got.text, "ccs-base-path = " + usablePath);
        EXPECT_EQ(compact(got), pathResult(usablePath, true));

        // A tree without the probe utilities is stored all the same, with a warning.
        const ToolAnswer set = agent.tool("set_ccs_base_path", pathArgument(barePath));
        EXPECT_FALSE(set.isError) << set.text;
        EXPECT_EQ(set.text, "ccs-base-path set to " + barePath + ", but it does not look like a TI EmuPack (no "
                            "common/uscif directory). JTAG detection will not work until a valid EmuPack path is "
                            "provided.");
        EXPECT_EQ(compact(set), pathResult(barePath, false));
    }
    {
        RealAgent agent(home);
        const ToolAnswer got = agent.tool("get_ccs_base_path");
        EXPECT_FALSE(got.isError);
        EXPECT_EQ(got.text,
            "ccs-base-path = " + barePath + " (warning: no common/uscif directory found; JTAG may not work)");
        EXPECT_EQ(compact(got), pathResult(barePath, false));

        const ToolAnswer cleared = agent.tool("set_ccs_base_path", pathArgument(""));
        EXPECT_FALSE(cleared.isError);
        EXPECT_EQ(cleared.text, "Cleared ccs-base-path; JTAG programming is now disabled.");
        EXPECT_EQ(compact(cleared), pathResult("", false));
    }
    RealAgent agent(home);
    const ToolAnswer got = agent.tool("get_ccs_base_path");
    EXPECT_EQ(got.text, notSet);
    EXPECT_EQ(compact(got), pathResult("", false));
}

TEST(AgentEngineToolsProcess, AnUnwritableSettingsFileIsReported)
{
    TemporaryDirectory home;
    TemporaryDirectory usable;
    bfs::create_directories(usable.path() / "common" / "uscif");
    const bfs::path settings = home.path() / ".tvx_v2_settings.ini";
    {
        RealAgent agent(home); // makes the settings file
        EXPECT_FALSE(agent.tool("get_ccs_base_path").isError);
    }
    ASSERT_TRUE(bfs::exists(settings));
    bfs::permissions(settings, bfs::owner_read | bfs::group_read | bfs::others_read);
    const std::string before = hextest::readFile(settings);

    RealAgent agent(home);
    const ToolAnswer refused = agent.tool("set_ccs_base_path", pathArgument(usable.path().string()));
    EXPECT_TRUE(refused.isError);
    EXPECT_EQ(refused.text, "Failed to set ccs-base-path: The setting is in effect for this session, but the settings "
                            "file " + settings.string() + " could not be written.");
    EXPECT_TRUE(refused.structured.IsNull());
    EXPECT_EQ(hextest::readFile(settings), before);
}

TEST(AgentEngineToolsProcess, RealPortsAndTargets)
{
    TemporaryDirectory home;
    RealAgent agent(home);
    // Without an EmuPack the engine lists serial ports only and says why.
    const ToolAnswer ports = agent.tool("list_ports");
    ASSERT_FALSE(ports.isError) << ports.text;
    ASSERT_TRUE(ports.structured.IsObject());
    EXPECT_FALSE(ports.structured["jtagAvailable"].GetBool());
    EXPECT_STREQ(ports.structured["ccsBasePath"].GetString(), "");
    const rapidjson::Value& notes = ports.structured["notes"];
    ASSERT_EQ(notes.Size(), 1u);
    const std::string lastLine = std::string("\nNote: ") + notes[0].GetString();
    EXPECT_EQ(ports.text.substr(ports.text.size() - std::min(ports.text.size(), lastLine.size())), lastLine);
    const bool none = ports.structured["ports"].Empty();
    EXPECT_EQ(ports.text.rfind(none ? "No connection ports detected.\nNote: " : "Detected ports:\n  - [serial] ", 0),
        0u)
        << ports.text;

    const ToolAnswer targets = agent.tool("list_targets");
    ASSERT_FALSE(targets.isError) << targets.text;
    ASSERT_TRUE(targets.structured.IsObject());
    std::string text = "Available targets (--target=<name>_<option>; each option's interface in brackets):";
    std::size_t options = 0;
    for (const auto& target : targets.structured["targets"].GetArray())
    {
        text += std::string("\n  ") + target["name"].GetString() + ":";
        for (const auto& option : target["options"].GetArray())
        {
            ++options;
            EXPECT_STRNE(option["interface"].GetString(), "jtag") << option["targetId"].GetString();
            text += std::string(" ") + option["option"].GetString() + "[" + option["interface"].GetString() + "]";
        }
    }
    EXPECT_GT(options, 0u);
    EXPECT_EQ(targets.structured["count"].GetUint64(), options);
    EXPECT_EQ(targets.text, text);
}

} // namespace agent_test
