// tvx-cli dared-cp as a process, with the real engine and the shipped F29H85x module of the build tree (and
// the stand-in flash kernel that its packages carry):
// the explain reports alone on standard output, the refusal of irreversible consequences, packages built
// from profiles and binaries made by srec_cat, read back and their certificates checked by openssl, the
// refusals of seccfg windows and of HSM placement, and inputs that are not images.
#include "RazCliSupport.h"
#include "security/TiCertificateParser.h"

#include <boost/filesystem/operations.hpp>
#include <rapidjson/document.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace cli_dared_cp_test_cases {

// Declared here, so that they win over the names of other test files in a unity build.
using razcli::kChip;
using razcli::kWindows;
using razcli::kBlockSize;
using razcli::profile;
using razcli::shell;
using razcli::hex32;
using razcli::generatedBlocks;
using razcli::hexFromPieces;
using razcli::parseLine;
using razcli::keysOf;
using razcli::readPackage;

// Runs the dared-cp command as a child process and judges it by exit status, standard output,
// standard error and the files it leaves. Inputs are written into a workspace per test: hex images
// put together from address and byte pieces, security profiles, and files that are no images.
// Reports are parsed or compared as text, and written packages are opened again to compare their
// bytes with what went in. Across the tests status 0 is success, 1 an input or policy that is
// refused, 2 a wrong use of the options or file types, and 3 severe findings that were not
// acknowledged. Many tests end by checking that the workspace's temporary directory is empty.
const std::string kTarget = "--target=" + kChip + "-CPU1_JTAG";
// The HSM domain of the shipped module: its flash after the 4 KiB certificate slot.
constexpr uint32_t kHsmBank = 0x10C01000;
// The bank ends at 0x10C01000 + 0x7F000 = 0x10C80000, so its last byte is 0x10C7FFFF.
constexpr uint32_t kHsmBankLength = 0x7F000;

// dared-cp's runs.
struct Workspace : razcli::Workspace
{
    // The runs made through a workspace list options alone, while those made through runCli spell
    // out the command as their first argument.
    Workspace() : razcli::Workspace("dared-cp") {}
};

TEST(CliDaredCp, JsonExplainOfAProfileIsOneLineOnStandardOutput)
{
    Workspace work;
    const CliResult result = work.run({"--explain-only-json", kTarget, "--seccfg=" + profile("valid.lua")});
    ASSERT_EQ(result.status, 0) << result.err;
    // One line feed in the whole output means that a script can read the report as a single line,
    // with no log text mixed in.
    ASSERT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    const rapidjson::Document document = parseLine(result.out);
    const std::vector<std::string> keys = keysOf(document);
    // The iterator arithmetic below needs at least five keys, so a shorter report stops the test
    // here.
    ASSERT_GE(keys.size(), 5u);
    // The order matters too: these five close the report, after the keys that the renderer wrote.
    EXPECT_EQ(std::vector<std::string>(keys.end() - 5, keys.end()),
        (std::vector<std::string>{"ok", "seccfg_present", "valid", "acknowledgment_required", "severe_findings"}));
    // The renderer's keys first, from its first to its last, always present one.
    EXPECT_EQ(keys[0], "report");
    EXPECT_EQ(keys[1], "report_version");
    // The sixth key from the end is the one just before the five closing keys, so nothing may slip
    // in between.
    EXPECT_EQ(keys[keys.size() - 6], "validation_errors");
    EXPECT_STREQ(document["report"].GetString(), "tvx-seccfg-explain");
    // The route is listed although no option set it; the second run below shows an option's entry
    // placed before it.
    EXPECT_STREQ(document["overrides"].GetString(), "route = hs-se");
    // This text holds the tool's version, so it has to change together with it.
    EXPECT_STREQ(document["tool"].GetString(), "tvx-cli 2.5.1-1");
    EXPECT_STREQ(document["target"].GetString(), (kChip + "-CPU1_JTAG").c_str());
    EXPECT_TRUE(document["valid"].GetBool());
    EXPECT_EQ(document["severe_findings"].GetInt(), 0);
    EXPECT_FALSE(document["acknowledgment_required"].GetBool());
    EXPECT_THAT(result.err, Not(HasSubstr("SECURITY WARNING")));
    // An explain run without severe findings leaves standard error completely empty.
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(work.tempIsEmpty());

    // A valid profile with one option added: the report must name the value given on the command
    // line.
    const CliResult override = work.run({"--explain-only-json", kTarget, "--ssu-mode=2", "--seccfg=" + profile("valid.lua")});
    ASSERT_EQ(std::count(override.out.begin(), override.out.end(), '\n'), 1) << override.out << override.err;
    EXPECT_STREQ(parseLine(override.out)["overrides"].GetString(), "ssu_mode = 2, route = hs-se");
}

