// tvx-cli dared-kp as a process: the explain modes (the report alone on standard output, the failure line on
// standard error), the refusals that come before any engine work, and a build with the shipped targets.
#include "../../hex/HexTestSupport.h"
#include "CliProcess.h"
#include "RazCliSupport.h"
#include "kpcert/KpExplainFixtures.h"

#include <boost/filesystem/operations.hpp>
#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace {

using hextest::TemporaryDirectory;
using razcli::keysOf;

CliResult runDaredKpProcess(const std::vector<std::string>& arguments)
{
    std::vector<std::string> line{"dared-kp"};
    line.insert(line.end(), arguments.begin(), arguments.end());
    return runCli(fakeStage().program(), line);
}

std::string payloadFile(const TemporaryDirectory& directory, const std::string& name, const kptest::Bytes& bytes)
{
    const std::string path = (directory / name).string();
    hextest::writeFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

TEST(CliDaredKp, JsonExplanationIsTheOnlyLineOnStandardOutput)
{
    TemporaryDirectory directory;
    const std::string payload = payloadFile(directory, "kp.bin", kptest::singleKpPayload());
    for (const bool dryRun : {false, true})
    {
        std::vector<std::string> arguments{"--explain-only-json", "--target=29H85X-CPU1-JTAG", payload};
        if (dryRun)
            arguments.push_back("--dry-run");
        const CliResult result = runDaredKpProcess(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        ASSERT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
        rapidjson::Document document;
        document.Parse(result.out.c_str());
        ASSERT_TRUE(document.IsObject()) << result.out;
        EXPECT_STREQ(document["report"].GetString(), "tvx-kp-explain");
        EXPECT_STREQ(document["tool"].GetString(), "tvx-cli 2.5.1-1");
        EXPECT_STREQ(document["target"].GetString(), "29H85X-CPU1-JTAG");
        EXPECT_EQ(document["severe_findings"].GetInt(), dryRun ? 0 : 1);
        EXPECT_EQ(document["dry_run"].GetBool(), dryRun);
        EXPECT_EQ(keysOf(document).back(), "severe_findings");
        // No package work: the engine is only started and stopped.
        EXPECT_EQ(result.calls, (std::vector<std::string>{"enable 16", "activate 0", "disable"}));
    }
}

TEST(CliDaredKp, TextExplanationNeedsNeitherTargetNorKeywriter)
{
    TemporaryDirectory directory;
    const std::string payload = payloadFile(directory, "kp.bin", kptest::dualKpPayload());
    const CliResult result = runDaredKpProcess({"--explain-only", payload});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind("CONSEQUENCES OF PROGRAMMING this key provisioning certificate:\nPrograms the "
                               "customer key set",
                  0),
        0u)
        << result.out;
    EXPECT_NE(result.out.find("\n  - Backup key (BMPK): \n    SHA-1 fingerprint: "), std::string::npos);
    EXPECT_EQ(result.out.back(), '\n');
    EXPECT_EQ(result.err, "");

    const CliResult dry = runDaredKpProcess({"--explain-only", "--dry-run", payload});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out.rfind("CONSEQUENCES OF A DRY RUN of this key provisioning certificate:\n", 0), 0u) << dry.out;
    EXPECT_EQ(dry.out.find("[LOCKOUT]"), std::string::npos);
    EXPECT_EQ(dry.out.find("[IRRECOVERABLE]"), std::string::npos);
}

TEST(CliDaredKp, FailedJsonExplanationPrintsTheDocumentThenTheError)
{
    TemporaryDirectory directory;
    const std::string notCertificate = payloadFile(directory, "text.bin", {'h', 'e', 'l', 'l', 'o'});
    for (const bool dryRun : {false, true})
    {
        std::vector<std::string> arguments{"--explain-only-json", notCertificate};
        if (dryRun)
            arguments.push_back("--dry-run");
        const CliResult result = runDaredKpProcess(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, std::string("{\"summary\":\"No certificate found in the key provisioning payload.\","
                                          "\"report\":\"tvx-kp-explain\",\"ok\":false,\"kp_present\":false,"
                                          "\"dry_run\":") +
                                  (dryRun ? "true" : "false") + ",\"severe_findings\":0}\n");
        EXPECT_EQ(result.err, "Error: No certificate found in the key provisioning payload.\n");
    }
    // The text form prints nothing on failure.
    const CliResult text = runDaredKpProcess({"--explain-only", notCertificate});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "Error: No certificate found in the key provisioning payload.\n");
}

