// dared-cp through the real engine library: the argument table the target functions receive (test variant of
// the module), and packages signed by a key file, a keyset's Manufacturer key and a SoftHSM2 token key, read
// back with their passphrase: the seccfg blocks at their windows, certificates that openssl verifies against
// the chosen key, and no PIN, private key or AES key anywhere in them.
#include "../../hex/HexTestSupport.h"
#include "../../security/SoftHsmToken.h"
#include "../../utils/KeysetTestSupport.h"
#include "RazCliSupport.h"
#include "RazEngineStage.h"
#include "RazTestOptions.h"
#include "core/RazBuilder.h"
#include "image/ProgData.h"
#include "security/TiCertificateParser.h"
#include "security/seccfg_gen/TiC29SeccfgGenerator.h"
#include "torvex/cli/CpImages.h"
#include "image/HexData.h"
#include "torvex/cli/AuthoringCommands.h"
#include "torvex/targets/RazPackageDescription.h"
#include "utils/KeysetSession.h"

#include <boost/filesystem/operations.hpp>
#include <botan/base64.h>
#include <botan/hash.h>
#include <botan/hex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace dared_cp_engine_test_cases {

using namespace cli;
// Declared here, so that they win over the names of other test files in a unity build.
using razcli::kChip;
using razcli::kWindows;
using razcli::profile;
using razcli::shell;
using razcli::certificatePublicKey;
using razcli::signatureAlgorithmOf;
using razcli::publicKeyOf;
using razcli::pemSecrets;
using hextest::TemporaryDirectory;

const std::string kKeysetPassword = "cp-Pw-97531";
const std::string kPassphrase = "package-Pass-1";
const std::string kDebugPassword = "0123456789abcdef0123456789ABCDEF";
constexpr uint32_t kCpu1Certificate = 0x10000000;

// CPU1 code at 0x10001000, made by srec_cat.
std::string applicationHex(const TemporaryDirectory& directory)
{
    const std::string path = (directory / "app.hex").string();
    shell("srec_cat -generate 0x10001000 0x10001100 -repeat-string CODE -o '" + path + "' -intel");
    return path;
}

TEST(DaredCpEngine, ArgumentTablesReachTheTargetFunction)
{
    TemporaryDirectory directory;
    const std::string key = (directory / "sign.pem").string();
    shell("openssl genrsa -traditional -out '" + key + "' 2048 2>&1");
    withEngine("fixture", [&](Torvex& engine) {
        setenv("TMPDIR", directory.path().c_str(), 1);
        const std::string password = "0123456789abcdef0123456789ABCDEF";
        struct Row
        {
            std::vector<std::string> arguments;
            std::string expected; // the table without signspec and certspec, keys in order
        };
        const std::string debugOptions = R"({"print-seccfg-info":false,"print-cert-info":false,"allow-irreversible":false})";
        const Row rows[] = {
            {{"--target=" + kChip + "-cpu1_jtag", "--swrv=40", "--debug-password=" + password},
                " chip=" + kChip + " debug_password=" + password + " debugopts=" + debugOptions +
                    " hsmrt_swrv=32 kernel_swrv=32 name=29H85XTU9,TU8-CPU1_JTAG-CP port=jtag"},
            {{"--target=" + kChip + "-CPU1_JTAG-cp", "--hsmrt-swrv=7", "--print-seccfg-info", "--allow-irreversible"},
                " chip=" + kChip +
                    R"( debugopts={"print-seccfg-info":true,"print-cert-info":false,"allow-irreversible":true})" +
                    " hsmrt_swrv=7 kernel_swrv=1 name=29H85XTU9,TU8-CPU1_JTAG-CP port=jtag"},
            {{"--target=" + kChip + "-CPU1_UART-CP", "--swrv=5", "--hsm-runtime=rt.hex"},
                " chip=" + kChip + " debugopts=" + debugOptions +
                    " hsm_runtime=rt.hex kernel_swrv=5 name=29H85XTU9,TU8-CPU1_UART-CP port=serial"},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.expected);
            recordedCalls(engine);
            std::vector<std::string> arguments = row.arguments;
            arguments.insert(arguments.end(), {"--sign-key-file=" + key, "--seccfg=" + profile("valid.lua"),
                (directory / "table.raz").string()});
            RazCommandState state;
            runDaredCp(state, engine, commandLineOptions("dared-cp", arguments));
            const rapidjson::Document calls = recordedCalls(engine);
            bool found = false;
            for (const auto& call : calls.GetArray())
            {
                if (std::string(call["call"].GetString()) != "defineCpTargetFromCli")
                    continue;
                found = true;
                rapidjson::Document copy;
                copy.CopyFrom(call, copy.GetAllocator());
                auto& table = copy["args"];
                ASSERT_TRUE(table.HasMember("signspec") && table.HasMember("certspec"));
                rapidjson::Document signspec;
                signspec.Parse(table["signspec"].GetString());
                EXPECT_TRUE(signspec.IsObject() && signspec.HasMember("key"));
                table.RemoveMember("signspec");
                table.RemoveMember("certspec");
                EXPECT_EQ(recordedArguments(copy), "defineCpTargetFromCli:" + row.expected);
            }
            EXPECT_TRUE(found) << state.message;
        }
    });
    boost::filesystem::remove(directory / "table.raz");
    boost::filesystem::remove(directory / "sign.pem");
    EXPECT_TRUE(boost::filesystem::directory_iterator(directory.path()) == boost::filesystem::directory_iterator());
}

