// The engine-backed installation tools in the test process, beside the scriptable fake engine: the texts
// made from the engine's port and target answers (unparsable and incomplete ones too), its refusals, the
// EmuPack test on temporary ccs_base trees.
#include "AgentTestFiles.h"
#include "McpTestServer.h"

#include "../cli/FakeEngineInProcess.h"
#include "image/JsonParse.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

namespace agent_test {

namespace {

// A server that is not started, prepared with the fake engine.
class EngineToolServer
{
public:
    EngineToolServer() { server.prepareTools(&fake.engine()); }

    ToolAnswer call(const std::string& tool, const std::string& arguments = "{}")
    {
        std::string reply;
        server.onRequest(toolCall("1", tool, arguments), reply);
        ToolAnswer answer = readToolAnswer(reply);
        EXPECT_TRUE(answer.wellFormed) << reply;
        return answer;
    }

    FakeEngineInProcess fake;
    agent::McpServer server;
};

std::string structuredText(const ToolAnswer& answer)
{
    return answer.structured.IsNull() ? "null" : toCompactJson(answer.structured);
}

// A ccs_base directory, with or without the probe utilities' directory.
struct EmuPackTree
{
    explicit EmuPackTree(bool withUscif)
    {
        if (withUscif)
            boost::filesystem::create_directories(directory.path() / "common" / "uscif");
    }
    std::string path() const { return directory.path().string(); }

    TemporaryDirectory directory;
};

} // namespace

TEST(EngineTools, ListPortsTexts)
{
    const struct
    {
        std::string answer;
        std::string text;
    } cases[] = {
        {R"({"ports":[],"jtagAvailable":false,"ccsBasePath":"","notes":["Set ccs-base-path.","Second note."]})",
            "No connection ports detected.\nNote: Set ccs-base-path.\nNote: Second note."},
        // A serial port with nothing more; one probe option is not listed, two are joined.
        {R"({"ports":[{"interface":"serial","port":"/dev/ttyS0"},)"
         R"({"interface":"jtag","port":"xds110","adapter":"xds110","portOptions":["{\"core\":1}"],"serialNumber":"L1"},)"
         R"j({"interface":"jtag","port":"xds110:L2","portOptions":["a","b"],"serialNumber":"L2","name":"XDS110 (02.03)"}],)j"
         R"("jtagAvailable":true,"ccsBasePath":"/ti/ccs_base","notes":[]})",
            "Detected ports:\n  - [serial] /dev/ttyS0\n  - [jtag] xds110  (serial L1)\n  - [jtag] xds110:L2  (serial L2)"
            "  XDS110 (02.03)\n      port options: a, b"},
        {R"({"ports":[{"interface":"serial","port":"/dev/ttyUSB0","name":"FT232R"}]})",
            "Detected ports:\n  - [serial] /dev/ttyUSB0  FT232R"},
    };
    EngineToolServer test;
    for (const auto& c : cases)
    {
        test.fake.set("TVX_FAKE_PORT_INFO", c.answer);
        const ToolAnswer answer = test.call("list_ports");
        EXPECT_FALSE(answer.isError) << c.answer;
        EXPECT_EQ(answer.text, c.text);
        // The engine's object is passed through whole.
        rapidjson::Document expected;
        ASSERT_TRUE(parseJson(expected, c.answer));
        EXPECT_EQ(structuredText(answer), toCompactJson(expected));
    }
}

