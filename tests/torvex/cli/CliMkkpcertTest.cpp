// tvx-cli mkkpcert as a process, tried as a new user would after mkkeys: the certificate it writes (checked
// with openssl against the fingerprints mkkeys printed), its lines, a password that never shows, and the
// refusals of the key material with their statuses.
#include "../../hex/HexTestSupport.h"
#include "CliProcess.h"
#include "kpcert/KpCertTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <sys/stat.h>

using hextest::TemporaryDirectory;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kKeysetPassword = "kp-Pw-24680";

CliResult runTool(const std::string& command, const std::vector<std::string>& arguments)
{
    std::vector<std::string> line{command};
    line.insert(line.end(), arguments.begin(), arguments.end());
    return runCli(fakeStage().program(), line);
}

// A keyset made by mkkeys (P-384 keys, quick to make) and the SMPK and BMPK fingerprints it printed.
struct MadeKeyset
{
    std::string path;
    std::string smpkFingerprint;
    std::string bmpkFingerprint;
};

MadeKeyset makeKeyset(const TemporaryDirectory& directory)
{
    MadeKeyset keyset{(directory / "k.session").string(), "", ""};
    const CliResult made =
        runTool("mkkeys", {"--keyset-password=" + kKeysetPassword, "--key-algorithm=secp384r1", keyset.path});
    EXPECT_EQ(made.status, 0) << made.err;
    std::smatch match;
    if (std::regex_search(made.err, match,
            std::regex("SMPK fingerprint \\(SHA-256\\): ([0-9A-F]{64})\n  BMPK fingerprint \\(SHA-256\\): ([0-9A-F]{64})")))
    {
        keyset.smpkFingerprint = match[1];
        keyset.bmpkFingerprint = match[2];
    }
    else
        ADD_FAILURE() << made.err;
    return keyset;
}

// The SHA-256 of a certificate's SubjectPublicKeyInfo, as openssl computes it, in upper case.
std::string subjectKeyFingerprint(const kptest::Bytes& certificate)
{
    const std::string path = kptest::writeTemporary(certificate);
    std::string digest = kptest::run("openssl x509 -inform DER -in '" + path +
                                     "' -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r");
    digest = digest.substr(0, 64);
    for (char& c : digest)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return digest;
}

// The stand-in TI FEK's public key, as DER.
std::string fekPublicKey()
{
    static const std::string path = kptest::writeTemporary(kptest::publicKeyDer("fek"));
    return path;
}

void expectKeysetPasswordHidden(const CliResult& result)
{
    EXPECT_THAT(result.out, Not(HasSubstr(kKeysetPassword)));
    EXPECT_THAT(result.err, Not(HasSubstr(kKeysetPassword)));
}

TEST(CliMkkpcert, AfterMkkeysWritesADualCertificateOnce)
{
    TemporaryDirectory directory;
    const MadeKeyset keyset = makeKeyset(directory);
    const std::string out = (directory / "out.bin").string();
    const std::vector<std::string> arguments = {"--ti-fek=" + fekPublicKey(), "--keyset=" + keyset.path,
        "--keyset-password=" + kKeysetPassword, out};
    const CliResult result = runTool("mkkpcert", arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    expectKeysetPasswordHidden(result);
    EXPECT_THAT(result.err, HasSubstr("SMPKH, SMEK, BMPKH and BMEK present"));
    EXPECT_THAT(result.err, ::testing::EndsWith("\nCreated " + out + ".\n"));
    EXPECT_EQ(result.calls, (std::vector<std::string>{"enable 16", "activate 0", "disable"}));

    struct stat status{};
    ASSERT_EQ(::stat(out.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    const kptest::Bytes file = kptest::readBytes(out);
    const kptest::KpPayload payload = kptest::splitPayload(file);
    ASSERT_FALSE(payload.secondary.empty());
    EXPECT_TRUE(kptest::opensslVerifies(payload.primary));
    EXPECT_TRUE(kptest::opensslVerifies(payload.secondary));
    // The primary certificate carries the Secondary key, the secondary one the Backup key.
    EXPECT_EQ(subjectKeyFingerprint(payload.primary), keyset.smpkFingerprint);
    EXPECT_EQ(subjectKeyFingerprint(payload.secondary), keyset.bmpkFingerprint);

    const CliResult explained = runTool("dared-kp", {"--explain-only-json", out});
    EXPECT_EQ(explained.status, 0) << explained.err;
    EXPECT_THAT(explained.out, HasSubstr("\"ok\":true"));

    // Never written over: a second run leaves the first certificate.
    const CliResult again = runTool("mkkpcert", arguments);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err,
        "Error: " + out + " already exists; a key-provisioning certificate is never written over one that is there.\n");
    EXPECT_EQ(kptest::readBytes(out), file);
}

TEST(CliMkkpcert, KeyMaterialRefusals)
{
    TemporaryDirectory directory;
    const MadeKeyset keyset = makeKeyset(directory);
    const std::string fek = "--ti-fek=" + fekPublicKey();
    const std::string out = (directory / "out.bin").string();
    struct Row
    {
        std::vector<std::string> arguments;
        int status;
        std::string error;
    };
    const Row rows[] = {
        {{fek, "--keyset=" + keyset.path, "--keyset-password=wrong-" + kKeysetPassword, out}, 1,
            "Unable to read the Secondary Manufacturer key: invalid password or corrupt session (authentication "
            "failed)."},
        {{"--ti-fek=" + (directory / "missing.pem").string(), "--keyset=" + keyset.path,
             "--keyset-password=" + kKeysetPassword, out},
            1, "Unable to read " + (directory / "missing.pem").string() + "."},
        // Both signing keys on tokens and no encryption key: no keyset, and the lookup needs the providers.
        {{fek, "--keys=smpk,bmpk", "--sign-pubkey-fp=AB", "--sign-pubkey-fp-backup=CD", "--pkcs11-pin=1234", out}, 1,
            "Unable to find the Secondary Manufacturer key: the pkcs11-providers setting cannot be read."},
        {{fek, "--sign-pubkey-fp=AB", "--keyset=" + keyset.path, out}, 2,
            "Please specify --pkcs11-pin for the token holding the signing keys."},
        {{fek, "--keyset=" + keyset.path, "--keyset-password=" + kKeysetPassword, "--aes256=" + out + ".key", out},
            1, "Unable to read " + out + ".key."},
        {{fek, "--keyset=" + keyset.path, "--keyset-password=" + kKeysetPassword,
             "--test-vectors=" + (directory / "none.json").string(), out},
            1, ""},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.error);
        const CliResult result = runTool("mkkpcert", row.arguments);
        EXPECT_EQ(result.status, row.status);
        if (row.error.empty())
            EXPECT_THAT(result.err, ::testing::StartsWith("Error: Unable to read the test vectors: "));
        else
            EXPECT_EQ(result.err, "Error: " + row.error + "\n");
        EXPECT_EQ(result.out, "");
        expectKeysetPasswordHidden(result);
    }
    // Nothing written on any path.
    struct stat status{};
    EXPECT_NE(::stat(out.c_str(), &status), 0);
}

} // namespace