// Computes the hash of each CPU's window with srec_cat and sha256sum, independently of the tool,
// and compares it with the report.
TEST(CliDaredCp, ReportHashesAreThoseOfTheWindows)
{
    Workspace work;
    const auto blocks = generatedBlocks(profile("valid.lua"));
    // Each block fills its window to the last byte.
    for (const auto& block : blocks)
        ASSERT_EQ(block.size(), kBlockSize);
    // The image carries ordinary code besides the three blocks, so a hash over the whole file
    // would not match.
    const std::string image = hexFromPieces(work, "carried.hex",
        {{0x10001000, std::vector<uint8_t>(64, 0x5A)}, {kWindows[0], blocks[0]}, {kWindows[1], blocks[1]},
            {kWindows[2], blocks[2]}});
    const CliResult result = work.run({"--explain-only-json", kTarget, image});
    ASSERT_EQ(result.status, 0) << result.err;
    const rapidjson::Document document = parseLine(result.out);
    ASSERT_TRUE(document.HasMember("images")) << result.out;
    const char* names[] = {"CPU1", "CPU2", "CPU3"};
    for (int cpu = 0; cpu < 3; ++cpu)
    {
        // The window is the half-open range from a to b, which is how srec_cat reads the two
        // bounds of a crop or a fill.
        const std::string a = hex32(kWindows[cpu]);
        const std::string b = hex32(kWindows[cpu] + kBlockSize);
        // The crop drops the code, the fill closes gaps with 0xFF, and the negative offset moves
        // the window to address 0; without it the raw binary would begin with padding up to the
        // window's address. The hash is the first 64 characters of sha256sum's output, and the
        // file name after it is cut off.
        const std::string expected = shell("srec_cat '" + image + "' -intel -crop " + a + " " + b + " -fill 0xFF " + a +
                                         " " + b + " -offset -" + a + " -o - -binary | sha256sum")
                                         .substr(0, 64);
        EXPECT_EQ(document["images"][names[cpu]].GetString(), expected) << names[cpu];
    }

    // The same image as text: the report has its fixed heading and ends with a line feed.
    const CliResult text = work.run({"--explain-only", kTarget, image});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, StartsWith("CONSEQUENCES OF PROGRAMMING this security configuration:\n"));
    EXPECT_EQ(text.out.back(), '\n');
}

// A missing security configuration is not an error: both report forms say so and exit with 0.
TEST(CliDaredCp, AnImageWithoutSeccfgSaysSo)
{
    Workspace work;
    const std::string image = hexFromPieces(work, "plain.hex", {{0x10001000, std::vector<uint8_t>(256, 0x11)}});
    const CliResult json = work.run({"--explain-only-json", kTarget, image});
    EXPECT_EQ(json.status, 0) << json.err;
    // Compared as a whole, so the key order and the absence of further keys are fixed too. The key
    // seccfg_present is the one to test before reading anything else from a report.
    EXPECT_EQ(json.out,
        "{\"ok\":true,\"seccfg_present\":false,\"summary\":\"This image carries no security configuration.\"}\n");
    const CliResult text = work.run({"--explain-only", kTarget, image});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "This image carries no security configuration.\n");
    EXPECT_TRUE(work.tempIsEmpty());
}

