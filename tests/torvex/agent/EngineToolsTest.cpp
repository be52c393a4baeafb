// The engine-backed installation tools in the test process, beside the scriptable fake engine: the texts
// made from the engine's port and target answers (unparsable and incomplete ones too), its refusals, the
// EmuPack test on temporary ccs_base trees, and the probe maintenance command lines.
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

    // Takes the arguments as JSON text and checks each reply for its form, so the tests need not.
    // It uses EXPECT because the ASSERT macros of GoogleTest return without a value and cannot
    // stand in a function that returns one.
    ToolAnswer call(const std::string& tool, const std::string& arguments = "{}")
    {
        std::string reply;
        server.onRequest(toolCall("1", tool, arguments), reply);
        ToolAnswer answer = readToolAnswer(reply);
        EXPECT_TRUE(answer.wellFormed) << reply;
        return answer;
    }

    // Must stay declared before server: members are constructed in this order and destroyed in
    // reverse, so the engine whose address the server was given exists for the server's whole
    // life.
    FakeEngineInProcess fake;
    agent::McpServer server;
};

// Gives a missing structured result a printable form, so that a comparison with expected JSON
// fails with readable text.
std::string structuredText(const ToolAnswer& answer)
{
    return answer.structured.IsNull() ? "null" : toCompactJson(answer.structured);
}

// A ccs_base directory, with or without the probe utilities' directory.
struct EmuPackTree
{
    // Without the utilities the directory exists but stays empty, which separates a wrong tree
    // from a path that does not exist.
    explicit EmuPackTree(bool withUscif)
    {
        if (withUscif)
            boost::filesystem::create_directories(directory.path() / "common" / "uscif");
    }
    std::string path() const { return directory.path().string(); }

    // The tree lasts as long as this member, so an EmuPackTree has to outlive the calls that use
    // its path.
    TemporaryDirectory directory;
};

// Expected as the first note whenever the engine knows no path, for known and unknown adapter and
// action pairs alike.
const std::string kRelativeNote =
    "ccs-base-path is not set, so the utility paths below are relative. Set it with set_ccs_base_path to obtain "
    "absolute command paths.";
// Expected as the last note of each known pair, even one without commands. Unknown pairs do not
// get it.
const std::string kRunNote =
    "Torvex does not run these commands; run them yourself (or have the agent run them) in a terminal.";
const std::string kUnknownPair =
    "Unknown adapter/action. adapter must be one of xds110, xds100, xds2xx; action must be set-serial-number or "
    "update-firmware.";

} // namespace