struct SignedBuild
{
    const char* what;
    std::string target;
    std::vector<std::string> options;
    std::string publicKeyDer;
    std::vector<std::string> secrets; // texts the package must not hold, as they are and in Base64
    bool encrypted = false;
    std::string signatureAlgorithm; // as openssl names it; empty: not looked at
    std::string debugPassword;      // the configuration's (empty: none, or the JTAG configuration's empty one)
};

void expectSignedPackage(const TemporaryDirectory& directory, const std::string& package, const SignedBuild& build)
{
    boost::shared_ptr<ProgData> image;
    ASSERT_TRUE(RazBuilder::getProgDataFromRaz(package, kPassphrase, std::string(), image) && image)
        << RazBuilder::mStaticErrorString;
    for (const uint32_t window : kWindows)
    {
        const std::vector<uint8_t> block = image->getBinaryBlock(window, 0x800, 0xFF);
        ASSERT_GE(block.size(), 1984u);
        EXPECT_EQ(block[1976], 0x55);
    }
    const std::vector<uint8_t> area = image->getBinaryBlock(kCpu1Certificate, 4096, 0x00);
    uint64_t length = 0;
    ASSERT_TRUE(TiCertificateParser::isCertificate(area, &length));
    ASSERT_LE(length, area.size());
    const std::vector<uint8_t> certificate(area.begin(), area.begin() + length);
    EXPECT_EQ(certificatePublicKey(directory, certificate), build.publicKeyDer);
    if (!build.signatureAlgorithm.empty())
    {
        EXPECT_EQ(signatureAlgorithmOf(directory, certificate), build.signatureAlgorithm);
    }

    std::string stored = hextest::readFile(package);
    // The debug password travels in the package's configuration, for the probe's target script; the
    // passphrase keeps it out of the file's plain text.
    EXPECT_EQ(stored.find(kDebugPassword), std::string::npos);
    for (const auto& [address, bytes] : image->mSegments)
        stored.append(bytes.begin(), bytes.end());
    // The application's plain text is gone from an encrypted package.
    EXPECT_EQ(stored.find("CODECODECODE") == std::string::npos, build.encrypted) << build.what;
    RazPackageDescription description;
    std::string error;
    ASSERT_TRUE(readRazPackageDescription(package, kPassphrase, description, error)) << error;
    EXPECT_EQ(description.configuration.find("certspec"), std::string::npos);
    rapidjson::Document configuration;
    configuration.Parse(description.configuration.c_str());
    ASSERT_TRUE(configuration.IsObject() && configuration.HasMember("global")) << description.configuration;
    const auto password = configuration["global"].FindMember("debug_password");
    EXPECT_EQ(password != configuration["global"].MemberEnd() ? password->value.GetString() : "",
        build.debugPassword) << build.what;
    stored += description.configuration;
    for (const std::string& secret : build.secrets)
    {
        EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
        if (secret.size() < 12)
            continue;
        // Inside a longer Base64 text the secret starts at one of three byte offsets of a group.
        for (std::size_t skip = 0; skip < 3; ++skip)
        {
            const std::string base64 =
                Botan::base64_encode(reinterpret_cast<const uint8_t*>(secret.data()) + skip, secret.size() - skip);
            EXPECT_EQ(stored.find(base64.substr(0, base64.size() - 4)), std::string::npos) << base64;
        }
    }
}

