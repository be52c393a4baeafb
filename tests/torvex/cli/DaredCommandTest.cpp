// dared against the scriptable fake engine loaded into this process: the option values read, the
// configuration data handed back to the engine for the data it handed out and the options given, the
// refusals with their statuses, and the temporary image file gone on every way out, an exception included.
#include "FakeEngineInProcess.h"
#include "PrivateTmpdir.h"
#include "RazTestOptions.h"
#include "image/JsonParse.h"
#include "torvex/cli/AuthoringCommands.h"
#include "torvex/cli/DaredConfiguration.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace dared_command_test {

using namespace cli;

// Serves both as a valid key (0xBEEF is 48879) and as the text that no refusal message may
// contain.
const std::string kKeyDigits = "BEEF";
const std::string kProfile = std::string(TVX_SOURCE_DIR) + "/tests/data/dared_cp/valid.lua";

TEST(DaredOptionValues, SectorMaskAndKeyPieces)
{
    struct MaskRow
    {
        std::string text;
        bool accepted;
        uint64_t mask;
    };
    // The mask is hexadecimal with or without 0x, in either case, and must fit 64 bits: sixteen F
    // digits are the largest value, while a 1 with sixteen zeros needs a 65th bit. Blanks, signs
    // and a bare prefix are refused, although strtoull would let some of them through.
    const MaskRow masks[] = {
        {"5", true, 5},
        {"0x5", true, 5},
        {"0XfF", true, 0xFF},
        {"FFFFFFFFFFFFFFFF", true, ~uint64_t{0}},
        {"0x8000000000000001", true, 0x8000000000000001},
        {"10000000000000000", false, 0},
        {"", false, 0},
        {"0x", false, 0},
        {"5g", false, 0},
        {" 5", false, 0},
        {"-1", false, 0},
        {"+5", false, 0},
    };
    for (const MaskRow& row : masks)
    {
        SCOPED_TRACE("mask '" + row.text + "'");
        // A value that no row expects, so a parser that wrote to its output before refusing would
        // be noticed.
        constexpr uint64_t kUntouched = 0xA5A5A5A5A5A5A5A5;
        uint64_t mask = kUntouched;
        EXPECT_EQ(parseSectorMaskOption(row.text, mask), row.accepted);
        EXPECT_EQ(mask, row.accepted ? row.mask : kUntouched);
    }

    struct KeysRow
    {
        std::string text;
        bool accepted;
        std::vector<int32_t> keys;
    };
    // Empty pieces are skipped, so "0x1,,ffff," yields two keys and ",," yields an accepted empty
    // list. A key has at most 16 bits: ffff passes and 10000 does not. A blank after a comma is
    // refused.
    const KeysRow keys[] = {
        {"1,2,3", true, {1, 2, 3}},
        {"0x1,,ffff,", true, {1, 0xFFFF}},
        {",BEEF", true, {0xBEEF}},
        {"", true, {}},
        {",,", true, {}},
        {"10000", false, {}},
        {"0x", false, {}},
        {"1,x2", false, {}},
        {"1, 2", false, {}},
        {"-1", false, {}},
    };
    for (const KeysRow& row : keys)
    {
        SCOPED_TRACE("keys '" + row.text + "'");
        std::vector<int32_t> parsed;
        EXPECT_EQ(parseKeysOption(row.text, parsed), row.accepted);
        // What a refused text leaves in the vector is not part of the contract, unlike the mask
        // above.
        if (row.accepted)
        {
            EXPECT_EQ(parsed, row.keys);
        }
    }
}

// The engine of one dared run on a C2000 configuration: everything succeeds, the data is `data`.
class DaredOnFakeEngine : public testing::Test
{
protected:
    // Tests change single answers on top of these, as the last one does with TVX_FAKE_SETCOM.
    void SetUp() override
    {
        fake.set("TVX_FAKE_OPEN", "0");
        fake.set("TVX_FAKE_SETCOM", "0");
        fake.set("TVX_FAKE_SELECTION", "0");
        fake.set("TVX_FAKE_SAVE", "0");
    }

