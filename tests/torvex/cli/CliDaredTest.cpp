// tvx-cli dared as a process, with the real engine and the shipped F29H85x module of the build tree, and the
// fixture target configurations of tests/data/dared in the tvx folder of a temporary HOME: the configuration
// data that the written packages keep, what the switches do to a package, CAN settings, the refusals with
// their statuses, F29x images signed by a key file, a keyset and a SoftHSM2 token key, the review of the
// seccfg blocks a binary carries, profiles built alone, the explain hand-over to dared-cp, and images that do
// not read; no run leaves a file in its private TMPDIR, and no output quotes a secret.
#include "../../security/SoftHsmToken.h"
#include "RazCliSupport.h"
#include "image/JsonParse.h"
#include "security/TiCertificateParser.h"
#include "support/C29UartDevice.h"
#include "torvex/targets/RazPackageDescription.h"
#include "utils/KeysetSession.h"

#include <boost/filesystem/operations.hpp>
#include <botan/base64.h>
#include <botan/hash.h>
#include <botan/hex.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace cli_dared_test_cases {

// Declared here, so that they win over the names of other test files in a unity build.
using razcli::kChip;
using razcli::kWindows;
using razcli::kBlockSize;
using razcli::profile;
using razcli::shell;
using razcli::generatedBlocks;
using razcli::hexFromPieces;
using razcli::parseLine;
using razcli::readPackage;
using razcli::certificatePublicKey;
using razcli::publicKeyOf;

const std::string kTargets = std::string(TVX_SOURCE_DIR) + "/tests/data/dared/targets_dared.lua";
const std::string kF29Jtag = "--target=" + kChip + "-CPU1_DARED_JTAG";
const std::string kF29Uart = "--target=" + kChip + "-CPU1_DARED_UART";
const std::string kPassword = "0123456789abcdef0123456789ABCDEF";
const std::string kPassphrase = "raz-Pass-2468";
constexpr uint32_t kC2000Start = 0x80000;
constexpr uint32_t kCpu1Certificate = 0x10000000;
constexpr uint32_t kCpu1Code = 0x10001000;

// dared's runs, with the fixture configurations installed.
struct Workspace : razcli::Workspace
{
    Workspace() : razcli::Workspace("dared") { installTargets(kTargets); }

    std::string c2000Image() const
    {
        return hexFromPieces(*this, "app.hex", {{kC2000Start, std::vector<uint8_t>(256, 0x5A)}});
    }
    std::string f29Image(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& extra = {}) const
    {
        auto pieces = extra;
        pieces.insert(pieces.begin(), {kCpu1Code, std::vector<uint8_t>(256, 0xC3)});
        return hexFromPieces(*this, "f29-" + std::to_string(pieces.size()) + "-" + std::to_string(mImages++) + ".hex",
            pieces);
    }

private:
    mutable int mImages = 0;
};

// The configuration data that the package keeps (its "global"), read back with its passphrase.
rapidjson::Document storedData(const std::string& package, const std::string& passphrase = "")
{
    RazPackageDescription description;
    std::string error;
    rapidjson::Document global(rapidjson::kObjectType);
    EXPECT_TRUE(readRazPackageDescription(package, passphrase, description, error)) << error;
    rapidjson::Document document;
    if (!parseJsonObject(document, description.configuration) || !document.HasMember("global"))
    {
        ADD_FAILURE() << description.configuration;
        return global;
    }
    global.CopyFrom(document["global"], global.GetAllocator());
    return global;
}

std::string member(const rapidjson::Document& data, const char* name)
{
    return data.HasMember(name) ? toCompactJson(data[name]) : "(absent)";
}

const std::string kOwnerLockout = std::string(TVX_SOURCE_DIR) + "/tests/data/dared/owner-lockout.lua";

// The seccfg blocks of a profile at their windows.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> windowPieces(const std::string& profilePath)
{
    const auto blocks = generatedBlocks(profilePath, "hs-fs");
    return {{kWindows[0], blocks[0]}, {kWindows[1], blocks[1]}, {kWindows[2], blocks[2]}};
}