TEST(DaredCpEngine, SignedPackagesHoldTheBlocksAndNoSecret)
{
    TemporaryDirectory directory;
    const std::string image = applicationHex(directory);
    const std::string key = (directory / "sign.pem").string();
    shell("openssl genrsa -traditional -out '" + key + "' 2048 2>&1");
    const std::string keyPublic = publicKeyOf(directory, key);

    const std::string keyset = (directory / "keys.session").string();
    std::string error;
    ASSERT_TRUE(generateSessionFile(keyset, kKeysetPassword, "cp", "secp256r1", "secp384r1", error)) << error;
    SessionKeys keys;
    ASSERT_TRUE(KeysetSession::unlockKeys(keyset, kKeysetPassword, keys, error)) << error;
    SecretText smek;
    ASSERT_TRUE(KeysetSession::keyValue(keys, "smek", smek, error)) << error;
    const std::string smekText(smek.begin(), smek.end());
    const auto smekBytes = Botan::base64_decode(smekText);

    sectest::SoftHsmToken token;
    const std::string tokenKey = (directory / "token.pem").string();
    shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + tokenKey + "' 2>&1");
    token.importKey(tokenKey, "0a");
    const std::string tokenPublic = token.publicKeyDer("0a");
    const auto hash = Botan::HashFunction::create_or_throw("SHA-256");
    hash->update(tokenPublic);
    const std::string tokenFingerprint = Botan::hex_encode(hash->final());

    const std::string settings = std::string("pkcs11-providers=") + sectest::SoftHsmToken::kProvider + "\n";
    withEngine("fixture", [&](Torvex& engine) {
        setenv("TMPDIR", directory.path().c_str(), 1);
        const SignedBuild builds[] = {
            {"key file", "-CPU1_JTAG", {"--sign-key-file=" + key, "--debug-password=" + kDebugPassword}, keyPublic,
                pemSecrets(key), false, "", kDebugPassword},
            {"keyset", "-CPU1-JTAG", {"--keyset=" + keyset, "--keyset-password=" + kKeysetPassword, "--encrypt"}, "",
                {kKeysetPassword, smekText, std::string(smekBytes.begin(), smekBytes.end())}, true, "", ""},
            {"token", "-CPU1_UART", {"--sign-pubkey-fp=" + tokenFingerprint, "--pkcs11-pin=" + std::string(sectest::SoftHsmToken::kPin)},
                tokenPublic, {std::string("\"pin\":\"") + sectest::SoftHsmToken::kPin, "--pkcs11-pin"}, false,
                "sha512WithRSAEncryption", ""},
        };
        int number = 0;
        for (SignedBuild build : builds)
        {
            SCOPED_TRACE(build.what);
            const std::string package = (directory / ("signed" + std::to_string(number++) + ".raz")).string();
            std::vector<std::string> arguments = build.options;
            // A configuration stays defined in the engine for the process: each build names its own target.
            arguments.insert(arguments.end(), {"--target=" + kChip + build.target, "--passphrase=" + kPassphrase,
                "--seccfg=" + profile("valid.lua"), image, package});
            RazCommandState state;
            ASSERT_TRUE(runDaredCp(state, engine, commandLineOptions("dared-cp", arguments))) << state.message;
            if (build.publicKeyDer.empty())
            {
                SecretText privateKey;
                std::string fingerprint;
                ASSERT_TRUE(loadSessionPrivateKey(keyset, kKeysetPassword, kSecondaryKeySet, "SHA-256", privateKey,
                    fingerprint, error)) << error;
                const std::string body(privateKey.begin(), privateKey.end());
                const std::string pem = (directory / "keyset-key.pem").string();
                hextest::writeFile(pem, "-----BEGIN PRIVATE KEY-----\n" + body + "\n-----END PRIVATE KEY-----\n");
                build.publicKeyDer = publicKeyOf(directory, pem);
                boost::filesystem::remove(pem);
                // The Manufacturer key's private scalar (in the ECPrivateKey: INTEGER 1, then the OCTET STRING),
                // as bytes and as the signing specification's Base64 text spells it.
                const auto der = Botan::base64_decode(body);
                const uint8_t marker[] = {0x02, 0x01, 0x01, 0x04};
                const auto found = std::search(der.begin(), der.end(), std::begin(marker), std::end(marker));
                ASSERT_LT(found + 5, der.end());
                const std::size_t scalar = std::size_t(found - der.begin()) + 5;
                const std::size_t scalarLength = *(found + 4);
                ASSERT_LE(scalar + scalarLength, der.size());
                build.secrets.emplace_back(der.begin() + scalar, der.begin() + scalar + scalarLength);
                const std::size_t group = (scalar + 2) / 3; // the first Base64 group wholly inside the scalar
                build.secrets.push_back(body.substr(group * 4, ((scalar + scalarLength) / 3 - group) * 4));
            }
            expectSignedPackage(directory, package, build);
        }
    }, &settings);
}