    // Runs dared on the target with the data; the data handed back (empty when none was).
    std::string run(const std::string& data, std::vector<std::string> arguments, int32_t interfaceType = 0)
    {
        // The log is cleared first, so the search below and a test that reads fake.calls() after
        // run() see this run's calls only.
        fake.clearLog();
        fake.set("TVX_FAKE_FORM_DATA", data);
        fake.set("TVX_FAKE_INTERFACE", std::to_string(interfaceType));
        // The target and both file names go in front, so a row lists only the options it is about.
        arguments.insert(arguments.begin(), {"--target=T_serial", "app.hex", "app.raz"});
        // A fresh state, so neither message nor exit status can be left over from the row before.
        state = RazCommandState{};
        result = runDared(state, fake.engine(), commandLineOptions("dared", arguments));
        const std::string prefix = "setSelection configuration ";
        for (const std::string& call : fake.calls())
            if (call.rfind(prefix, 0) == 0)
                return call.substr(prefix.size());
        return {};
    }

    FakeEngineInProcess fake;
    PrivateTmpdir tmpdir;
    RazCommandState state;
    bool result = false;
};

// Builds the value of "debugopts", which is JSON text inside a JSON string. The raw literals keep
// the backslashes before the inner quotes, so the result can be placed between quotes in an
// expected document as it is.
std::string debugOptions(bool seccfg, bool cert, bool irreversible)
{
    auto text = [](bool value) { return value ? "true" : "false"; };
    return std::string(R"({\"print-seccfg-info\":)") + text(seccfg) + R"(,\"print-cert-info\":)" + text(cert) +
           R"(,\"allow-irreversible\":)" + text(irreversible) + "}";
}

TEST_F(DaredOnFakeEngine, MembersAreWrittenAsTheOptionsSay)
{
    // The members that dared adds to the configuration when no switch is given; rows that set a
    // switch spell theirs out.
    const std::string plainSwitches =
        R"("append_crc":false,"allow_otp":false,"debugopts":")" + debugOptions(false, false, false) + R"(","allow_seccfg":false)";
    // Seventy sectors against a 64-bit mask with all bits set: the first 64 become true and the
    // last six, which no bit can reach, must be false.
    std::string wideOut = "[[";
    std::string wideIn = "[[";
    for (int i = 0; i < 70; ++i)
    {
        wideIn += std::string(i ? "," : "") + "false";
        wideOut += std::string(i ? "," : "") + (i < 64 ? "true" : "false");
    }
    wideIn += "]]";
    wideOut += "]]";
    struct Row
    {
        const char* what;
        std::string data;
        std::vector<std::string> arguments;
        int32_t interfaceType;
        std::string expected;
    };
    // Bit 0 of the mask is the first sector: 5 is binary 101, so four sectors become true, false,
    // true, false. Only the first row of sector_mask is kept, and smart_sector goes to false with
    // it. The keys arrive as decimal numbers, and after the empty piece is dropped their count,
    // three, equals that of the configuration. Options for a member or an interface that the
    // configuration lacks are not even parsed, which is why zz, q and fast succeed in some rows.
    const Row rows[] = {
        {"mask 5 on four sectors, the second bank dropped; keys in order without the empty piece",
            R"({"com_if":"serial","sector_mask":[[false,false,false,false],[true,true,true,true]],"smart_sector":true,"keys":[65535,65535,65535]})",
            {"--sector-mask=5", "--keys=1,,0x" + kKeyDigits + ",ffff", "--append-crc"}, 0,
            R"({"com_if":"serial","sector_mask":[[true,false,true,false]],"smart_sector":false,"keys":[1,48879,65535],"append_crc":true,"allow_otp":false,"debugopts":")" +
                debugOptions(false, false, false) + R"(","allow_seccfg":false})"},
        {"the other switches",
            R"({"com_if":"jtag"})",
            {"--allow-otp", "--allow-seccfg", "--print-seccfg-info", "--print-cert-info", "--allow-irreversible"}, 1,
            R"({"com_if":"jtag","append_crc":false,"allow_otp":true,"debugopts":")" + debugOptions(true, true, true) +
                R"(","allow_seccfg":true})"},
        {"mask and keys on a configuration without the members, even malformed", R"({"com_if":"serial"})",
            {"--sector-mask=zz", "--keys=q"}, 0, R"({"com_if":"serial",)" + plainSwitches + "}"},
        {"a row longer than 64 sectors", R"({"sector_mask":)" + wideIn + "}", {"--sector-mask=FFFFFFFFFFFFFFFF"}, 0,
            R"({"sector_mask":)" + wideOut + R"(,"smart_sector":false,)" + plainSwitches + "}"},
        {"CAN defaults", R"({"com_if":"can"})", {}, 2,
            R"({"com_if":"can",)" + plainSwitches +
                R"(,"baudrate":"500000","target_address":"0x770","source_address":"0x778"})"},
        {"CAN FD with sample points", R"({"com_if":"can"})", {"--bitrate=500000/2000000@80", "--ta=0x123"}, 2,
            R"({"com_if":"can",)" + plainSwitches +
                R"(,"baudrate":"500000/2000000@80","target_address":"0x123","source_address":"0x778"})"},
        {"CAN options on another interface", R"({"com_if":"serial"})", {"--bitrate=fast", "--ta=x", "--sa=y"}, 0,
            R"({"com_if":"serial",)" + plainSwitches + "}"},
        {"a debug password as typed", R"({"com_if":"jtag","debug_password":""})",
            {"--debug-password=0123456789abcdef0123456789ABCDEF"}, 1,
            R"({"com_if":"jtag","debug_password":"0123456789abcdef0123456789ABCDEF",)" + plainSwitches + "}"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        const std::string handed = run(row.data, row.arguments, row.interfaceType);
        EXPECT_TRUE(result) << state.message;
        // Compared as parsed documents: rapidjson ignores the order of an object's members but not
        // that of array elements, so sector and key order still count.
        rapidjson::Document got;
        rapidjson::Document expected;
        ASSERT_TRUE(parseJsonObject(got, handed)) << handed;
        ASSERT_TRUE(parseJsonObject(expected, row.expected)) << row.expected;
        EXPECT_TRUE(got == expected) << handed << "\nexpected " << row.expected;
        // Checked after each row, so a leftover file is reported under the row that made it.
        EXPECT_TRUE(tmpdir.empty());
    }
}