// Takes one profile with severe findings through both stages, explaining and building, without and
// with the acknowledging option. A profile whose generation itself is refused follows, and it ends
// with status 1 instead of 3.
TEST(CliDaredCp, SevereFindingsAreRefusedUnlessAllowed)
{
    Workspace work;
    const std::string lockout = "--seccfg=" + profile("lockout.lua");
    const CliResult explained = work.run({"--explain-only", kTarget, lockout});
    EXPECT_EQ(explained.status, 3);
    // The report still reaches standard output in full although the run fails; the request to
    // acknowledge goes to standard error.
    EXPECT_THAT(explained.out, StartsWith("CONSEQUENCES OF PROGRAMMING this security configuration:\n"));
    EXPECT_THAT(explained.out, HasSubstr("LOCKOUT"));
    EXPECT_EQ(explained.err, "Error: Security configuration has IRRECOVERABLE/LOCKOUT findings; pass "
                             "--allow-irreversible to proceed.\n");
    const CliResult acknowledged = work.run({"--explain-only-json", "--allow-irreversible", kTarget, lockout});
    EXPECT_EQ(acknowledged.status, 0) << acknowledged.err;
    const rapidjson::Document document = parseLine(acknowledged.out);
    // The option answers the question but does not hide the findings: they are still counted,
    // while acknowledgment_required turns false.
    EXPECT_GT(document["severe_findings"].GetInt(), 0);
    EXPECT_FALSE(document["acknowledgment_required"].GetBool());

    // The refused and the accepted build use the same path, so the file must be absent after the
    // first and present after the second.
    const std::string package = work.file("locked.raz");
    const CliResult refused = work.run({kTarget, "--sign-key-file=" + work.keyFile(), lockout, package});
    EXPECT_EQ(refused.status, 3);
    EXPECT_THAT(refused.err, HasSubstr("Error: Refusing to write the raz: the security configuration has "
                                       "IRRECOVERABLE/LOCKOUT findings; run with --explain-only to review them, then "
                                       "pass --allow-irreversible to proceed.\n"));
    EXPECT_FALSE(boost::filesystem::exists(package));
    EXPECT_TRUE(work.tempIsEmpty());

    const CliResult written =
        work.run({kTarget, "--allow-irreversible", "--sign-key-file=" + work.keyFile(), lockout, package});
    EXPECT_EQ(written.status, 0) << written.err;
    // Even an accepted build reports on standard error that it went ahead despite the findings.
    EXPECT_THAT(written.err,
        HasSubstr("--allow-irreversible given; writing the raz despite IRRECOVERABLE/LOCKOUT findings.\n"));
    EXPECT_TRUE(boost::filesystem::exists(package));
    EXPECT_TRUE(work.tempIsEmpty());

    // Here the explain run fails with 1, and the reason stands in the report on standard output;
    // the build below gives it on standard error.
    const CliResult guarded = work.run({"--explain-only", kTarget, "--seccfg=" + profile("no-reflash.lua")});
    EXPECT_EQ(guarded.status, 1);
    EXPECT_THAT(guarded.out, HasSubstr("GENERATION REFUSED"));
    const CliResult guardedBuild =
        work.run({kTarget, "--sign-key-file=" + work.keyFile(), "--seccfg=" + profile("no-reflash.lua"), package});
    EXPECT_EQ(guardedBuild.status, 1);
    EXPECT_THAT(guardedBuild.err, HasSubstr("Error: seccfg generation refused: This profile leaves no way"));
}