void expectNoPackageAndNoTemporaryFile(const Workspace& work, const std::string& package)
{
    EXPECT_FALSE(boost::filesystem::exists(package)) << package;
    EXPECT_TRUE(work.tempIsEmpty());
}

TEST(CliDared, ConfigurationDataReadBackFromThePackage)
{
    Workspace work;
    const std::string image = work.c2000Image();
    const std::string package = work.file("masked.raz");
    const CliResult masked = work.run({"--target=DaredC2000_serial", "--sector-mask=5", "--keys=1,,0xBEEF,3,4,5,6,7,8",
        "--passphrase=" + kPassphrase, image, package});
    ASSERT_EQ(masked.status, 0) << masked.err;
    EXPECT_TRUE(work.tempIsEmpty());
    const rapidjson::Document data = storedData(package, kPassphrase);
    // One row of the first bank's four sectors; the builder keeps it since smart_sector is false.
    EXPECT_EQ(member(data, "sector_mask"), "[[true,false,true,false]]");
    EXPECT_EQ(member(data, "keys"), "[1,48879,3,4,5,6,7,8]");

    // Without the option the builder's smart selection stands: the sectors the image touches, both banks.
    const std::string smart = work.file("smart.raz");
    ASSERT_EQ(work.run({"--target=DaredC2000_serial", image, smart}).status, 0);
    EXPECT_EQ(member(storedData(smart), "sector_mask"), "[[true,false,false,false],[false,false,false,false]]");
    EXPECT_EQ(member(storedData(smart), "keys"), "[65535,65535,65535,65535,65535,65535,65535,65535]");

    const CliResult mismatch = work.run({"--target=DaredC2000_serial", "--keys=1,2", image, work.file("keys.raz")});
    EXPECT_EQ(mismatch.status, 2);
    EXPECT_EQ(mismatch.err, "Error: Invalid key size.\n");
    expectNoPackageAndNoTemporaryFile(work, work.file("keys.raz"));

    // A configuration without the members ignores the options without a word.
    const std::string bare = work.file("bare.raz");
    const CliResult ignored = work.run({"--target=DaredBare_serial", "--sector-mask=5", "--keys=1,2", image, bare});
    ASSERT_EQ(ignored.status, 0) << ignored.err;
    EXPECT_EQ(ignored.err, "");
    EXPECT_EQ(member(storedData(bare), "keys"), "(absent)");
    EXPECT_EQ(member(storedData(bare), "sector_mask"), "(absent)");
}