TEST_F(DaredOnFakeEngine, RefusalsWithTheirStatuses)
{
    // Has both keys and a sector mask, so the option under test is really read; without the
    // members a malformed value would be ignored.
    const std::string fourKeys = R"({"com_if":"serial","keys":[1,2,3,4],"sector_mask":[[false,false]]})";
    struct Row
    {
        std::string data;
        std::vector<std::string> arguments;
        int32_t interfaceType;
        int status;
        std::string message;
    };
    const std::string badMask = "Invalid --sector-mask (a hexadecimal number).";
    const std::string badKeys = "Invalid --keys (comma-separated 16-bit hexadecimal numbers).";
    const std::string noRow = "The target configuration's sector_mask has no first row.";
    const std::string jtagOnly = "--debug-password applies to F29x JTAG targets only.";
    const std::string password = "--debug-password=0123456789abcdef0123456789ABCDEF";
    // Status 2 stands for an option value that is malformed or does not suit the configuration,
    // status 1 for configuration data that cannot be used. "keys" that is no array counts as a
    // wrong key size and so gives 2. The debug password needs both "com_if":"jtag" and a
    // debug_password member; the four rows for it each lack one of the two.
    const Row rows[] = {
        {fourKeys, {"--keys=1,2,3"}, 0, 2, "Invalid key size."},
        {fourKeys, {"--keys=1,2,3,4,5"}, 0, 2, "Invalid key size."},
        {R"({"keys":"not an array"})", {"--keys=1"}, 0, 2, "Invalid key size."},
        {fourKeys, {"--sector-mask=10000000000000000"}, 0, 2, badMask},
        {fourKeys, {"--sector-mask=0x"}, 0, 2, badMask},
        {fourKeys, {"--sector-mask=5g"}, 0, 2, badMask},
        {fourKeys, {"--keys=1,2,3," + kKeyDigits + "0"}, 0, 2, badKeys},
        {fourKeys, {"--keys=1,2,3,x" + kKeyDigits}, 0, 2, badKeys},
        {"[1,2]", {}, 0, 1, "JSON parse error."},
        {"\"text\"", {}, 0, 1, "JSON parse error."},
        {"{\"unterminated\":", {}, 0, 1, "JSON parse error."},
        {R"({"sector_mask":[]})", {"--sector-mask=1"}, 0, 1, noRow},
        {R"({"sector_mask":[true,false]})", {"--sector-mask=1"}, 0, 1, noRow},
        {R"({"sector_mask":{"a":[true]}})", {"--sector-mask=1"}, 0, 1, noRow},
        {R"({"com_if":"serial","debug_password":""})", {password}, 0, 2, jtagOnly},
        {R"({"com_if":"can","debug_password":""})", {password}, 2, 2, jtagOnly},
        {R"({"com_if":"jtag"})", {password}, 1, 2, jtagOnly},
        {R"({"debug_password":""})", {password}, 1, 2, jtagOnly},
        {R"({"com_if":"can"})", {"--bitrate=fast"}, 2, 2, "Invalid --bitrate: fast"},
    };
    for (const Row& row : rows)
    {
        // front() on an empty vector is undefined, hence the test for rows without arguments.
        SCOPED_TRACE(row.data + (row.arguments.empty() ? std::string() : " " + row.arguments.front()));
        // The empty result means that no configuration was handed to the engine: a refusal comes
        // before setSelection.
        EXPECT_EQ(run(row.data, row.arguments, row.interfaceType), "");
        EXPECT_FALSE(result);
        EXPECT_EQ(state.exitStatus, row.status);
        EXPECT_EQ(state.message, row.message);
        // The keys are device passwords: no text quotes them.
        EXPECT_EQ(state.message.find(kKeyDigits), std::string::npos);
        // A refused run must not go on to write an output file either.
        bool saved = false;
        for (const std::string& call : fake.calls())
            saved = saved || call.rfind("saveAsRaz", 0) == 0;
        EXPECT_FALSE(saved);
        EXPECT_TRUE(tmpdir.empty());
    }
}