// The package read back with its passphrase holds the seccfg blocks at their windows and nothing else.
void expectSeccfgOnlyPackage(const std::string& path, const std::string& passphrase,
    const std::vector<std::vector<uint8_t>>& blocks)
{
    const auto image = readPackage(path, passphrase);
    // A fatal assertion in a helper returns from the helper alone, so the calling test is marked
    // as failed but goes on.
    ASSERT_TRUE(image);
    for (int cpu = 0; cpu < 3; ++cpu)
        EXPECT_EQ(image->getBinaryBlock(kWindows[cpu], kBlockSize, 0xFF), blocks[cpu]) << "CPU" << cpu + 1;
    // The end is exclusive: a segment that fills the CPU3 window up to its last byte still passes,
    // and one byte more fails.
    for (const auto& [address, bytes] : image->mSegments)
        EXPECT_TRUE(address >= kWindows[0] && address + bytes.size() <= kWindows[2] + kBlockSize)
            << std::hex << address;
}

// Builds packages with no binary argument at all, once from a profile file and once from a named
// template.
TEST(CliDaredCp, AProfileAloneBuildsAPackageOfItsBlocks)
{
    Workspace work;
    const auto blocks = generatedBlocks(profile("valid.lua"));
    const std::string package = work.file("alone.raz");
    const CliResult result =
        work.run({kTarget, "--sign-key-file=" + work.keyFile(), "--passphrase=pass-7531", "--seccfg=" + profile("valid.lua"), package});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(work.tempIsEmpty());
    // Compares with blocks generated separately from the same profile, so the package must hold
    // exactly those bytes.
    expectSeccfgOnlyPackage(package, "pass-7531", blocks);

    const std::string templated = work.file("open.raz");
    const CliResult fromTemplate =
        work.run({kTarget, "--sign-key-file=" + work.keyFile(), "--seccfg-template=f29h85x-open", templated});
    ASSERT_EQ(fromTemplate.status, 0) << fromTemplate.err;
    EXPECT_TRUE(boost::filesystem::exists(templated));
    // No severe findings here agrees with the build above, which succeeded without the
    // acknowledging option.
    const CliResult explained = work.run({kTarget, "--explain-only-json", "--seccfg-template=f29h85x-open"});
    ASSERT_EQ(explained.status, 0) << explained.err;
    EXPECT_EQ(parseLine(explained.out)["severe_findings"].GetInt(), 0);
}

// The policy may come from the binary or from an option, but not from both, and a binary that
// carries one for CPU2 or CPU3 must carry one for CPU1 as well.
TEST(CliDaredCp, WindowsHoldOnePolicyOnly)
{
    Workspace work;
    const auto blocks = generatedBlocks(profile("valid.lua"));
    // The 32 bytes inside the CPU2 window are 0xFF, the same as erased flash. They still count as
    // data there, so a profile cannot be laid over them.
    const std::string erased = hexFromPieces(work, "erased.hex",
        {{0x10001000, std::vector<uint8_t>(16, 0x22)}, {kWindows[1] + 0x100, std::vector<uint8_t>(32, 0xFF)}});
    // CPU1 and CPU2 are both present here, so the refusal comes from the second policy source and
    // not from a missing CPU1 block.
    const std::string carried = hexFromPieces(work, "carried.hex", {{kWindows[0], blocks[0]}, {kWindows[1], blocks[1]}});
    const std::string cpu2Only = hexFromPieces(work, "cpu2.hex", {{kWindows[1], blocks[1]}});
    // Has ordinary code next to the CPU3 block, so the rule is tried with and without other data
    // in the image.
    const std::string cpu3Only =
        hexFromPieces(work, "cpu3.hex", {{0x10001000, std::vector<uint8_t>(16, 0x22)}, {kWindows[2], blocks[2]}});
    struct Row
    {
        std::vector<std::string> arguments;
        int status;
        std::string error;
    };
    // The first two rows pair a binary with a policy option. The other four lack the CPU1 block
    // and go through both explain forms and a build, which must give the same message.
    const Row rows[] = {
        {{"--explain-only", kTarget, "--seccfg=" + profile("valid.lua"), erased}, 1,
            "The binary carries data inside the CPU2 seccfg window; --seccfg cannot supplement it."},
        {{"--explain-only", kTarget, "--seccfg-template=f29h85x-open", carried}, 1,
            "The binary already carries a security configuration; supply the policy either in the binary or through "
            "--seccfg-template, not both."},
        {{"--explain-only-json", kTarget, cpu2Only}, 1,
            "The binary carries a CPU2 security configuration but none for CPU1; program the per-CPU configurations "
            "together."},
        {{"--explain-only", kTarget, cpu2Only}, 1,
            "The binary carries a CPU2 security configuration but none for CPU1; program the per-CPU configurations "
            "together."},
        {{kTarget, "--sign-key-file=" + work.keyFile(), cpu2Only, work.file("cpu2.raz")}, 1,
            "The binary carries a CPU2 security configuration but none for CPU1; program the per-CPU configurations "
            "together."},
        {{kTarget, "--sign-key-file=" + work.keyFile(), cpu3Only, work.file("cpu3.raz")}, 1,
            "The binary carries a CPU3 security configuration but none for CPU1; program the per-CPU configurations "
            "together."},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.arguments.back());
        const CliResult result = work.run(row.arguments);
        EXPECT_EQ(result.status, row.status);
        // Compares the end of standard error, which leaves room for other output before the
        // message.
        EXPECT_THAT(result.err, ::testing::EndsWith("Error: " + row.error + "\n"));
        // Holds for the JSON form as well: a refused input gives no report object, so a caller has
        // to look at the exit status first.
        EXPECT_EQ(result.out, "");
    }
    EXPECT_FALSE(boost::filesystem::exists(work.file("cpu2.raz")));
    EXPECT_FALSE(boost::filesystem::exists(work.file("cpu3.raz")));
    EXPECT_TRUE(work.tempIsEmpty());
}