TEST(EngineTools, ListingToolsReportUnusableAnswers)
{
    const struct
    {
        const char* variable;
        std::string answer;
    } cases[] = {
        {"TVX_FAKE_PORT_INFO", ""},
        {"TVX_FAKE_PORT_INFO", "{\"ports\":["},
        {"TVX_FAKE_PORT_INFO", "[]"},
        {"TVX_FAKE_PORT_INFO", R"({"notes":[]})"},
        {"TVX_FAKE_PORT_INFO", R"({"ports":{}})"},
        {"TVX_FAKE_PORT_INFO", R"({"ports":[{"port":"/dev/ttyS0"}]})"},
        {"TVX_FAKE_PORT_INFO", R"({"ports":[{"interface":"serial","port":7}]})"},
        {"TVX_FAKE_PORT_INFO", R"({"ports":[{"interface":"jtag","port":"x","portOptions":[1,2]}]})"},
        {"TVX_FAKE_PORT_INFO", R"({"ports":[],"notes":"one"})"},
        {"TVX_FAKE_PORT_INFO", R"({"ports":[],"jtagAvailable":"yes"})"},
        {"TVX_FAKE_TARGETS", "not json"},
        {"TVX_FAKE_TARGETS", R"({"count":0})"},
        {"TVX_FAKE_TARGETS", R"({"targets":[{"name":"2808"}]})"},
        {"TVX_FAKE_TARGETS", R"({"targets":[{"name":"2808","options":[{"option":"30MHz"}]}]})"},
        {"TVX_FAKE_TARGETS", R"({"targets":[{"options":[]}]})"},
    };
    for (const auto& c : cases)
    {
        EngineToolServer test;
        test.fake.set(c.variable, c.answer);
        const bool ports = std::string(c.variable) == "TVX_FAKE_PORT_INFO";
        const ToolAnswer answer = test.call(ports ? "list_ports" : "list_targets");
        EXPECT_TRUE(answer.isError) << c.answer;
        EXPECT_EQ(answer.text, ports ? "Failed to parse port detection result." : "Failed to parse target catalog.");
        EXPECT_TRUE(answer.structured.IsNull()) << c.answer;
    }
}

TEST(EngineTools, ListTargets)
{
    EngineToolServer test;
    const std::string catalogue =
        R"({"targets":[{"name":"2808","options":[{"option":"30MHz","interface":"serial","targetId":"2808_30MHz"},)"
        R"({"option":"CBL-247.5","interface":"can","targetId":"2808_CBL-247.5"}]},)"
        R"({"name":"F29H850TU","options":[{"option":"","interface":"serial","targetId":"F29H850TU"}]}],"count":3})";
    test.fake.set("TVX_FAKE_TARGETS", catalogue);
    const ToolAnswer answer = test.call("list_targets");
    EXPECT_FALSE(answer.isError);
    EXPECT_EQ(answer.text, "Available targets (--target=<name>_<option>; each option's interface in brackets):\n"
                           "  2808: 30MHz[serial] CBL-247.5[can]\n  F29H850TU: [serial]");
    EXPECT_EQ(structuredText(answer), catalogue);

    // A refused catalogue carries the engine's reason.
    test.fake.set("TVX_FAKE_TARGETS_RESULT", "-1");
    test.fake.set("TVX_FAKE_LAST_ERROR", "No configurations exist.");
    const ToolAnswer refused = test.call("list_targets");
    EXPECT_TRUE(refused.isError);
    EXPECT_EQ(refused.text, "No targets available: No configurations exist.");
    EXPECT_TRUE(refused.structured.IsNull());
}

TEST(EngineTools, GetCcsBasePathJudgesTheTree)
{
    const EmuPackTree usable(true);
    const EmuPackTree bare(false);
    // common/uscif as a file is no EmuPack either.
    const EmuPackTree fileOnly(false);
    boost::filesystem::create_directories(fileOnly.directory.path() / "common");
    hextest::writeFile(fileOnly.directory.path() / "common" / "uscif", "");
    const struct
    {
        std::string setting; // empty: the engine knows no setting
        std::string text;
        bool usable;
    } cases[] = {
        {"", "ccs-base-path is not set. JTAG programming is disabled; set it with set_ccs_base_path.", false},
        {"ccs-base-path=", "ccs-base-path is not set. JTAG programming is disabled; set it with set_ccs_base_path.",
            false},
        {"ccs-base-path=" + usable.path(), "ccs-base-path = " + usable.path(), true},
        {"ccs-base-path=" + usable.path() + "/", "ccs-base-path = " + usable.path() + "/", true},
        {"ccs-base-path=" + bare.path(),
            "ccs-base-path = " + bare.path() + " (warning: no common/uscif directory found; JTAG may not work)", false},
        {"ccs-base-path=" + fileOnly.path(),
            "ccs-base-path = " + fileOnly.path() + " (warning: no common/uscif directory found; JTAG may not work)",
            false},
        {"ccs-base-path=/no/such/directory",
            "ccs-base-path = /no/such/directory (warning: no common/uscif directory found; JTAG may not work)", false},
    };
    for (const auto& c : cases)
    {
        EngineToolServer test;
        if (!c.setting.empty())
            test.fake.set("TVX_FAKE_SETTING", c.setting);
        const ToolAnswer answer = test.call("get_ccs_base_path");
        EXPECT_FALSE(answer.isError) << c.setting;
        EXPECT_EQ(answer.text, c.text);
        const std::string path = c.setting.empty() ? "" : c.setting.substr(c.setting.find('=') + 1);
        EXPECT_EQ(structuredText(answer), R"({"ccsBasePath":")" + path + R"(","jtagAvailable":)" +
                                              (c.usable ? "true" : "false") + "}");
    }
}