TEST(CliDaredKp, RefusalsBeforeAnyEngineWork)
{
    TemporaryDirectory directory;
    const std::string payload = payloadFile(directory, "kp.bin", kptest::singleKpPayload());
    const std::string missing = (directory / "missing.bin").string();
    struct Row
    {
        std::vector<std::string> arguments;
        int status;
        std::string error;
    };
    const Row rows[] = {
        // Both explain forms: refused before the file is read (it does not exist).
        {{"--explain-only", "--explain-only-json", missing}, 2,
            "Please specify only one of --explain-only or --explain-only-json."},
        {{"--explain-only", missing}, 1, "Unable to read file."},
        {{"--explain-only-json"}, 1, "Please specify key binary file."},
        {{"--otp-kw=kw.bin", payload}, 2, "Please specify --target."},
        // Not an F29x target: refused before the keywriter option is looked at.
        {{"--target=28P65X-CPU1-JTAG-KP", payload}, 2, "Unsupported target."},
        {{"--target=29H85X-CPU1-USB-KP", "--otp-kw=kw.bin", payload}, 2, "Unsupported target."},
        {{"--target=29H85X-HSM_JTAG-KP", "--otp-kw=kw.bin", payload}, 2,
            "An -HSM target programs the HSM flash image; key provisioning takes a CPU target."},
        {{"--target=29H85X-CPU1_UART", "--debug-password=0123456789abcdef0123456789abcdef", payload}, 2,
            "--debug-password applies to F29x JTAG targets only."},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.arguments.front());
        const CliResult result = runDaredKpProcess(row.arguments);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.err, "Error: " + row.error + "\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.calls, (std::vector<std::string>{"enable 16", "activate 0", "disable"}));
    }
}

// The tool of the build tree with the real engine and the shipped targets, as a user runs it: the flash
// kernel that -KP packages carry is not installed, and the error names the file the package would need.
TEST(CliDaredKp, ShippedTargetsNameTheMissingFlashKernel)
{
    TemporaryDirectory home;
    TemporaryDirectory directory;
    const std::string payload = payloadFile(directory, "kp.bin", kptest::singleKpPayload());
    const std::string keywriter = (directory / "keywriter.bin").string();
    hextest::writeFile(keywriter, "keywriter bytes");
    const CliResult result = runCli(std::string(TVX_BIN_DIR) + "/tvx-cli",
        {"dared-kp", "--target=29H85xTU9,TU8-CPU1-JTAG-KP", "--otp-kw=" + keywriter, payload},
        {{"HOME", home.path().string()}, {"TMPDIR", directory.path().string()}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: File does not exist: \"" + std::string(TVX_BIN_DIR) +
                              "/targets/29H85x_flash_kernel.hex\".\n");
    EXPECT_EQ(result.out, "");
    std::vector<std::string> left;
    for (const auto& entry : boost::filesystem::directory_iterator(directory.path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"keywriter.bin", "kp.bin"}));
}

// The help of the commands that take passwords or PINs ends with the config-file line (mkkpcert too).
TEST(CliDaredKp, HelpEndsWithTheConfigFileLine)
{
    const std::pair<std::string, std::string> commands[] = {
        {"dared-kp", "dared-kp --target=<target> --otp-kw=<TI keywriter image> [options] <key binary file> [<raz "
                     "file>]"},
        {"mkkpcert", "mkkpcert --ti-fek=<TI FEK public key> --keyset=<keyset> [options] <certificate file>"},
    };
    for (const auto& [command, usage] : commands)
    {
        SCOPED_TRACE(command);
        const std::string section = razcli::helpSection(command, usage);
        EXPECT_NE(section.find("  --config-file arg"), std::string::npos) << section;
        EXPECT_EQ(section.substr(section.rfind('\n') + 1), "A --config-file of mode 0600 keeps passwords and PINs "
                                                            "off the command line, which other local users can read.");
    }
}

} // namespace