// Tries the borders of the HSM flash and of the certificate slot in front of the code, then builds
// and reads back a package from bare code.
TEST(CliDaredCp, HsmImagesLieInTheirBank)
{
    Workspace work;
    const std::string certificate = work.file("cert.der");
    // Creates a throwaway self-signed certificate in binary form, valid for one day. Standard
    // error is merged into the command's captured output.
    shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + work.file("cert.key") + "' -subj /CN=hsm -days 1 "
        "-outform DER -out '" + certificate + "' 2>&1");
    const std::string der = hextest::readFile(certificate);
    const std::vector<uint8_t> certificateBytes(der.begin(), der.end());
    // 0x10C01000 - 0x1000 = 0x10C00000, the first address of the flash bank.
    const uint32_t slot = kHsmBank - 4096;
    // The address of the last byte itself, 0x10C7FFFF, not the one after it.
    const uint32_t last = kHsmBank + kHsmBankLength - 1;
    const std::vector<uint8_t> code(256, 0x33);
    struct Row
    {
        const char* what;
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pieces;
        std::string error; // empty: accepted
    };
    // With 256 bytes of code, a start at last - 255 ends exactly on the last byte, and a start at
    // last - 254 = 0x10C7FF01 runs one byte over. The message names the address where the data
    // begins, not the first byte outside. Within the slot a certificate is accepted at its first
    // address; the same certificate 16 bytes further on is refused just like other data.
    const Row rows[] = {
        {"certificate at the slot", {{slot, certificateBytes}, {kHsmBank, code}}, ""},
        {"one byte below the slot", {{slot - 1, certificateBytes}},
            "The HSM image places data at 0x10BFFFFF, outside HSM flash bank 0 (0x10C00000-0x10C7FFFF)."},
        {"ending at the bank's last byte", {{last - 255, code}}, ""},
        {"one byte further", {{last - 254, code}},
            "The HSM image places data at 0x10C7FF01, outside HSM flash bank 0 (0x10C00000-0x10C7FFFF)."},
        {"other data in the slot", {{slot + 0x100, code}, {kHsmBank, code}},
            "The HSM image places data at 0x10C00100, in the certificate slot (0x10C00000-0x10C00FFF), and that data "
            "is not a certificate. Link the image from 0x10C01000."},
        {"certificate not at the slot's start", {{slot + 16, certificateBytes}},
            "The HSM image places data at 0x10C00010, in the certificate slot (0x10C00000-0x10C00FFF), and that data "
            "is not a certificate. Link the image from 0x10C01000."},
    };
    // Numbers the files, so that each row gets an image of its own.
    int number = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        const std::string image = hexFromPieces(work, "hsm" + std::to_string(number++) + ".hex", row.pieces);
        const CliResult result = work.run({"--explain-only-json", "--target=" + kChip + "-HSM_JTAG", image});
        if (row.error.empty())
        {
            // An accepted HSM image is reported as having no security configuration, in the same
            // words as a CPU image.
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.out, "{\"ok\":true,\"seccfg_present\":false,\"summary\":\"This image carries no security "
                                  "configuration.\"}\n");
        }
        else
        {
            EXPECT_EQ(result.status, 1);
            // Compares the whole of standard error, so nothing may be printed besides the one
            // message.
            EXPECT_EQ(result.err, "Error: " + row.error + "\n");
            EXPECT_EQ(result.out, "");
        }
    }

    // The HSM flash image alone, built into a package that the builder signs.
    const std::string image = hexFromPieces(work, "hsm-code.hex", {{kHsmBank, code}});
    const std::string package = work.file("hsm.raz");
    const CliResult built = work.run({"--target=" + kChip + "-HSM_JTAG", "--sign-key-file=" + work.keyFile(), image, package});
    EXPECT_EQ(built.status, 0) << built.err;
    const auto stored = readPackage(package, "");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->getBinaryBlock(kHsmBank, 256, 0xFF), code);
    // The image had nothing in the slot, so the certificate found there was put in by the build.
    // The 4096 bytes read are the whole slot.
    EXPECT_TRUE(TiCertificateParser::isCertificate(stored->getBinaryBlock(kHsmBank - 4096, 4096, 0x00)));
    // Combining an HSM target with a policy is a wrong use of the options, hence status 2 and not
    // the 1 given for misplaced data.
    const CliResult withProfile = work.run({"--target=" + kChip + "-HSM_JTAG", "--seccfg-template=f29h85x-open", image});
    EXPECT_EQ(withProfile.status, 2);
    EXPECT_EQ(withProfile.err, "Error: An -HSM target carries the HSM flash image alone; program the security "
                               "configuration with a CPU target.\n");
    EXPECT_TRUE(work.tempIsEmpty());
}