// With a profile the image goes to the engine through the temporary hex file: it is gone after a failure
// and after an exception that leaves the command.
TEST_F(DaredOnFakeEngine, TheTemporaryImageIsGoneOnEveryWayOut)
{
    // These answers stay in force for all three runs below; each run then changes one thing on top
    // of them.
    fake.set("TVX_FAKE_DEFINE", "0");
    // The seccfg windows of a -CP chip of a device without CPU3, at the F29H85x module's addresses.
    fake.set("TVX_FAKE_DOMAINS", "29P58xDU5-CP/CPU1_SECCFG=282591232:2048,29P58xDU5-CP/CPU2_SECCFG=282593280:2048");
    fake.set("TVX_FAKE_FORM_DATA", R"({"com_if":"jtag"})");
    // No input file is given: the image comes from the profile, and the only positional argument
    // is the output.
    const auto options = [](const std::string& output) {
        return commandLineOptions("dared", {"--target=29P58xDU5-CPU1_JTAG", "--seccfg=" + kProfile, output});
    };

    RazCommandState written;
    EXPECT_TRUE(runDared(written, fake.engine(), options("x.raz"))) << written.message;
    EXPECT_TRUE(tmpdir.empty());
    // Keeps the last openFile call. It has to name a file in the private directory, which shows
    // that the temporary image really existed there and that the empty directory above is not
    // empty merely because nothing was written.
    std::string opened;
    for (const std::string& call : fake.calls())
        if (call.rfind("openFile ", 0) == 0)
            opened = call;
    EXPECT_EQ(opened.rfind("openFile " + tmpdir.path().string() + "/temp-", 0), 0u) << opened;

    // The engine now refuses the target, so the command fails by its ordinary return path.
    fake.set("TVX_FAKE_SETCOM", "-1");
    RazCommandState failed;
    EXPECT_FALSE(runDared(failed, fake.engine(), options("x.raz")));
    EXPECT_EQ(failed.message, "Unknown target.");
    EXPECT_TRUE(tmpdir.empty());

    // The same engine call now throws. The exception has to pass through runDared to the caller,
    // and the file must go while the stack unwinds, so clean-up placed only before the returns
    // would fail here.
    fake.set("TVX_FAKE_THROW", "setComInterface");
    RazCommandState thrown;
    EXPECT_THROW(runDared(thrown, fake.engine(), options("x.raz")), std::runtime_error);
    EXPECT_TRUE(tmpdir.empty());
}

} // namespace dared_command_test