// Checks how each port becomes one line: interface in brackets, port, then serial number and name
// if present. Two port options add a line below, joined with a comma, while a single option is not
// shown.
TEST(EngineTools, ListPortsTexts)
{
    const struct
    {
        // The engine's raw answer. One row uses the raw string delimiter j because its JSON
        // contains a closing bracket followed by a quote, which would end a plain raw string
        // early.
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
    // One server serves all the rows, so list_ports has to ask the engine again at each call; an
    // answer kept from the first row would fail the second.
    EngineToolServer test;
    for (const auto& c : cases)
    {
        test.fake.set("TVX_FAKE_PORT_INFO", c.answer);
        const ToolAnswer answer = test.call("list_ports");
        EXPECT_FALSE(answer.isError) << c.answer;
        EXPECT_EQ(answer.text, c.text);
        // The engine's object is passed through whole.
        rapidjson::Document expected;
        // The expected JSON is parsed and written again, so both sides come from the same writer.
        // Member order still counts, since the writer keeps it.
        ASSERT_TRUE(parseJson(expected, c.answer));
        EXPECT_EQ(structuredText(answer), toCompactJson(expected));
    }
}

// One bad element spoils the whole answer: a port without an interface, a numeric port or a target
// without a name gives the parse error instead of a shorter list.
TEST(EngineTools, ListingToolsReportUnusableAnswers)
{
    // The rows go from no text and cut-off JSON through a wrong outer type to members that are
    // missing or have the wrong type. An option without its interface counts as unusable too.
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
        // The variable a row sets also decides which tool is called and which of the two messages
        // is expected.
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
    // Written without blanks between the tokens, so the structured result can be compared with
    // this very text, without the parsing that ListPortsTexts needs.
    const std::string catalogue =
        R"({"targets":[{"name":"2808","options":[{"option":"30MHz","interface":"serial","targetId":"2808_30MHz"},)"
        R"({"option":"CBL-247.5","interface":"can","targetId":"2808_CBL-247.5"}]},)"
        R"({"name":"F29H850TU","options":[{"option":"","interface":"serial","targetId":"F29H850TU"}]}],"count":3})";
    test.fake.set("TVX_FAKE_TARGETS", catalogue);
    const ToolAnswer answer = test.call("list_targets");
    EXPECT_FALSE(answer.isError);
    // Each target is one line with its options as option[interface], separated by blanks.
    // F29H850TU has an empty option, so only "[serial]" is left after the colon.
    EXPECT_EQ(answer.text, "Available targets (--target=<name>_<option>; each option's interface in brackets):\n"
                           "  2808: 30MHz[serial] CBL-247.5[can]\n  F29H850TU: [serial]");
    EXPECT_EQ(structuredText(answer), catalogue);

    // A refused catalogue carries the engine's reason.
    test.fake.set("TVX_FAKE_TARGETS_RESULT", "-1");
    // The good catalogue from above is still set, so this shows that a failing result code
    // decides, whatever the engine's catalogue holds.
    test.fake.set("TVX_FAKE_LAST_ERROR", "No configurations exist.");
    const ToolAnswer refused = test.call("list_targets");
    EXPECT_TRUE(refused.isError);
    EXPECT_EQ(refused.text, "No targets available: No configurations exist.");
    EXPECT_TRUE(refused.structured.IsNull());
}

// A path without the utilities is reported with a warning but is no error. The path counts as
// usable only if common/uscif below it is a directory.
TEST(EngineTools, GetCcsBasePathJudgesTheTree)
{
    // These trees live until the end of the test, because the table below holds only their paths
    // as text.
    const EmuPackTree usable(true);
    const EmuPackTree bare(false);
    // common/uscif as a file is no EmuPack either.
    const EmuPackTree fileOnly(false);
    boost::filesystem::create_directories(fileOnly.directory.path() / "common");
    // An empty file takes the name of the directory, so a check that only asks whether the path
    // exists would accept this tree.
    hextest::writeFile(fileOnly.directory.path() / "common" / "uscif", "");
    const struct
    {
        std::string setting; // empty: the engine knows no setting
        std::string text;
        // The expected jtagAvailable. It is false for each row whose text carries a warning or
        // says that the path is not set.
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
        // A row without a setting leaves the fake alone, which differs from "ccs-base-path=", a
        // setting that is known but empty. Both must read as not set.
        if (!c.setting.empty())
            test.fake.set("TVX_FAKE_SETTING", c.setting);
        const ToolAnswer answer = test.call("get_ccs_base_path");
        EXPECT_FALSE(answer.isError) << c.setting;
        EXPECT_EQ(answer.text, c.text);
        // Takes what follows the first equals sign: for "ccs-base-path=/x" the sign is at 13, so
        // substr(14) gives "/x". A trailing slash is kept, as the tool is expected to keep it.
        const std::string path = c.setting.empty() ? "" : c.setting.substr(c.setting.find('=') + 1);
        EXPECT_EQ(structuredText(answer), R"({"ccsBasePath":")" + path + R"(","jtagAvailable":)" +
                                              (c.usable ? "true" : "false") + "}");
    }
}

// Covers the two stages at which setting the path can fail: arguments refused before the engine is
// called, and a setting the engine itself turns down.
TEST(EngineTools, SetCcsBasePathRefusals)
{
    EngineToolServer test;
    const ToolAnswer missing = test.call("set_ccs_base_path");
    EXPECT_TRUE(missing.isError);
    EXPECT_EQ(missing.text, "set_ccs_base_path requires a string 'path'.");
    EXPECT_TRUE(missing.structured.IsNull());
    // A path of the wrong type gets another message than a missing one, though both are errors.
    const ToolAnswer typed = test.call("set_ccs_base_path", R"({"path":5})");
    EXPECT_TRUE(typed.isError);
    EXPECT_EQ(typed.text, "'path' must be of type string.");
    EXPECT_TRUE(test.fake.calls().empty()) << "nothing reaches the engine";

    // The path goes to the engine exactly as given; its refusal comes back after the tool's prefix.
    test.fake.set("TVX_FAKE_SET", "-1");
    // The reason is the engine's last error text, which the tool appends to its own prefix.
    test.fake.set("TVX_FAKE_LAST_ERROR", "The settings file could not be written.");
    const ToolAnswer refused = test.call("set_ccs_base_path", R"({"path":" /opt/ti/ccs_base/ "})");
    EXPECT_TRUE(refused.isError);
    EXPECT_EQ(refused.text, "Failed to set ccs-base-path: The settings file could not be written.");
    // The blanks inside the brackets show that the path was neither trimmed nor stripped of its
    // slash. The list holds this one call, so the two refused requests above left no trace.
    EXPECT_EQ(test.fake.calls(), (std::vector<std::string>{"setSetting ccs-base-path [ /opt/ti/ccs_base/ ]"}));
}

// Checks the commands and notes for the three adapters and two actions, with and without the
// optional value. Adapter and action are matched without regard to case, as "XDS100" with
// "Update-Firmware" shows.
TEST(EngineTools, AdapterMaintenanceSteps)
{
    // The configured base path plus common/uscif, which the tool is expected to put before each
    // utility and before a firmware image it names itself.
    const std::string dir = "/opt/ti/ccs_base/common/uscif";
    const struct
    {
        std::string arguments;
        // In the order they have to be run. A value that was not given appears as <serial> or
        // <version> for the user to fill in. The xds100 rows take no value from the arguments, and
        // its firmware row has no command at all, which is still a success.
        std::vector<std::string> commands;
        // Only the notes special to the pair; the loop below adds the closing kRunNote. A firmware
        // update without a path gets one more note, in front of the others.
        std::vector<std::string> notes;
    } cases[] = {
        {R"({"adapter":"xds110","action":"set-serial-number","serial_number":"TVX-01_a"})",
            {"\"" + dir + "/xds110/xdsdfu\" -m", "\"" + dir + "/xds110/xdsdfu\" -s TVX-01_a -r"},
            {"The serial number is up to 8 characters with no spaces (-s replaces the whole serial; -n sets a "
             "4-character suffix and preserves any board prefix).",
                "'-m' switches the probe into DFU mode (required to change the serial number); '-r' resets it "
                "afterwards so it re-enumerates."}},
        {R"({"adapter":"xds110","action":"set-serial-number"})",
            {"\"" + dir + "/xds110/xdsdfu\" -m", "\"" + dir + "/xds110/xdsdfu\" -s <serial> -r"},
            {"The serial number is up to 8 characters with no spaces (-s replaces the whole serial; -n sets a "
             "4-character suffix and preserves any board prefix).",
                "'-m' switches the probe into DFU mode (required to change the serial number); '-r' resets it "
                "afterwards so it re-enumerates."}},
        // Blanks, a single quote and non-ASCII bytes stand inside the double quotes unchanged.
        {R"({"adapter":"xds110","action":"update-firmware","firmware":"/home/me/My Firmware's/fw-\u00e9.bin"})",
            {"\"" + dir + "/xds110/xdsdfu\" -m",
                "\"" + dir + "/xds110/xdsdfu\" -f \"/home/me/My Firmware's/fw-\xc3\xa9.bin\" -r"},
            {"'-m' enters DFU mode (required to download firmware); '-r' resets on completion."}},
        {R"({"adapter":"xds110","action":"update-firmware"})",
            {"\"" + dir + "/xds110/xdsdfu\" -m",
                "\"" + dir + "/xds110/xdsdfu\" -f \"" + dir + "/xds110/firmware_<version>.bin\" -r"},
            {"No firmware path was given; use the firmware_*.bin image shipped in the xds110 directory of the "
             "EmuPack.",
                "'-m' enters DFU mode (required to download firmware); '-r' resets on completion."}},
        {R"({"adapter":"xds100","action":"set-serial-number","serial_number":"ignored"})",
            {"\"" + dir + "/xds100serial\""},
            {"XDS100 serial numbers live in the FTDI EEPROM; run xds100serial and follow its prompts. See Torvex "
             "manual section 4.4.1 (use search_docs/get_section)."}},
        {R"({"adapter":"XDS100","action":"Update-Firmware"})", {},
            {"XDS100 probes are FTDI-based and have no field-updatable firmware; no action is required."}},
        {R"({"adapter":"xds2xx","action":"set-serial-number","serial_number":"S1"})",
            {"\"" + dir + "/xds2xx/xds2xx_conf\" set xds2xxu 0 EnableUSBSerial=true"},
            {"EnableUSBSerial=true turns on serial-number-based multi-emulator support. Consult Torvex manual "
             "section 4.4.1 for setting the serial value itself. Unverified against hardware."}},
        {R"({"adapter":"xds2xx","action":"update-firmware","firmware":"/fw/xds220.bin"})",
            {"\"" + dir + "/xds2xx/xds2xx_conf\" update xds2xxu 0 \"/fw/xds220.bin\""},
            {"Use adapter 'xds2xxu' with address 0 for USB, or 'xds2xxe <ip-address>' for Ethernet. Unverified "
             "against hardware."}},
        {R"({"adapter":"xds2xx","action":"UPDATE-FIRMWARE"})",
            {"\"" + dir + "/xds2xx/xds2xx_conf\" update xds2xxu 0 \"" + dir + "/xds2xx/xds200_firmware_<version>.bin\""},
            {"No firmware path was given; use the appropriate firmware .bin (xds200/xds220) shipped in the xds2xx "
             "directory of the EmuPack.",
                "Use adapter 'xds2xxu' with address 0 for USB, or 'xds2xxe <ip-address>' for Ethernet. Unverified "
                "against hardware."}},
    };
    EngineToolServer test;
    // No tree is made for this path, so the commands must not depend on whether the directory
    // exists.
    test.fake.set("TVX_FAKE_SETTING", "ccs-base-path=/opt/ti/ccs_base");
    for (const auto& c : cases)
    {
        const ToolAnswer answer = test.call("adapter_maintenance", c.arguments);
        EXPECT_FALSE(answer.isError) << c.arguments;
        // A copy, because the rows are const and the common last note still has to be added.
        std::vector<std::string> notes = c.notes;
        notes.push_back(kRunNote);
        // The text and the JSON are built from the same two lists, so both forms of the answer are
        // held to one expectation. Without commands the text goes from "Commands:" directly to the
        // first note.
        std::string text = "Commands:";
        rapidjson::Document expected(rapidjson::kObjectType);
        // The strings and arrays use the allocator of the document they end up in, so their memory
        // lives as long as expected does.
        auto& allocator = expected.GetAllocator();
        rapidjson::Value commands(rapidjson::kArrayType);
        rapidjson::Value noteList(rapidjson::kArrayType);
        for (const std::string& command : c.commands)
        {
            text += "\n  " + command;
            // This constructor copies the characters into the document, so the value does not
            // depend on the string it came from.
            commands.PushBack(rapidjson::Value(command.c_str(), allocator), allocator);
        }
        for (const std::string& note : notes)
        {
            text += "\nNote: " + note;
            noteList.PushBack(rapidjson::Value(note.c_str(), allocator), allocator);
        }
        // AddMember moves the array and leaves commands null, so it has to be filled before this
        // point. Adding commands before notes gives the member order the text comparison expects.
        expected.AddMember("commands", commands, allocator);
        expected.AddMember("notes", noteList, allocator);
        EXPECT_EQ(answer.text, text) << c.arguments;
        EXPECT_EQ(structuredText(answer), toCompactJson(expected)) << c.arguments;
    }
}

// Without a setting the utilities are named relative to the current directory, and a note in front
// says so. Unknown pairs are errors that still carry a structured result.
TEST(EngineTools, AdapterMaintenanceWithoutEmuPackAndUnknownPairs)
{
    EngineToolServer test; // the engine knows no ccs-base-path
    const ToolAnswer relative = test.call("adapter_maintenance", R"({"adapter":"xds110","action":"set-serial-number"})");
    EXPECT_FALSE(relative.isError);
    // Only the beginning is compared, up to the first words of the serial number note; the full
    // notes are checked in AdapterMaintenanceSteps.
    EXPECT_EQ(relative.text.rfind("Commands:\n  \"./xds110/xdsdfu\" -m\n  \"./xds110/xdsdfu\" -s <serial> -r\nNote: " +
                                      kRelativeNote + "\nNote: The serial number",
                  0),
        0u)
        << relative.text;
    EXPECT_EQ(toCompactJson(relative.structured["notes"][0]), "\"" + kRelativeNote + "\"");

    const ToolAnswer ftdi = test.call("adapter_maintenance", R"({"adapter":"XDS100","action":"UPDATE-FIRMWARE"})");
    EXPECT_FALSE(ftdi.isError);
    // Shows the whole order of the notes: the relative-path note, the one for the pair, then the
    // closing one. It also shows that the first appears even when there is no command whose path
    // could be relative.
    EXPECT_EQ(ftdi.text, "Commands:\nNote: " + kRelativeNote +
                             "\nNote: XDS100 probes are FTDI-based and have no field-updatable firmware; no action is "
                             "required.\nNote: " + kRunNote);
    const ToolAnswer xds2xx = test.call("adapter_maintenance", R"({"adapter":"xds2xx","action":"update-firmware"})");
    // The right side is a std::string so that the characters are compared; two plain char pointers
    // would be compared as addresses. The image path inside the command is relative as well.
    EXPECT_EQ(xds2xx.structured["commands"][0].GetString(),
        std::string("\"./xds2xx/xds2xx_conf\" update xds2xxu 0 \"./xds2xx/xds200_firmware_<version>.bin\""));

    // Unknown pairs keep only the relative-path note; with the path set, no note at all.
    for (const std::string arguments : {R"({"adapter":"xds100","action":"reflash"})",
             R"({"adapter":"xds510","action":"update-firmware"})", R"({"adapter":"xds110","action":""})",
             R"({"adapter":"xds110"})", R"({})"})
    {
        // The rows hold a known adapter with an unknown action, an unknown adapter with a known
        // action, an empty action, a missing action and no arguments. All get the same text, so a
        // missing argument is treated as an unknown one.
        const ToolAnswer unknown = test.call("adapter_maintenance", arguments);
        EXPECT_TRUE(unknown.isError) << arguments;
        EXPECT_EQ(unknown.text, kUnknownPair);
        EXPECT_EQ(structuredText(unknown), R"({"commands":[],"notes":[")" + kRelativeNote + R"("]})") << arguments;
    }
    // The same server is used on, so the new setting must take effect at the next call and remove
    // the relative-path note.
    test.fake.set("TVX_FAKE_SETTING", "ccs-base-path=/opt/ti/ccs_base");
    const ToolAnswer unknown = test.call("adapter_maintenance", R"({"adapter":"xds100","action":"reflash"})");
    EXPECT_TRUE(unknown.isError);
    EXPECT_EQ(structuredText(unknown), R"({"commands":[],"notes":[]})");
}

// The two values follow different rules because of where they stand in the printed command. The
// serial number is printed without quotes, so only a short list of characters is allowed. The
// firmware path stands inside double quotes, so blanks and single quotes pass there, as
// AdapterMaintenanceSteps shows.
TEST(EngineTools, AdapterMaintenanceRefusesValuesThatEscapeTheCommandLine)
{
    const std::string badSerial = "'serial_number' may hold only letters, digits, '-' and '_'.";
    // The rows with this refusal hold a double quote, a dollar sign, a backquote, a backslash, an
    // exclamation mark, a newline and the control character 7f.
    const std::string badFirmware =
        "'firmware' holds a character that cannot be passed safely in the printed command; rename the file.";
    const struct
    {
        // JSON escapes are resolved before the check: a\"b arrives as a"b, and C:\\fw.bin with a
        // single backslash. The serial number with accented letters is refused too, so "letters"
        // does not take in non-ASCII ones.
        std::string arguments;
        std::string refusal;
    } cases[] = {
        {R"({"adapter":"xds110","action":"set-serial-number","serial_number":"x; rm -rf ~"})", badSerial},
        {R"({"adapter":"xds110","action":"set-serial-number","serial_number":"a\"b"})", badSerial},
        {R"j({"adapter":"xds110","action":"set-serial-number","serial_number":"$(id)"})j", badSerial},
        {R"({"adapter":"xds110","action":"set-serial-number","serial_number":"`id`"})", badSerial},
        {R"({"adapter":"xds110","action":"set-serial-number","serial_number":"AB CD"})", badSerial},
        {R"({"adapter":"xds110","action":"set-serial-number","serial_number":"\u00e9t\u00e9"})", badSerial},
        {R"({"adapter":"xds110","action":"update-firmware","firmware":"/fw/a\".bin"})", badFirmware},
        {R"({"adapter":"xds110","action":"update-firmware","firmware":"/fw/$HOME.bin"})", badFirmware},
        {R"({"adapter":"xds110","action":"update-firmware","firmware":"/fw/`id`.bin"})", badFirmware},
        {R"({"adapter":"xds2xx","action":"update-firmware","firmware":"C:\\fw.bin"})", badFirmware},
        {R"({"adapter":"xds2xx","action":"update-firmware","firmware":"/fw/!1.bin"})", badFirmware},
        {R"({"adapter":"xds2xx","action":"update-firmware","firmware":"/fw/a\nb.bin"})", badFirmware},
        {R"({"adapter":"xds2xx","action":"update-firmware","firmware":"/fw/a\u007fb.bin"})", badFirmware},
    };
    // No path is set here, yet the relative-path note is not expected: a refused value ends the
    // call before any notes are made.
    EngineToolServer test;
    for (const auto& c : cases)
    {
        const ToolAnswer answer = test.call("adapter_maintenance", c.arguments);
        EXPECT_TRUE(answer.isError) << c.arguments;
        EXPECT_EQ(answer.text, c.refusal) << c.arguments;
        // A refused argument has its own structured form with ok, error and refused, not the empty
        // commands and notes of an unknown pair. The message can be pasted in unescaped because
        // neither text holds a double quote or a backslash.
        EXPECT_EQ(structuredText(answer), R"({"ok":false,"error":")" + c.refusal + R"(","refused":"arguments"})");
    }
}