// Feeds files with a wrong type, broken content or no content at all; a refused one must give a
// message and leave no package.
TEST(CliDaredCp, InputsThatAreNoImagesFailWithAText)
{
    Workspace work;
    const std::string good = hexFromPieces(work, "good.hex", {{0x10001000, std::vector<uint8_t>(64, 0x44)}});
    const std::string hexText = hextest::readFile(good);
    // The same valid text under an upper-case extension, which must be accepted.
    hextest::writeFile(work.file("upper.HEX"), hexText);
    // Drops the end-of-file record, which is the last record of an Intel hex file. The records
    // before it stay whole, so this tells a truncated file apart from a damaged one.
    hextest::writeFile(work.file("noend.hex"), hexText.substr(0, hexText.find(":00000001FF")));
    hextest::writeFile(work.file("cut.hex"), hexText.substr(0, hexText.size() / 2));
    std::string random;
    // A formula instead of a random source keeps failures repeatable. It starts with 13 and 252,
    // and since 7919 is odd, each run of 256 bytes holds every byte value once.
    for (int i = 0; i < 4096; ++i)
        random += static_cast<char>((i * 7919 + 13) & 0xFF);
    hextest::writeFile(work.file("random.out"), random);
    hextest::writeFile(work.file("random.hex"), random);
    // The content of this file and of the .lua and .elf files does not matter: they are refused
    // for their extension.
    hextest::writeFile(work.file("image.bin"), "bytes");
    hextest::writeFile(work.file("policy.lua"), "return {}");
    hextest::writeFile(work.file("image.elf"), "bytes");
    // A TI COFF header (magic 0xC2, version 0x00C2 ...) under an ELF name.
    hextest::writeFile(work.file("coff.out"), std::string("\xC2\x00\x00\x00\x00\x00\x00\x00", 8) + random);
    // Wraps the few bytes into a real ELF object, so the file cut from it below starts with a
    // genuine signature.
    shell("objcopy -I binary -O elf32-little '" + work.file("image.bin") + "' '" + work.file("cut-elf.tmp") + "'");
    const std::string elf = hextest::readFile(work.file("cut-elf.tmp"));
    // A 32-bit ELF header is 52 bytes long, so 40 bytes keep the identification but end inside the
    // header.
    hextest::writeFile(work.file("truncated.out"), elf.substr(0, 40));

    struct Row
    {
        std::string file;
        int status;
        std::string error; // prefix of the message; empty: accepted
    };
    // Status 2 marks files refused by their type, status 1 those of an accepted type that could
    // not be loaded, including one that does not exist.
    const Row rows[] = {
        {"upper.HEX", 0, ""},
        {"image.bin", 2, "A raw binary carries no addresses: supply the image as .hex or .out."},
        {"policy.lua", 2, "Supply a security-configuration profile with --seccfg."},
        {"image.elf", 2, "Unsupported file type: expected .hex or .out."},
        {"noend.hex", 1, "The hex file has no end-of-file record: it is truncated."},
        {"cut.hex", 1, "Error loading hex file: "},
        {"random.hex", 1, "Error loading hex file: "},
        {"random.out", 1, "Error loading ELF file: "},
        {"coff.out", 1, "Error loading ELF file: "},
        {"truncated.out", 1, "Error loading ELF file: "},
        {"missing.hex", 1, "Error loading hex file: "},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.file);
        // The output name is derived from the input name, so a package left by one row cannot be
        // mistaken for another's.
        const CliResult result = work.run({kTarget, "--sign-key-file=" + work.keyFile(), work.file(row.file),
            work.file(row.file + ".raz")});
        EXPECT_EQ(result.status, row.status) << result.err;
        if (row.status != 0)
        {
            // The table holds the beginning of a message where the loader adds its own detail, so
            // a substring is compared.
            EXPECT_THAT(result.err, HasSubstr("Error: " + row.error)) << result.err;
            EXPECT_FALSE(boost::filesystem::exists(work.file(row.file + ".raz")));
        }
        // Checked after each run, so a leftover is reported with the file that caused it.
        EXPECT_TRUE(work.tempIsEmpty());
    }
}