// The switches the package builder takes out of the configuration data, seen in what it builds.
TEST(CliDared, SwitchesShapeThePackage)
{
    Workspace work;
    const std::string image = work.c2000Image();
    const std::string plain = work.file("plain.raz");
    const std::string crc = work.file("crc.raz");
    ASSERT_EQ(work.run({"--target=DaredC2000_serial", image, plain}).status, 0);
    ASSERT_EQ(work.run({"--target=DaredC2000_serial", "--append-crc", image, crc}).status, 0);
    EXPECT_TRUE(readPackage(plain, "")->getBinaryBlock(kC2000Start + 256, 16, 0xFF).empty());
    EXPECT_FALSE(readPackage(crc, "")->getBinaryBlock(kC2000Start + 256, 16, 0xFF).empty()) << "no CRC behind the data";

    const std::string otpImage = hexFromPieces(work, "otp.hex", {{0x98000, std::vector<uint8_t>(16, 0x42)}});
    const CliResult refused = work.run({"--target=DaredC2000_serial", otpImage, work.file("otp.raz")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Error: Writing to OTP requested but not allowed/enabled.\n");
    const CliResult allowed = work.run({"--target=DaredC2000_serial", "--allow-otp", otpImage, work.file("otp.raz")});
    ASSERT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(member(storedData(work.file("otp.raz")), "image_otp_sector_mask"), "[[],[true]]");

    // allow_seccfg lets the builder take the seccfg blocks a binary carries; print-seccfg-info of the debug
    // options has it print their summary.
    const std::string carried = work.f29Image(windowPieces(profile("valid.lua")));
    const CliResult withheld = work.run({kF29Uart, carried, work.file("carried.raz")});
    EXPECT_EQ(withheld.status, 1);
    EXPECT_EQ(withheld.err, "Error: The image carries a security configuration; enable 'Allow Security Configuration "
                            "Programming' (--allow-seccfg) to program it.\n");
    EXPECT_FALSE(boost::filesystem::exists(work.file("carried.raz")));
    const CliResult programmed = work.run({kF29Uart, "--allow-seccfg", "--print-seccfg-info", carried, work.file("carried.raz")});
    ASSERT_EQ(programmed.status, 0) << programmed.err;
    // The engine's own printing lands on standard error: tvx-cli keeps standard output for its lines.
    EXPECT_THAT(programmed.err, HasSubstr("TI C29 SECCFG Security Configuration Report"));
    const auto blocks = generatedBlocks(profile("valid.lua"), "hs-fs");
    const auto stored = readPackage(work.file("carried.raz"), "");
    for (int cpu = 0; cpu < 3; ++cpu)
        EXPECT_EQ(stored->getBinaryBlock(kWindows[cpu], kBlockSize, 0xFF), blocks[cpu]) << "CPU" << cpu + 1;
    const CliResult quiet = work.run({kF29Uart, "--allow-seccfg", carried, work.file("quiet.raz")});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_THAT(quiet.err, Not(HasSubstr("Security Configuration Report")));
    EXPECT_TRUE(work.tempIsEmpty());
}

TEST(CliDared, CanSettingsOnCanConfigurationsOnly)
{
    Workspace work;
    const std::string image = work.c2000Image();
    const std::string defaults = work.file("defaults.raz");
    ASSERT_EQ(work.run({"--target=DaredC2000_can", image, defaults}).status, 0);
    const rapidjson::Document data = storedData(defaults);
    EXPECT_EQ(member(data, "baudrate"), "\"500000\"");
    EXPECT_EQ(member(data, "target_address"), "\"0x770\"");
    EXPECT_EQ(member(data, "source_address"), "\"0x778\"");

    const std::string fd = work.file("fd.raz");
    const CliResult fast = work.run({"--target=DaredC2000_can", "--bitrate=500000/2000000@80", "--sa=0x7A0", image, fd});
    ASSERT_EQ(fast.status, 0) << fast.err;
    EXPECT_EQ(member(storedData(fd), "baudrate"), "\"500000/2000000@80\"");
    EXPECT_EQ(member(storedData(fd), "source_address"), "\"0x7A0\"");

    const CliResult refused = work.run({"--target=DaredC2000_can", "--bitrate=fast", image, work.file("bad.raz")});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "Error: Invalid --bitrate: fast\n");
    expectNoPackageAndNoTemporaryFile(work, work.file("bad.raz"));

    const std::string serial = work.file("serial.raz");
    const CliResult unused = work.run({"--target=DaredC2000_serial", "--bitrate=fast", "--ta=x", "--sa=y", image, serial});
    ASSERT_EQ(unused.status, 0) << unused.err;
    for (const char* name : {"baudrate", "target_address", "source_address"})
        EXPECT_EQ(member(storedData(serial), name), "(absent)") << name;
}

TEST(CliDared, RefusalsWithTheirStatuses)
{
    Workspace work;
    const std::string image = work.c2000Image();
    const std::string f29 = work.f29Image();
    const std::string package = work.file("refused.raz");
    const std::string keyFile = "--sign-key-file=" + work.keyFile();
    const std::string password = "--debug-password=" + kPassword;
    const std::string jtagOnly = "--debug-password applies to F29x JTAG targets only.";
    struct Row
    {
        std::vector<std::string> arguments;
        int status;
        std::string error;
    };
    const std::string hsm = "An -HSM target is programmed through code provisioning; build its raz with dared-cp.";
    const Row rows[] = {
        {{"--target=" + kChip + "-HSM_JTAG", f29}, 2, hsm},
        {{"--target=" + kChip + "-hsm_jtag", "--explain-only", f29}, 2, hsm},
        {{"--target=" + kChip + "-HSM_JTAG", "--explain-only-json", "--seccfg=" + profile("valid.lua")}, 2, hsm},
        {{image}, 2, "Please specify --target."},
        {{"--target=DaredC2000_serial", keyFile, image}, 2, "Signing options apply to F29x targets only."},
        {{"--target=DaredC2000_serial", "--keyset=k.session", image}, 2, "Signing options apply to F29x targets only."},
        {{kF29Jtag, "--swrv=3", f29}, 2,
            "--swrv requires a signing method (--sign-key-file, --sign-pubkey-fp or --keyset)."},
        {{kF29Jtag, keyFile, "--swrv=65", f29}, 2, "--swrv takes a software revision from 1 to 64."},
        {{kF29Jtag, keyFile}, 2, "Signing options require an application image."},
        {{"--target=DaredC2000_serial", password, image}, 2, jtagOnly},
        {{"--target=DaredC2000_can", password, image}, 2, jtagOnly},
        {{"--target=DaredC2000_jtag", password, image}, 2, jtagOnly},
        {{kF29Uart, password, f29}, 2, jtagOnly},
        {{kF29Jtag, "--debug-password=0123", f29}, 2,
            "--debug-password must be 32 hex digits, as the security configuration profile spells it."},
        {{"--target=DaredC2000_serial", "--seccfg=" + profile("valid.lua"), image}, 2, "Unsupported target."},
        {{"--target=DaredC2000_serial", "--sector-mask=0x", image}, 2, "Invalid --sector-mask (a hexadecimal number)."},
        {{"--target=DaredC2000_serial", "--sector-mask=12345678901234567", image}, 2,
            "Invalid --sector-mask (a hexadecimal number)."},
        {{"--target=DaredC2000_serial", "--keys=1,2,3,4,5,6,7,BEEF0", image}, 2,
            "Invalid --keys (comma-separated 16-bit hexadecimal numbers)."},
        {{"--target=DaredC2000_serial"}, 2, "Please specify binary file."},
        {{"--target=NoSuchBoard_serial", image}, 2, "Unknown target."},
        {{"--target=DaredC2000_serial", "--ssu-mode=2", image}, 2,
            "--ssu-mode rebuilds a .lua profile; it requires --seccfg or --seccfg-template."},
        {{"--target=DaredC2000_serial", image, work.file("out.hex")}, 2, "Invalid raz file name."},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.error);
        std::vector<std::string> arguments = row.arguments;
        if (!arguments.empty() && (arguments.back() == image || arguments.back() == f29))
            arguments.push_back(package);
        const CliResult result = work.run(arguments);
        EXPECT_EQ(result.status, row.status);
        EXPECT_THAT(result.err, EndsWith("Error: " + row.error + "\n"));
        EXPECT_EQ(result.out, "");
        EXPECT_THAT(result.err, Not(HasSubstr("BEEF")));
        expectNoPackageAndNoTemporaryFile(work, package);
    }
}