TEST(EngineTools, AServerWithoutAnEngineSaysSo)
{
    agent::McpServer server;
    // With a null engine the tools are still registered, so the call is answered with a tool error
    // and not as an unknown tool.
    server.prepareTools(nullptr);
    std::string reply;
    server.onRequest(toolCall("1", "verify_raz", R"({"raz_file":"/no/such.raz"})"), reply);
    const ToolAnswer answer = readToolAnswer(reply);
    EXPECT_TRUE(answer.isError);
    // The file named in the call does not exist either, but the answer is about the engine, so
    // that is checked first.
    EXPECT_EQ(answer.text, "The programming engine is not loaded.");
}

// Pins what a client sees of the first seven tools: order, annotations and the parts of the
// schemas it builds its calls from.
TEST(EngineTools, Descriptors)
{
    EngineToolServer test;
    std::string listed;
    test.server.onRequest(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", listed);
    rapidjson::Document response;
    ASSERT_TRUE(parseJson(response, listed));
    const rapidjson::Value& tools = response["result"]["tools"];
    // The order matters, because the checks below pick tools by index: 1 is list_ports, 4
    // set_ccs_base_path, 5 adapter_maintenance and 6 verify_raz.
    const char* const names[] = {"version", "list_ports", "list_targets", "get_ccs_base_path", "set_ccs_base_path",
        "adapter_maintenance", "verify_raz"};
    ASSERT_GE(tools.Size(), 7u);
    for (rapidjson::SizeType i = 0; i < 7; ++i)
    {
        EXPECT_STREQ(tools[i]["name"].GetString(), names[i]);
        // Index 4, set_ccs_base_path, is the only one of the seven that changes a setting.
        // adapter_maintenance counts as read-only because it prints its commands and does not run
        // them.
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
    // The serial number and the firmware path are not required, in keeping with the placeholders
    // that adapter_maintenance prints when they are missing.
    EXPECT_EQ(toCompactJson(tools[5]["inputSchema"]["required"]), R"(["adapter","action"])");
    EXPECT_EQ(toCompactJson(tools[6]["inputSchema"]["required"]), R"(["raz_file"])");
    EXPECT_EQ(toCompactJson(tools[6]["outputSchema"]["properties"]["key_source"]["enum"]), R"(["provided","none"])");
    // The tools without arguments take none.
    for (const char* tool : {"list_ports", "list_targets", "get_ccs_base_path"})
    {
        // The fake has no answers set for these calls, and the expected text speaks of the
        // argument alone, so the argument check comes before the tool's own work.
        const ToolAnswer refused = test.call(tool, R"({"all":true})");
        EXPECT_TRUE(refused.isError) << tool;
        EXPECT_EQ(refused.text, "Unknown argument 'all'; the tool's input schema lists the ones it takes.");
    }
}

} // namespace agent_test