// A Lua error out of the target function reaches the user without the specifications and the debug password
// that the function was given.
TEST(DaredCpEngine, TargetFunctionErrorsQuoteNoSecret)
{
    TemporaryDirectory directory;
    const std::string key = (directory / "sign.pem").string();
    shell("openssl genrsa -traditional -out '" + key + "' 2048 2>&1");
    std::vector<std::string> secrets = pemSecrets(key);
    secrets.push_back(kDebugPassword);
    const std::string package = (directory / "raise.raz").string();
    withEngine("fixture", [&](Torvex& engine) {
        setenv("TMPDIR", directory.path().c_str(), 1);
        recordedCalls(engine);
        RazCommandState state;
        EXPECT_FALSE(runDaredCp(state, engine, commandLineOptions("dared-cp",
            {"--target=" + kChip + "-CPU1_RAISE_JTAG", "--sign-key-file=" + key, "--debug-password=" + kDebugPassword,
                "--seccfg=" + profile("valid.lua"), package})));
        EXPECT_EQ(state.exitStatus, 1);
        EXPECT_EQ(state.message.rfind("Unable to call function (targets_29H85x.defineCpTargetFromCli). ", 0), 0u)
            << state.message;
        EXPECT_NE(state.message.find("attempt to index a nil value"), std::string::npos) << state.message;

        const rapidjson::Document calls = recordedCalls(engine);
        bool reached = false;
        for (const auto& call : calls.GetArray())
        {
            if (std::string(call["call"].GetString()) != "defineCpTargetFromCli")
                continue;
            reached = true;
            EXPECT_STREQ(call["args"]["debug_password"].GetString(), kDebugPassword.c_str());
            secrets.push_back(call["args"]["signspec"].GetString());
            secrets.push_back(call["args"]["certspec"].GetString());
        }
        EXPECT_TRUE(reached);
        for (const std::string& secret : secrets)
            EXPECT_EQ(state.message.find(secret), std::string::npos) << secret;
        EXPECT_EQ(state.message.find("\"key\""), std::string::npos);
    });
    EXPECT_FALSE(boost::filesystem::exists(package));
    boost::filesystem::remove(key);
    EXPECT_TRUE(boost::filesystem::directory_iterator(directory.path()) == boost::filesystem::directory_iterator());
}

// dared's check of a binary that carries its own security configuration: severe findings need the
// acknowledgement; a binary without one passes.
TEST(DaredCpEngine, BinarySeccfgReviewOfDared)
{
    TemporaryDirectory directory;
    const std::string plain = applicationHex(directory);
    withEngine("shipped", [&](Torvex& engine) {
        TiC29SeccfgGenerator generator;
        ASSERT_TRUE(generator.init()) << generator.getLastError();
        generator.setDevice(kChip);
        ASSERT_TRUE(generator.generateFromFile(profile("lockout.lua"))) << generator.getLastError();
        ProgData image(true, 1);
        for (int cpu = 0; cpu < 3; ++cpu)
        {
            std::vector<uint8_t> block;
            ASSERT_TRUE(generator.getSeccfg("CPU" + std::to_string(cpu + 1), block));
            ASSERT_TRUE(image.addSegment(static_cast<int>(kWindows[cpu]), block));
        }
        const std::string locked = (directory / "locked.hex").string();
        hextest::writeFile(locked, HexData::encode(image));
        const std::string target = "--target=" + kChip + "-CPU1_JTAG";

        RazCommandState refused;
        EXPECT_FALSE(reviewBinarySeccfg(refused, engine, commandLineOptions("dared-cp", {target, locked}), false));
        EXPECT_EQ(refused.exitStatus, 3);
        EXPECT_EQ(refused.message.rfind("Refusing to write the raz: ", 0), 0u) << refused.message;
        RazCommandState allowed;
        EXPECT_TRUE(reviewBinarySeccfg(allowed, engine, commandLineOptions("dared-cp", {target, locked}), true))
            << allowed.message;
        RazCommandState none;
        EXPECT_TRUE(reviewBinarySeccfg(none, engine, commandLineOptions("dared-cp", {target, plain}), false))
            << none.message;
        RazCommandState unsupported;
        EXPECT_FALSE(reviewBinarySeccfg(unsupported, engine, commandLineOptions("dared-cp", {"--target=28P65x", plain}), false));
        EXPECT_EQ(unsupported.message, "Unsupported target.");
    });
}

} // namespace dared_cp_engine_test_cases