// The image certificates of a signed F29x package: the CPU1 certificate verifies against `publicKey`.
void expectSignedBy(const Workspace& work, const std::string& package, const std::string& passphrase,
    const std::string& publicKey)
{
    const auto image = readPackage(package, passphrase);
    ASSERT_TRUE(image);
    const std::vector<uint8_t> area = image->getBinaryBlock(kCpu1Certificate, 4096, 0x00);
    uint64_t length = 0;
    ASSERT_TRUE(TiCertificateParser::isCertificate(area, &length));
    ASSERT_LE(length, area.size());
    EXPECT_EQ(certificatePublicKey(work.files, std::vector<uint8_t>(area.begin(), area.begin() + length)), publicKey);
    EXPECT_EQ(image->getBinaryBlock(kCpu1Code, 256, 0xFF), std::vector<uint8_t>(256, 0xC3));
}

TEST(CliDared, F29xImagesSignedByEachKind)
{
    Workspace work;
    const std::string image = work.f29Image();
    const std::string keyFile = work.keyFile();

    // A key file on the JTAG configuration, with the debug password stored as typed.
    const std::string filePackage = work.file("file.raz");
    const CliResult file = work.run({kF29Jtag, "--sign-key-file=" + keyFile, "--debug-password=" + kPassword,
        "--passphrase=" + kPassphrase, "--print-out-info", image, filePackage});
    ASSERT_EQ(file.status, 0) << file.err;
    expectSignedBy(work, filePackage, kPassphrase, publicKeyOf(work.files, keyFile));
    const rapidjson::Document data = storedData(filePackage, kPassphrase);
    EXPECT_EQ(member(data, "debug_password"), "\"" + kPassword + "\"");
    EXPECT_EQ(member(data, "certspec"), "(absent)");
    EXPECT_THAT(file.out, HasSubstr("- Address: 0x10001000 Length [lau]: 0x100"));

    // The keyset's Manufacturer key.
    const std::string keyset = work.file("keys.session");
    const std::string keysetPassword = "keyset-Pw-1357";
    std::string error;
    ASSERT_TRUE(generateSessionFile(keyset, keysetPassword, "dared", "secp256r1", "secp384r1", error)) << error;
    SecretText privateKey;
    std::string fingerprint;
    ASSERT_TRUE(loadSessionPrivateKey(keyset, keysetPassword, kSecondaryKeySet, "SHA-256", privateKey, fingerprint, error))
        << error;
    const std::string keysetPem = work.file("keyset-key.pem");
    hextest::writeFile(keysetPem, "-----BEGIN PRIVATE KEY-----\n" + std::string(privateKey.begin(), privateKey.end()) +
                                      "\n-----END PRIVATE KEY-----\n");
    const std::string keysetPackage = work.file("keyset.raz");
    const CliResult fromKeyset = work.run({kF29Uart, "--keyset=" + keyset, "--keyset-password=" + keysetPassword,
        "--sign-pubkey-fp=" + fingerprint, image, keysetPackage});
    ASSERT_EQ(fromKeyset.status, 0) << fromKeyset.err;
    expectSignedBy(work, keysetPackage, "", publicKeyOf(work.files, keysetPem));

    // A SoftHSM2 token's RSA key found by its fingerprint through the providers setting.
    sectest::SoftHsmToken token;
    const std::string tokenKey = work.file("token.pem");
    shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + tokenKey + "' 2>&1");
    token.importKey(tokenKey, "0b");
    const std::string tokenPublic = token.publicKeyDer("0b");
    const auto hash = Botan::HashFunction::create_or_throw("SHA-256");
    hash->update(tokenPublic);
    hextest::writeFile(work.home / ".tvx_v2_settings.ini",
        std::string("pkcs11-providers=") + sectest::SoftHsmToken::kProvider + "\n");
    const std::string tokenPackage = work.file("token.raz");
    const CliResult fromToken = work.run({kF29Jtag, "--sign-pubkey-fp=" + Botan::hex_encode(hash->final()),
        "--pkcs11-pin=" + std::string(sectest::SoftHsmToken::kPin), "--print-out-info", image, tokenPackage});
    ASSERT_EQ(fromToken.status, 0) << fromToken.err;
    expectSignedBy(work, tokenPackage, "", tokenPublic);

    // Keys, passwords, PINs and the passphrase in no output.
    for (const CliResult* result : {&file, &fromKeyset, &fromToken})
        for (const std::string& secret : {kPassword, kPassphrase, keysetPassword, std::string("\"pin\""),
                 std::string("\"key\"")})
        {
            EXPECT_THAT(result->out + result->err, Not(HasSubstr(secret)));
        }
    EXPECT_THAT(file.out, HasSubstr("\"debug_password\":\"<redacted>\""));
    EXPECT_TRUE(work.tempIsEmpty());
}