TEST(EngineTools, SetCcsBasePathRefusals)
{
    EngineToolServer test;
    const ToolAnswer missing = test.call("set_ccs_base_path");
    EXPECT_TRUE(missing.isError);
    EXPECT_EQ(missing.text, "set_ccs_base_path requires a string 'path'.");
    EXPECT_TRUE(missing.structured.IsNull());
    const ToolAnswer typed = test.call("set_ccs_base_path", R"({"path":5})");
    EXPECT_TRUE(typed.isError);
    EXPECT_EQ(typed.text, "'path' must be of type string.");
    EXPECT_TRUE(test.fake.calls().empty()) << "nothing reaches the engine";

    // The path goes to the engine exactly as given; its refusal comes back after the tool's prefix.
    test.fake.set("TVX_FAKE_SET", "-1");
    test.fake.set("TVX_FAKE_LAST_ERROR", "The settings file could not be written.");
    const ToolAnswer refused = test.call("set_ccs_base_path", R"({"path":" /opt/ti/ccs_base/ "})");
    EXPECT_TRUE(refused.isError);
    EXPECT_EQ(refused.text, "Failed to set ccs-base-path: The settings file could not be written.");
    EXPECT_EQ(test.fake.calls(), (std::vector<std::string>{"setSetting ccs-base-path [ /opt/ti/ccs_base/ ]"}));
}

TEST(EngineTools, Descriptors)
{
    EngineToolServer test;
    std::string listed;
    test.server.onRequest(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", listed);
    rapidjson::Document response;
    ASSERT_TRUE(parseJson(response, listed));
    const rapidjson::Value& tools = response["result"]["tools"];
    const char* const names[] = {"version", "list_ports", "list_targets", "get_ccs_base_path", "set_ccs_base_path"};
    ASSERT_GE(tools.Size(), 5u);
    for (rapidjson::SizeType i = 0; i < 5; ++i)
    {
        EXPECT_STREQ(tools[i]["name"].GetString(), names[i]);
        EXPECT_EQ(toCompactJson(tools[i]["annotations"]),
            std::string(R"({"readOnlyHint":)") + (i == 4 ? "false" : "true") + "}")
            << names[i];
        EXPECT_TRUE(tools[i].HasMember("outputSchema")) << names[i];
    }
    EXPECT_EQ(toCompactJson(tools[1]["outputSchema"]),
        R"({"type":"object","properties":{"ports":{"type":"array","items":{"type":"object"}},)"
        R"("jtagAvailable":{"type":"boolean","description":"True when a TI EmuPack is configured so JTAG probes can )"
        R"(be detected."},"ccsBasePath":{"type":"string","description":"The configured EmuPack path (ccs-base-path), )"
        R"(empty if unset."},"notes":{"type":"array","items":{"type":"string","description":""}}}})");
    EXPECT_EQ(toCompactJson(tools[4]["inputSchema"]),
        R"({"type":"object","properties":{"path":{"type":"string","description":"Absolute path to a TI EmuPack )"
        R"('ccs_base' directory (from a standalone EmuPack, or inside a Code Composer Studio / UniFlash install). )"
        R"(An empty string clears the setting."}},"required":["path"],"additionalProperties":false})");
    // The tools without arguments take none.
    for (const char* tool : {"list_ports", "list_targets", "get_ccs_base_path"})
    {
        const ToolAnswer refused = test.call(tool, R"({"all":true})");
        EXPECT_TRUE(refused.isError) << tool;
        EXPECT_EQ(refused.text, "Unknown argument 'all'; the tool's input schema lists the ones it takes.");
    }
}

} // namespace agent_test
