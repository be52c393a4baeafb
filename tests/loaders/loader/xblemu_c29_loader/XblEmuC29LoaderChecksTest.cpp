// The judgments both XBL-C29 loaders make of the kernel's replies: the decision after the chip
// configuration, row by row, and the configuration report.
#include "loaders/loader/xbl_c29_protocol/XblC29Preparation.h"
#include "loaders/loader/xbl_c29_protocol/XblC29Replies.h"

#include <gtest/gtest.h>

namespace emuc29_checks_test {

using Decision = xblc29::ChipConfigDecision;
using Kinds = xblc29::Kinds;

// The codes under which a device reports its security state; the report test below passes the same
// values as plain numbers and expects HS-KP for 3, HS-FS for 10 and HS-SE for 0.
constexpr std::uint16_t kHsKp = 3;
constexpr std::uint16_t kHsFs = 10;
constexpr std::uint16_t kHsSe = 0;

// Each entry is one complete input with the action and text it must give. A row that has more than
// one outcome appears more than once: row 3 sets the bank mode when only blocks are present, and
// starts the security configuration when only chunks are.
TEST(XblC29ChipConfigDecision, OneCasePerRow)
{
    const std::vector<std::string> cpu1Cpu3{"CPU1_SECCFG", "CPU3_SECCFG"};
    const std::vector<std::string> none;
    const std::string mismatch = "Flash bank mode mismatch for security configuration programming.";
    const struct
    {
        // Used only in the trace, so that a failure names the row; it is not passed to the
        // decision.
        int row;
        std::int32_t top;
        std::int32_t mode;
        std::uint16_t security;
        // The cases use 1, 2 and -1. With chunks present, 1 and -1 both end in the mismatch text
        // (rows 2 and 7); without chunks, -1 in row 3 still leads to SetBankMode.
        int deviceBankMode;
        bool chunks;
        bool blocks;
        // What the image covers, to be held against the names in `seccfg`. In row 9 the set has
        // CPU1_SECCFG alone while the list asks for CPU1 and CPU3, so the job fails; in row 11 it
        // has both and the HSM runtime is downloaded.
        std::set<std::string> domains;
        // Points at one of the two vectors above the table, which therefore have to be declared
        // before it and outlive the loop. It is dereferenced for each case and so must not be
        // null.
        const std::vector<std::string>* seccfg;
        Decision::Action action;
        std::string text;
    } cases[] = {
        {1, Kinds::ModeApp, Kinds::ModeApp, kHsSe, 2, false, true, {}, &none, Decision::Fail,
         "DFU not possible on a secured device."},
        {2, Kinds::ModeApp, Kinds::ModeApp, kHsFs, 1, true, true, {}, &none, Decision::Fail, mismatch},
        {3, Kinds::ModeApp, Kinds::ModeApp, kHsFs, -1, false, true, {}, &none, Decision::SetBankMode, ""},
        {3, Kinds::ModeApp, Kinds::ModeApp, kHsFs, 2, true, false, {}, &none, Decision::SecurityConfiguration,
         "Starting security configuration programming (unsecure device)..."},
        {4, Kinds::ModeApp, Kinds::ModeHsmRt, kHsFs, 1, false, true, {}, &none, Decision::DownloadHsmRuntime,
         "Downloading HSMrt..."},
        {5, Kinds::ModeApp, Kinds::ModeKp, kHsFs, 1, false, true, {}, &none, Decision::SetBankMode, ""},
        {5, Kinds::ModeApp, Kinds::ModeCp, kHsFs, 1, true, false, {}, &none, Decision::SetBankMode, ""},
        {6, Kinds::ModeCp, Kinds::ModeHsmRt, kHsFs, 2, false, true, {}, &none, Decision::Fail,
         "The device reports HS-FS, and code provisioning requires a key-provisioned device: an HS-FS device is "
         "programmed with dared, whose --seccfg option carries the security configuration, and a device key "
         "provisioned since its last power cycle reports HS-FS until the next one."},
        {7, Kinds::ModeKp, Kinds::ModeApp, kHsFs, -1, true, true, {}, &none, Decision::Fail, mismatch},
        {8, Kinds::ModeKp, Kinds::ModeHsmRt, kHsSe, 2, false, true, {"KEYS"}, &none, Decision::Fail,
         "Device is already key provisioned."},
        {9, Kinds::ModeCp, Kinds::ModeHsmRt, kHsKp, 2, false, true, {"CPU1_SECCFG"}, &cpu1Cpu3, Decision::Fail,
         "A device in HS-KP accepts code provisioning only together with the CPU1+CPU3 security configurations."},
        {9, Kinds::ModeCp, Kinds::ModeHsmRt, kHsKp, 2, false, true, {}, &none, Decision::Fail,
         "A device in HS-KP accepts the HSM flash image once its security configuration has taken it to HS-SE: "
         "load a CPU target's security configuration and power-cycle the device first."},
        {10, Kinds::ModeKp, Kinds::ModeHsmRt, kHsFs, 1, false, true, {}, &none, Decision::ChangeBankMode,
         "Changing flash bank mode to 2 for key provisioning..."},
        {11, Kinds::ModeKp, Kinds::ModeHsmRt, kHsFs, 2, false, true, {}, &none, Decision::DownloadHsmRuntime,
         "Downloading HSMrt..."},
        {11, Kinds::ModeCp, Kinds::ModeHsmRt, kHsKp, 2, false, true, {"CPU1_SECCFG", "CPU3_SECCFG"}, &cpu1Cpu3,
         Decision::DownloadHsmRuntime, "Downloading HSMrt..."},
        {12, Kinds::ModeKp, Kinds::ModeApp, kHsFs, 2, true, true, {}, &none, Decision::SetBankMode, ""},
        {12, Kinds::ModeKp, Kinds::ModeApp, kHsFs, 2, true, false, {}, &none, Decision::SecurityConfiguration,
         "Starting security configuration programming (unsecure device)..."},
        {13, Kinds::ModeKp, Kinds::ModeKp, kHsFs, 1, false, true, {}, &none, Decision::SetBankMode, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("row " + std::to_string(c.row));
        // The braces fill the input by position, and neighbours such as `top` and `mode` have the
        // same type, so a swap would still compile. The literal 2 is the bank mode wanted in all
        // cases: row 10, with the device in mode 1, answers with a change to 2.
        const Decision decision = xblc29::decideAfterChipConfig(
            {c.top, c.mode, c.security, c.deviceBankMode, 2, c.chunks, c.blocks, c.domains, *c.seccfg});
        // The action alone would not tell the rows apart, since many of them fail and differ only
        // in their text.
        EXPECT_EQ(decision.action, c.action);
        EXPECT_EQ(decision.text, c.text);
    }
}

// Code 6 reads as bank mode 1, and code 5 as unknown with its value in hex. The last two cases
// share code 9 and HS-KP and differ only in the top mode, which decides the wording of the bank
// mode line.
TEST(XblC29ChipConfigDecision, ConfigurationReport)
{
    const struct
    {
        std::uint16_t code;
        std::uint16_t security;
        std::int32_t top;
        std::string text;
    } cases[] = {
        {6, 10, Kinds::ModeApp, "Device configuration:\n- Active flash bank mode: 1\n- Security state: HS-FS\n"},
        {5, 0, Kinds::ModeApp, "Device configuration:\n- Active flash bank mode: Unknown (0x5)\n- Security state: HS-SE\n"},
        {9, 3, Kinds::ModeCp, "Device configuration:\n- Active flash bank mode: set by the HSM runtime\n- Security state: HS-KP\n"},
        {9, 3, Kinds::ModeKp, "Device configuration:\n- Active flash bank mode: not readable in HS-KP\n- Security state: HS-KP\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xblc29::deviceConfigurationText(c.code, c.security, c.top), c.text);
}

} // namespace emuc29_checks_test