TEST(CliDared, SeccfgCarriedByABinaryIsReviewed)
{
    Workspace work;
    const std::string locked = work.f29Image(windowPieces(kOwnerLockout));
    const std::string package = work.file("locked.raz");
    const CliResult refused = work.run({kF29Uart, "--allow-seccfg", locked, package});
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.err, "Error: Refusing to write the raz: the security configuration has IRRECOVERABLE/LOCKOUT "
                           "findings; run with --explain-only to review them, then pass --allow-irreversible to "
                           "proceed.\n");
    expectNoPackageAndNoTemporaryFile(work, package);
    const CliResult acknowledged = work.run({kF29Uart, "--allow-seccfg", "--allow-irreversible", locked, package});
    ASSERT_EQ(acknowledged.status, 0) << acknowledged.err;
    EXPECT_THAT(acknowledged.err,
        HasSubstr("--allow-irreversible given; writing the raz despite IRRECOVERABLE/LOCKOUT findings.\n"));
    EXPECT_TRUE(boost::filesystem::exists(package));

    const CliResult none = work.run({kF29Uart, "--allow-seccfg", work.f29Image(), work.file("none.raz")});
    EXPECT_EQ(none.status, 0) << none.err;

    // The explain modes are dared-cp's report on the HS-FS route.
    const std::string valid = work.f29Image(windowPieces(profile("valid.lua")));
    const CliResult json = work.run({kF29Jtag, "--explain-only-json", valid});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
    EXPECT_STREQ(parseLine(json.out)["overrides"].GetString(), "route = hs-fs");
    EXPECT_TRUE(parseLine(json.out)["seccfg_present"].GetBool());
    const CliResult text = work.run({kF29Jtag, "--explain-only", "--seccfg=" + profile("valid.lua")});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, StartsWith("CONSEQUENCES OF PROGRAMMING this security configuration:\n"));
    EXPECT_THAT(text.out, HasSubstr("Built with overrides: route = hs-fs"));
    const CliResult both = work.run({kF29Jtag, "--explain-only", "--explain-only-json", valid});
    EXPECT_EQ(both.status, 2);
    EXPECT_EQ(both.err, "Error: Please specify only one of --explain-only or --explain-only-json.\n");
    EXPECT_EQ(both.out, "");
    EXPECT_TRUE(work.tempIsEmpty());
}