// A RAM segment beside the CPU1 code is no data the package can program: refused with its address and
// length, and nothing is written.
TEST(CliDaredCp, DataOutsideTheFlashDomainsIsRefused)
{
    Workspace work;
    // The first piece is valid code, so the refusal is due to the second one: 256 bytes at
    // 0x20000100.
    const std::string image = hexFromPieces(work, "ram.hex",
        {{0x10001000, std::vector<uint8_t>(64, 0x44)}, {0x20000100, std::vector<uint8_t>(256, 0x11)}});
    const std::string package = work.file("ram.raz");
    const CliResult result = work.run({kTarget, "--sign-key-file=" + work.keyFile(), image, package});
    EXPECT_EQ(result.status, 1);
    // The length is printed in hexadecimal, 0x100 for 256 bytes. The leading line feed in the
    // pattern requires the message to stand on a line of its own, after earlier output.
    EXPECT_THAT(result.err, ::testing::EndsWith("\nError: Sector violation (0x20000100, len=0x100).\n"));
    EXPECT_FALSE(boost::filesystem::exists(package));
    EXPECT_TRUE(work.tempIsEmpty());
}

// The build tree's own targets folder has no flash kernel: a build names the file it needs, an explain run
// does not need it.
TEST(CliDaredCp, ShippedTargetsNameTheMissingFlashKernel)
{
    Workspace work;
    const std::string image = hexFromPieces(work, "app.hex", {{0x10001000, std::vector<uint8_t>(64, 0x44)}});
    // This run goes past the workspace's own run method, so the home and temporary directories are
    // pointed into the workspace by hand. Without that the check for leftovers below would look at
    // a directory the tool had not used.
    const CliProcess::Environment environment{{"HOME", work.home.path().string()}, {"TMPDIR", work.temp.path().string()}};
    const std::string tool = std::string(TVX_BIN_DIR) + "/tvx-cli";
    const CliResult built =
        runCli(tool, {"dared-cp", kTarget, "--sign-key-file=" + work.keyFile(), image, work.file("app.raz")}, environment);
    EXPECT_EQ(built.status, 1);
    // The path is expected in quotes and in full, so that a user can see which file to supply and
    // where.
    EXPECT_THAT(built.err, ::testing::EndsWith("Error: File does not exist: \"" + std::string(TVX_BIN_DIR) +
                                               "/targets/29H85x_flash_kernel.hex\".\n"));
    EXPECT_FALSE(boost::filesystem::exists(work.file("app.raz")));
    EXPECT_TRUE(work.tempIsEmpty());
    // The same image and target without the kernel: explaining must succeed where building failed.
    const CliResult explained = runCli(tool, {"dared-cp", "--explain-only", kTarget, image}, environment);
    EXPECT_EQ(explained.status, 0) << explained.err;
    EXPECT_EQ(explained.out, "This image carries no security configuration.\n");
}

