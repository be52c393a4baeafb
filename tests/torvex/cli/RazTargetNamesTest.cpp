// The target-name operations of the RAZ commands and their target-function calls, against the
// scriptable fake engine loaded into this process.
#include "FakeEngineInProcess.h"
#include "RazTestOptions.h"
#include "torvex/cli/RazTargets.h"
#include "torvex/impl/Torvex.h"

#include <boost/program_options.hpp>

#include <gtest/gtest.h>

namespace {

using namespace cli;
namespace po = boost::program_options;

TEST(RazTargetNames, NamesAreReadAsTheTableSays)
{
    // Letter case does not matter, but the name has to begin with the digits: a leading F is
    // refused, as are "2" and the empty string.
    EXPECT_TRUE(isF29xTarget("29H85xTU9,TU8-CPU1_JTAG"));
    EXPECT_TRUE(isF29xTarget("29h85x-cpu1_jtag"));
    EXPECT_FALSE(isF29xTarget("F29H85x-CPU1_JTAG"));
    EXPECT_FALSE(isF29xTarget("2"));
    EXPECT_FALSE(isF29xTarget(""));

    struct Row
    {
        const char* name;
        bool result;
        const char* coreText;
        int coreNumber;
    };
    // The core number is -1 for the HSM, 1 or 3 for one CPU, and 0 for CPU1 and CPU3 together, in
    // either order. A name without a core gives an empty text with number 1. The two refused rows
    // still write their outputs: HSM with CPU1 leaves "hsm" and -1, CPU2 leaves "1" and 1.
    const Row rows[] = {
        {"29H85x-HSM_JTAG", true, "hsm", -1},
        {"29H85x-hsm_jtag", true, "hsm", -1},
        {"29H85x-HSM-CPU1_JTAG", false, "hsm", -1},
        {"29H85x-CPU1-CPU3_JTAG", true, "1+3", 0},
        {"29H85x-CPU3-cpu1_JTAG", true, "1+3", 0},
        {"29H85x-cpu3_JTAG", true, "3", 3},
        {"29H85x-CPU1_JTAG", true, "1", 1},
        {"29H85x-CPU2_JTAG", false, "1", 1},
        {"29H85x_JTAG", true, "", 1},
    };
    for (const Row& row : rows)
    {
        // Start values that no row expects, so an output left unwritten fails the comparison, for
        // refused names too.
        std::string coreText = "untouched";
        int coreNumber = 99;
        EXPECT_EQ(parseCoreSelection(row.name, coreText, coreNumber), row.result) << row.name;
        EXPECT_EQ(coreText, row.coreText) << row.name;
        EXPECT_EQ(coreNumber, row.coreNumber) << row.name;
    }

    // The interface part is cut at the last underscore, so 29H85x_a_JTAG keeps its inner _a, and
    // core parts are cut in either letter case. The comma list of chip names stays whole, and a
    // name with neither part comes back unchanged.
    EXPECT_EQ(targetChipName("29H85xTU9,TU8-CPU1_JTAG"), "29H85xTU9,TU8");
    EXPECT_EQ(targetChipName("29h85x-cpu1-hsm_jtag"), "29h85x");
    EXPECT_EQ(targetChipName("29H85x-HSM_JTAG"), "29H85x");
    EXPECT_EQ(targetChipName("29H85x_a_JTAG"), "29H85x_a");
    EXPECT_EQ(targetChipName("29H85x"), "29H85x");
}

TEST(RazTargetNames, ParseF29xTargetDropsTheCpSuffixAndAsksTheModule)
{
    FakeEngineInProcess fake;
    fake.set("TVX_FAKE_DEFINE", "0");
    struct Row
    {
        const char* name;
        const char* leftName;
        const char* interfaceText;
        int core;
        int bankMode;
        const char* chip;
        const char* call;
    };
    // The bank mode follows the cores: 0 for CPU1 and the HSM, 2 once CPU3 takes part. A closing
    // -cp is dropped in either case, while -LINK stays in the name. In the last row the chip is
    // cut at the last underscore, giving 29P_uart, and the call carries an empty cpu although the
    // core number is 1.
    const Row rows[] = {
        {"29H85xTU9,TU8-CPU1_JTAG-cp", "29H85xTU9,TU8-CPU1_JTAG", "jtag", 1, 0, "29H85xTU9,TU8",
            "defineTargets targets_29H85x.checkCoreSelection chip=29H85xTU9,TU8;cpu=1;"},
        {"29H85x-CPU3_jtag-CP", "29H85x-CPU3_jtag", "jtag", 3, 2, "29H85x",
            "defineTargets targets_29H85x.checkCoreSelection chip=29H85x;cpu=3;"},
        {"29H85x-CPU1-CPU3_JTAG", "29H85x-CPU1-CPU3_JTAG", "jtag", 0, 2, "29H85x",
            "defineTargets targets_29H85x.checkCoreSelection chip=29H85x;cpu=1+3;"},
        {"29H85x-HSM_UART-LINK", "29H85x-HSM_UART-LINK", "serial", -1, 0, "29H85x",
            "defineTargets targets_29H85x.checkCoreSelection chip=29H85x;cpu=hsm;"},
        {"29P_uart_x", "29P_uart_x", "serial", 1, 0, "29P_uart",
            "defineTargets targets_29H85x.checkCoreSelection chip=29P_uart;cpu=;"},
    };
    for (const Row& row : rows)
    {
        fake.clearLog();
        RazCommandState state;
        std::string name = row.name;
        std::string interfaceText, chip;
        int core = 42, bankMode = 42;
        EXPECT_TRUE(parseF29xTarget(state, fake.engine(), name, interfaceText, core, bankMode, chip)) << row.name;
        EXPECT_EQ(name, row.leftName);
        EXPECT_EQ(interfaceText, row.interfaceText) << row.name;
        EXPECT_EQ(core, row.core) << row.name;
        EXPECT_EQ(bankMode, row.bankMode) << row.name;
        EXPECT_EQ(chip, row.chip) << row.name;
        EXPECT_EQ(fake.calls(), std::vector<std::string>{row.call}) << row.name;
    }

    // Each name breaks one rule: a leading F, a letter straight after JTAG, SERIAL where UART is
    // the accepted word, CPU2, and the HSM together with a CPU.
    for (const char* unsupported : {"F29H85x-CPU1_JTAG", "29H85x-CPU1_JTAGX", "29H85x-CPU1_SERIAL",
             "29H85x-CPU2_JTAG", "29H85x-HSM-CPU1_JTAG"})
    {
        fake.clearLog();
        RazCommandState state;
        std::string name = unsupported;
        std::string interfaceText, chip;
        int core = 0, bankMode = 0;
        EXPECT_FALSE(parseF29xTarget(state, fake.engine(), name, interfaceText, core, bankMode, chip)) << unsupported;
        EXPECT_EQ(state.message, "Unsupported target.") << unsupported;
        EXPECT_EQ(state.exitStatus, 2) << unsupported;
        // The refusal comes from the text before the engine is asked, and its exit status is 2,
        // not the 1 of a failed call.
        EXPECT_TRUE(fake.calls().empty()) << unsupported;
    }
}

// The three callers word a failed target-function call differently: the first drops the call
// prefix, the second puts its own lead before the whole text, the third goes by the return code.
TEST(RazTargetNames, TargetFunctionFailuresKeepTheStatus)
{
    FakeEngineInProcess fake;
    fake.set("TVX_FAKE_DEFINE", "-1");
    fake.set("TVX_FAKE_LAST_ERROR", "Unable to call function (targets_29H85x.checkCoreSelection). This device has no CPU3.");
    RazCommandState state;
    std::string name = "29H85x-CPU3_JTAG";
    std::string interfaceText, chip;
    int core = 0, bankMode = 0;
    EXPECT_FALSE(parseF29xTarget(state, fake.engine(), name, interfaceText, core, bankMode, chip));
    EXPECT_EQ(state.message, "This device has no CPU3.");
    EXPECT_EQ(state.exitStatus, 1);

    fake.set("TVX_FAKE_LAST_ERROR", "Unable to call function (targets_29H85x.defineCpChipFromCli). bad mode");
    RazCommandState defineState;
    EXPECT_FALSE(defineCpChip(defineState, fake.engine(), 1, 0, "29H85x"));
    EXPECT_EQ(defineState.message,
        "Unable to define the target chip: Unable to call function (targets_29H85x.defineCpChipFromCli). bad mode");
    EXPECT_EQ(defineState.exitStatus, 1);

    // The last error text from the step above is still set, so the message can only come from the
    // code -5.
    fake.set("TVX_FAKE_DEFINE", "-5");
    RazCommandState provisionState;
    EXPECT_FALSE(checkTargetProvisionable(provisionState, fake.engine(), "29H85x", false));
    EXPECT_EQ(provisionState.message, "Feature not implemented.");
}

TEST(RazTargetNames, TargetFunctionArgumentMaps)
{
    FakeEngineInProcess fake;
    fake.set("TVX_FAKE_DEFINE", "0");
    RazCommandState state;
    // Core 0, the pair of CPUs, sends no cpu key at all, while -1 becomes the word hsm. The bank
    // mode is passed on as given: 2 for cores 3 and 0, else 0, the same pairs that parseF29xTarget
    // produces.
    for (const auto& [core, cpuArgument] : std::vector<std::pair<int, std::string>>{
             {-1, "cpu=hsm;"}, {1, "cpu=1;"}, {3, "cpu=3;"}, {0, ""}})
    {
        fake.clearLog();
        EXPECT_TRUE(defineCpChip(state, fake.engine(), core, core == 0 || core == 3 ? 2 : 0, "29H85x"));
        EXPECT_EQ(fake.calls(), std::vector<std::string>{"defineTargets targets_29H85x.defineCpChipFromCli bankmode="
                                    + std::string(core == 0 || core == 3 ? "2" : "0") + ";chip=29H85x;" + cpuArgument});
    }
    fake.clearLog();
    EXPECT_TRUE(checkTargetProvisionable(state, fake.engine(), "29H85x", true));
    EXPECT_TRUE(checkTargetProvisionable(state, fake.engine(), "29H85x", false));
    EXPECT_EQ(fake.calls(), (std::vector<std::string>{
                                "defineTargets targets_29H85x.checkProvisionable chip=29H85x;explain_only=true;",
                                "defineTargets targets_29H85x.checkProvisionable chip=29H85x;"}));
}

// targetChipName cuts at the last underscore, this one at the first: 29H85x-CPU1_JTAG_X becomes
// 29H85x-CPU1 and JTAG_X. A name without an underscore is passed as both arguments, and its -CP
// stays on.
TEST(RazTargetNames, SelectTargetConfigurationSplitsAtTheFirstUnderscore)
{
    FakeEngineInProcess fake;
    RazCommandState state;
    EXPECT_TRUE(selectTargetConfiguration(state, fake.engine(), "29H85x-CPU1_JTAG_X"));
    EXPECT_TRUE(selectTargetConfiguration(state, fake.engine(), "29H85X-CPU1-JTAG-CP"));
    EXPECT_EQ(fake.calls(), (std::vector<std::string>{"setComInterface 29H85x-CPU1 JTAG_X",
                                "setComInterface 29H85X-CPU1-JTAG-CP 29H85X-CPU1-JTAG-CP"}));

    fake.set("TVX_FAKE_SETCOM", "-1");
    EXPECT_FALSE(selectTargetConfiguration(state, fake.engine(), "NOPE"));
    EXPECT_EQ(state.message, "Unknown target.");
    EXPECT_EQ(state.exitStatus, 2);
}

TEST(RazTargetNames, StripCallFunctionPrefix)
{
    const std::string function = "targets_29H85x.checkCoreSelection";
    const std::string prefix = "Unable to call function (" + function + "). ";
    struct Row
    {
        std::string text;
        std::string expected;
    };
    // The prefix goes only if it names the same function and the rest does not begin with a script
    // location such as [string "x"]:3:, where the whole text is kept. The fourth row lacks the
    // closing part of such a location, so it is treated as plain text. A prefix with nothing after
    // it leaves an empty string.
    const Row rows[] = {
        {prefix + "This device has no CPU3.", "This device has no CPU3."},
        {prefix, ""},
        {prefix + "[string \"x\"]:3: boom", prefix + "[string \"x\"]:3: boom"},
        {prefix + "[string x", "[string x"},
        {"Unable to call function (other.f). text", "Unable to call function (other.f). text"},
        {"Module not found.", "Module not found."},
        {"", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(stripCallFunctionPrefix(function, row.text), row.expected) << row.text;
}

TEST(RazTargetNames, DebugPasswordAndSoftwareRevision)
{
    const std::string lower = "0123456789abcdef0123456789abcdef";
    struct Row
    {
        std::vector<std::string> arguments;
        std::string interfaceText;
        bool result;
        std::string password;
        std::string message;
    };
    const std::string notHex = "--debug-password must be 32 hex digits, as the security configuration profile spells it.";
    // Without the option the password is empty, and serial is accepted. With it, JTAG is required
    // and the length must be exactly 32: the rows try 31 digits, 33 digits, and 31 digits with a
    // g. The letter case is kept as typed.
    const Row rows[] = {
        {{}, "serial", true, "", ""},
        {{"--debug-password=" + lower}, "jtag", true, lower, ""},
        {{"--debug-password=0123456789ABCDEF0123456789ABCDEF"}, "jtag", true, "0123456789ABCDEF0123456789ABCDEF", ""},
        {{"--debug-password=" + lower}, "serial", false, "", "--debug-password applies to F29x JTAG targets only."},
        {{"--debug-password=" + lower.substr(1)}, "jtag", false, "", notHex},
        {{"--debug-password=" + lower + "0"}, "jtag", false, "", notHex},
        {{"--debug-password=" + lower.substr(1) + "g"}, "jtag", false, "", notHex},
    };
    for (const Row& row : rows)
    {
        RazCommandState state;
        // A leftover value shows that the output is cleared both on a refusal and when the option
        // is absent.
        std::string password = "stale";
        EXPECT_EQ(readDebugPassword(state, razOptions(row.arguments), row.interfaceText, password), row.result);
        EXPECT_EQ(password, row.password);
        EXPECT_EQ(state.message, row.message);
        EXPECT_EQ(state.exitStatus, row.result ? 1 : 2);
    }

    // Both ends of the range are allowed: 1 and 64 pass, 0 and 65 fail, and an absent option
    // passes.
    for (const auto& [arguments, result] : std::vector<std::pair<std::vector<std::string>, bool>>{
             {{}, true}, {{"--swrv=1"}, true}, {{"--swrv=64"}, true}, {{"--swrv=0"}, false}, {{"--swrv=65"}, false}})
    {
        RazCommandState state;
        EXPECT_EQ(checkSoftwareRevisionOption(state, razOptions(arguments), "swrv", 64), result);
        EXPECT_EQ(state.message, result ? "" : "--swrv takes a software revision from 1 to 64.");
        EXPECT_EQ(state.exitStatus, result ? 1 : 2);
    }
}

} // namespace