TEST(CliDared, ProfilesBuiltAlone)
{
    Workspace work;
    const std::string alone = work.file("alone.RAZ");
    const CliResult built = work.run({kF29Jtag, "--seccfg=" + profile("valid.lua"), alone});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_TRUE(work.tempIsEmpty());
    const auto blocks = generatedBlocks(profile("valid.lua"), "hs-fs");
    const auto image = readPackage(alone, "");
    ASSERT_TRUE(image);
    for (int cpu = 0; cpu < 3; ++cpu)
        EXPECT_EQ(image->getBinaryBlock(kWindows[cpu], kBlockSize, 0xFF), blocks[cpu]) << "CPU" << cpu + 1;
    for (const auto& [address, bytes] : image->mSegments)
        EXPECT_TRUE(address >= kWindows[0] && address + bytes.size() <= kWindows[2] + kBlockSize) << std::hex << address;
    EXPECT_EQ(member(storedData(alone), "active_domains"), R"(["CPU1_SECCFG","CPU2_SECCFG","CPU3_SECCFG"])");

    const CliResult signing = work.run({kF29Jtag, "--seccfg=" + profile("valid.lua"),
        "--sign-key-file=" + work.keyFile(), work.file("signed.raz")});
    EXPECT_EQ(signing.status, 2);
    EXPECT_EQ(signing.err, "Error: Signing options require an application image.\n");
    expectNoPackageAndNoTemporaryFile(work, work.file("signed.raz"));

    // No file argument: the package is named after the profile, in the working directory.
    const CliResult named = work.runIn(work.files.path().string(), {kF29Jtag, "--seccfg=" + profile("valid.lua")});
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(boost::filesystem::exists(work.files / "valid.raz"));

    // A template beside an application image.
    const std::string withCode = work.file("with-code.raz");
    const CliResult templated =
        work.run({kF29Jtag, "--seccfg-template=f29h85x-open", "--sign-key-file=" + work.keyFile(), work.f29Image(), withCode});
    ASSERT_EQ(templated.status, 0) << templated.err;
    expectSignedBy(work, withCode, "", publicKeyOf(work.files, work.keyFile()));
    EXPECT_EQ(readPackage(withCode, "")->getBinaryBlock(kWindows[0], kBlockSize, 0xFF).size(), kBlockSize);
    EXPECT_TRUE(work.tempIsEmpty());
}