TEST(CliDaredCp, HelpEndsWithTheConfigFileLine)
{
    const std::string section =
        razcli::helpSection("dared-cp", "dared-cp --target=<target> [options] [<binary file>] [<raz file>]");
    // Takes what follows the last line feed, so the section must not end with one.
    EXPECT_EQ(section.substr(section.rfind('\n') + 1), "A --config-file of mode 0600 keeps passwords and PINs off the "
                                                        "command line, which other local users can read.");
}

// Refusals that come before any engine work, in the order the command checks them.
TEST(CliDaredCp, FirstFaultIsReportedBeforeEngineWork)
{
    struct Row
    {
        std::vector<std::string> arguments;
        int status;
        std::string error;
    };
    // Rows with several faults fix the order of the checks. The first also has a revision out of
    // range, a .bin file and no target, yet only the two explain options are reported. Revision 65
    // and the runtime conflict are named before the missing target, which comes up once the
    // revision, 40, is within 1 to 64.
    const Row rows[] = {
        {{"dared-cp", "--explain-only", "--explain-only-json", "--swrv=99", "x.bin"}, 2,
            "Please specify only one of --explain-only or --explain-only-json."},
        {{"dared-cp", "--swrv=65", "x.hex"}, 2, "--swrv takes a software revision from 1 to 64."},
        {{"dared-cp", "--hsmrt-swrv=33", kTarget, "x.hex"}, 2, "--hsmrt-swrv takes a software revision from 1 to 32."},
        {{"dared-cp", "--hsmrt-swrv=3", "--hsm-runtime=rt.hex", "x.hex"}, 2,
            "--hsmrt-swrv applies to the HSM runtime Torvex adds; a runtime given with --hsm-runtime carries its own "
            "certificate."},
        {{"dared-cp", "--swrv=40", "x.hex"}, 2, "Please specify --target."},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.error);
        // Uses the fake engine, whose recorded calls are compared below. The image names in the
        // table belong to no file that this test creates.
        const CliResult result = runCli(fakeStage().program(), row.arguments);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.err, "Error: " + row.error + "\n");
        // The list is the same for each refusal: the engine is enabled, activated and disabled,
        // with no call for the image or the package in between.
        EXPECT_EQ(result.calls, (std::vector<std::string>{"enable 16", "activate 0", "disable"}));
    }
}

} // namespace cli_dared_cp_test_cases