// Images the engine cannot read, and target data the command cannot use: a text, never a crash, no file.
TEST(CliDared, BadInputsFailWithAText)
{
    Workspace work;
    std::string random;
    for (int i = 0; i < 4096; ++i)
        random += static_cast<char>((i * 7919 + 13) & 0xFF);
    for (const char* name : {"random.hex", "random.out", "random.bin"})
        hextest::writeFile(work.file(name), random);
    const std::string good = hextest::readFile(work.c2000Image());
    hextest::writeFile(work.file("cut.hex"), good.substr(0, good.size() / 2));
    boost::filesystem::create_directory(work.file("folder.hex"));
    struct Row
    {
        std::string file;
        std::string error;
    };
    const Row rows[] = {
        {"random.hex", "Error: Unable to decode HEX."},
        {"random.out", "Error: Unable to decode COFF."},
        {"random.bin", "Error: File not supported."},
        {"cut.hex", "Error: Unable to decode HEX."},
        {"folder.hex", "Error: Unable to decode HEX."},
        {"missing.hex", "Error: File not found."},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.file);
        const std::string package = work.file(row.file + ".raz");
        const CliResult result = work.run({"--target=DaredC2000_serial", work.file(row.file), package});
        EXPECT_EQ(result.status, 1);
        EXPECT_THAT(result.err, StartsWith(row.error));
        expectNoPackageAndNoTemporaryFile(work, package);
    }

    const CliResult flat = work.run({"--target=DaredFlatMask_serial", "--sector-mask=3", work.c2000Image(),
        work.file("flat.raz")});
    EXPECT_EQ(flat.status, 1);
    EXPECT_EQ(flat.err, "Error: The target configuration's sector_mask has no first row.\n");
    expectNoPackageAndNoTemporaryFile(work, work.file("flat.raz"));

    // A temporary directory that is not one: the command ends on the exception, with nothing written.
    const std::string notADirectory = work.file("not-a-directory");
    hextest::writeFile(notADirectory, "");
    const CliResult thrown = work.run({kF29Jtag, "--seccfg=" + profile("valid.lua"), work.file("thrown.raz")},
        {{"TMPDIR", notADirectory}});
    EXPECT_EQ(thrown.status, 1);
    EXPECT_FALSE(thrown.err.empty());
    EXPECT_FALSE(boost::filesystem::exists(work.file("thrown.raz")));
}

// Data that the chip's flash does not take is refused with its address and length, on both families: a
// C2000 image outside the sectors, an F29x image larger than its CPU1 domain (64 KiB behind the certificate
// area, the seccfg blocks far above); nothing is written.
TEST(CliDared, DataBeyondTheFlashIsRefused)
{
    Workspace work;
    struct Row
    {
        std::string target;
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pieces;
        std::string error;
    };
    const Row rows[] = {
        {"--target=DaredC2000_serial", {{kC2000Start, std::vector<uint8_t>(256, 0x5A)}, {0xA0000, std::vector<uint8_t>(16, 1)}},
            "Error: Sector violation (0xA0000, len=0x10).\n"},
        {kF29Uart, {{kCpu1Code, std::vector<uint8_t>(0x20000, 0xC3)}}, "Error: Sector violation (0x10010000, len=0x11000).\n"},
        {kF29Jtag, {{kCpu1Code, std::vector<uint8_t>(256, 0xC3)}, {0x20000100, std::vector<uint8_t>(256, 0x11)}},
            "Error: Sector violation (0x20000100, len=0x100).\n"},
    };
    int number = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.error);
        const std::string name = "beyond" + std::to_string(number++);
        const std::string image = hexFromPieces(work, name + ".hex", row.pieces);
        const std::string package = work.file(name + ".raz");
        const CliResult result = work.run({row.target, image, package});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, row.error);
        expectNoPackageAndNoTemporaryFile(work, package);
    }
}

TEST(CliDared, HelpNamesTheDefaultPasswordWithoutItsValue)
{
    const std::string section =
        razcli::helpSection("dared", "dared --target=<target> [options] [<binary file>] [<raz file>]");
    EXPECT_EQ(section.substr(section.rfind('\n') + 1), "A --config-file of mode 0600 keeps passwords and PINs off the "
                                                        "command line, which other local users can read.");
    std::string flat;
    for (const char c : section)
        if (c != '\n' && c != ' ')
            flat += c;
    EXPECT_THAT(flat, HasSubstr("SDK'sdefaultdebugpassword"));
    EXPECT_THAT(flat, Not(HasSubstr("D2D2")));
    EXPECT_THAT(flat, Not(HasSubstr("d2d2")));
    EXPECT_THAT(section, Not(HasSubstr("--sign-key-file")));
}

// A package of a shipped UART configuration programs a device through tvx-cli load: the C29 boot ROM takes
// the stand-in flash kernel over the UART, then the kernel answers the XBL-C29 commands; the device plays on
// a loopback TCP port that the socket serial port reaches.
TEST(CliDared, ShippedUartPackageProgramsTheDeviceThroughLoad)
{
    razcli::Workspace work("dared");
    std::vector<uint8_t> code(700);
    for (std::size_t i = 0; i < code.size(); ++i)
        code[i] = uint8_t(i * 13 + 7);
    const std::string image = hexFromPieces(work, "app.hex", {{kCpu1Code, code}});
    const std::string package = work.file("uart.raz");
    const CliResult built = work.run({"--target=" + kChip + "-CPU1_UART", image, package});
    ASSERT_EQ(built.status, 0) << built.err;
    const auto stored = readPackage(package, "");
    ASSERT_TRUE(stored && stored->mLoader);
    const std::vector<uint8_t> kernel = stored->mLoader->getAsSingleBinaryBlock(0xFF);

    emu_test::C29UartDevice device(kernel.size());
    razcli::Workspace loading("load");
    const CliResult loaded = loading.run({"--port=socket:127.0.0.1:" + std::to_string(device.port()), package});
    ASSERT_EQ(loaded.status, 0) << loaded.err << loaded.out;
    EXPECT_EQ(device.kernel(), kernel);
    std::map<uint32_t, uint8_t> expected;
    for (const auto& [address, bytes] : stored->mSegments)
        for (std::size_t i = 0; i < bytes.size(); ++i)
            expected[address + uint32_t(i)] = bytes[i];
    EXPECT_EQ(device.model().flash(), expected);
    EXPECT_EQ(stored->getBinaryBlock(kCpu1Code, uint32_t(code.size()), 0xFF), code);
    EXPECT_EQ(device.model().erasedSectors(), std::vector<uint16_t>{0});
    // The job ends with the device's reset.
    const auto commands = device.commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), (std::vector<uint16_t>{0x11}));
    EXPECT_TRUE(loading.tempIsEmpty());
}

} // namespace cli_dared_test_cases
