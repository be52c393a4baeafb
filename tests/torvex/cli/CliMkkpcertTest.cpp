// tvx-cli mkkpcert as a process, tried as a new user would after mkkeys: the certificate it writes (checked
// with openssl against the fingerprints mkkeys printed), its lines, a password that never shows, and the
// refusals of the key material with their statuses; then the signing keys on SoftHSM2 tokens, found by
// their fingerprints through the "pkcs11-providers" setting.
#include "../../hex/HexTestSupport.h"
#include "../../security/SoftHsmToken.h"
#include "CliProcess.h"
#include "kpcert/KpCertTestSupport.h"
#include "security/TiCertificateParser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <sys/stat.h>

using hextest::TemporaryDirectory;
using ::testing::HasSubstr;
using ::testing::Not;

namespace cli_mkkpcert_test_cases {

// Also placed between single quotes in a Python script below, so it must not contain a quote or a
// backslash. The refused password "wrong-" plus this one still contains it, so the search for it
// in the output covers that row as well.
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
    // Both fingerprints are 64 upper-case hex digits, or empty when the output of mkkeys did not
    // have the expected lines.
    std::string smpkFingerprint;
    std::string bmpkFingerprint;
};

// Makes k.session in the given directory, so call it once per directory: mkkeys refuses a path
// that exists. GoogleTest's ASSERT macros need a function returning void, so a failure here is
// recorded, the test goes on, and the caller may get empty fingerprints.
MadeKeyset makeKeyset(const TemporaryDirectory& directory)
{
    MadeKeyset keyset{(directory / "k.session").string(), "", ""};
    const CliResult made =
        runTool("mkkeys", {"--keyset-password=" + kKeysetPassword, "--key-algorithm=secp384r1", keyset.path});
    EXPECT_EQ(made.status, 0) << made.err;
    std::smatch match;
    // The two fingerprint lines have to follow each other directly, and the match refers to
    // made.err, which stays alive until the groups are copied into the keyset.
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
    // Takes the public key out of the certificate, rewrites it as DER and hashes that. The DER of
    // the key is what mkkeys fingerprints, so the two values can be compared directly.
    std::string digest = kptest::run("openssl x509 -inform DER -in '" + path +
                                     "' -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r");
    // With -r the digest comes first, followed by the name of the input; the first 64 characters
    // are the 32 bytes of SHA-256 in hex.
    digest = digest.substr(0, 64);
    // The digest arrives in lower case and mkkeys prints upper case. The inner cast is needed
    // because std::toupper is undefined for a negative char.
    for (char& c : digest)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return digest;
}

// The stand-in TI FEK's public key, as DER.
std::string fekPublicKey()
{
    // Returns the path of the file, which is what --ti-fek takes, and not the key itself. The
    // static makes the first call write the file and later calls share it.
    static const std::string path = kptest::writeTemporary(kptest::publicKeyDer("fek"));
    return path;
}

void expectKeysetPasswordHidden(const CliResult& result)
{
    EXPECT_THAT(result.out, Not(HasSubstr(kKeysetPassword)));
    EXPECT_THAT(result.err, Not(HasSubstr(kKeysetPassword)));
}

// Follows one keyset through the tools: mkkeys makes it, mkkpcert signs with it, openssl ties each
// certificate to its fingerprint, a second certificate shows the encrypted SMEK, dared-kp accepts
// the first one, and a repeated run is refused.
TEST(CliMkkpcert, AfterMkkeysWritesADualCertificateOnce)
{
    TemporaryDirectory directory;
    const MadeKeyset keyset = makeKeyset(directory);
    const std::string out = (directory / "out.bin").string();
    // The output path stays last: the run with a payload key replaces the last element, and the
    // final run repeats the list unchanged to meet the existing file.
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
    // Kept in memory so that the end of the test can show the refused second run changed no byte.
    const kptest::Bytes file = kptest::readBytes(out);
    const kptest::KpPayload payload = kptest::splitPayload(file);
    // A dual certificate has two parts; stopping here keeps openssl from being run on an empty
    // second one.
    ASSERT_FALSE(payload.secondary.empty());
    EXPECT_TRUE(kptest::opensslVerifies(payload.primary));
    EXPECT_TRUE(kptest::opensslVerifies(payload.secondary));
    // The primary certificate carries the Secondary key, the secondary one the Backup key.
    EXPECT_EQ(subjectKeyFingerprint(payload.primary), keyset.smpkFingerprint);
    EXPECT_EQ(subjectKeyFingerprint(payload.secondary), keyset.bmpkFingerprint);

    // With a payload key of its own, the SMEK field decrypts to the keyset's SMEK, both read by python3-cryptography.
    const std::string keyed = (directory / "keyed.bin").string();
    const std::string payloadKeyPath = (directory / "payload.key").string();
    const kptest::SecretBytes payloadKey = kptest::payloadKey();
    // Written as raw bytes, not as hex, because the Python script below passes the file's content
    // straight to AES as the key.
    hextest::writeFile(payloadKeyPath, std::string(payloadKey.begin(), payloadKey.end()));
    std::vector<std::string> keyedArguments = arguments;
    // Takes the place of the first run's output path, which exists by now and would be refused.
    keyedArguments.back() = keyed;
    keyedArguments.insert(keyedArguments.begin(), "--aes256=" + payloadKeyPath);
    const CliResult keyedRun = runTool("mkkpcert", keyedArguments);
    ASSERT_EQ(keyedRun.status, 0) << keyedRun.err;
    // The key must not appear in the output as hex in either case, so both spellings are searched
    // for.
    const std::string payloadKeyHex = kptest::hex(kptest::Bytes(payloadKey.begin(), payloadKey.end()));
    std::string upperPayloadKeyHex = payloadKeyHex;
    for (char& c : upperPayloadKeyHex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& secret : {payloadKeyHex, upperPayloadKeyHex})
        EXPECT_THAT(keyedRun.out + keyedRun.err, Not(HasSubstr(secret)));
    const auto parser = kptest::parsed(kptest::splitPayload(kptest::readBytes(keyed)).primary);
    // The field is optional in the parsed certificate and is dereferenced below, so its absence
    // has to end the test here.
    ASSERT_TRUE(parser->aesEncSmek.has_value());
    int pythonStatus = -1;
    // Opens the keyset without the program's own code. PBKDF2 with the stored salt gives 32 bytes,
    // which Fernet wants in URL-safe base64; the token inside data decrypts to JSON holding the
    // SMEK. The certificate's field is then decrypted by AES-CBC with the payload key and the IV
    // from the certificate. The plaintext may be longer than the SMEK, so its first 32 bytes are
    // compared.
    const std::string smekMatches = hextest::runPython(
        "import base64, json\n"
        "from cryptography.fernet import Fernet\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "from cryptography.hazmat.primitives.hashes import SHA256\n"
        "from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC\n"
        "envelope = json.load(open('" + keyset.path + "'))\n"
        "key = PBKDF2HMAC(SHA256(), 32, base64.b64decode(envelope['salt']), 100000).derive(b'" + kKeysetPassword +
        "')\n"
        "inner = json.loads(Fernet(base64.urlsafe_b64encode(key)).decrypt(base64.b64decode(envelope['data'])))\n"
        "smek = base64.b64decode(inner['keys']['smek']['value'])\n"
        "decryptor = Cipher(algorithms.AES(open('" + payloadKeyPath + "', 'rb').read()), modes.CBC(bytes.fromhex('" +
        kptest::hex(parser->aesEncSmek->iv) + "'))).decryptor()\n"
        "plain = decryptor.update(bytes.fromhex('" + kptest::hex(parser->aesEncSmek->encryptedData) +
        "')) + decryptor.finalize()\n"
        "print(len(smek) == 32 and plain[:32] == smek)\n",
        &pythonStatus);
    // Both checks are needed: an exception in the script gives a non-zero status, while a wrong
    // SMEK ends with status 0 and prints False.
    EXPECT_EQ(pythonStatus, 0) << smekMatches;
    EXPECT_EQ(smekMatches, "True\n");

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

// The rows share one good keyset and one output path, and each spoils a single part of the key
// material. A missing PIN is a mistake in the arguments and ends with status 2; material that
// cannot be used ends with status 1.
TEST(CliMkkpcert, KeyMaterialRefusals)
{
    TemporaryDirectory directory;
    const MadeKeyset keyset = makeKeyset(directory);
    const std::string fek = "--ti-fek=" + fekPublicKey();
    const std::string out = (directory / "out.bin").string();
    // A validity with a time zone, which the certificate's UTCTime cannot carry.
    const std::string zoned = (directory / "zoned.json").string();
    // Ten digits and an offset, where the form named in the refusal has twelve digits, seconds
    // included, and a closing Z.
    hextest::writeFile(zoned, R"({"primary": {"not_before": "2501011200+0100"}})");
    struct Row
    {
        std::vector<std::string> arguments;
        int status;
        // The text between "Error: " and the newline. Left empty for the missing test vectors,
        // where the loop compares the start of the message alone.
        std::string error;
    };
    // The paths missing.pem, out.bin.key and none.json are not created, so their rows meet a file
    // that is not there. The row without --pkcs11-pin also lacks the keyset password, yet the PIN
    // is what the refusal asks for.
    const Row rows[] = {
        {{fek, "--keyset=" + keyset.path, "--keyset-password=" + kKeysetPassword, "--test-vectors=" + zoned, out}, 1,
            "The primary certificate's not_before '2501011200+0100' is not a UTCTime (YYMMDDHHMMSSZ)."},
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
    // A failing stat means there is no file. One check after the loop is enough because the rows
    // all name the same output path.
    EXPECT_NE(::stat(out.c_str(), &status), 0);
}

// The SHA-256 fingerprint of a key's SubjectPublicKeyInfo, in upper case.
std::string fingerprintOf(const kptest::Bytes& publicKeyDer)
{
    // Hashes the bytes as they are given, so they must be the DER of a SubjectPublicKeyInfo. For
    // the same key the result then equals subjectKeyFingerprint of its certificate, which the
    // token test relies on.
    std::string digest = kptest::hex(kptest::sha("SHA-256", publicKeyDer));
    for (char& c : digest)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return digest;
}

const std::string kProviders = std::string("pkcs11-providers=") + sectest::SoftHsmToken::kProvider;

// Like runTool for mkkpcert, with the providers setting handed over as TVX_FAKE_SETTING. Passing
// "pkcs11-providers=" with nothing after it gives a run with no provider configured.
CliResult runWithProviders(const std::vector<std::string>& arguments, const std::string& setting = kProviders)
{
    std::vector<std::string> line{"mkkpcert"};
    line.insert(line.end(), arguments.begin(), arguments.end());
    return runCli(fakeStage().program(), line, {{"TVX_FAKE_SETTING", setting}});
}

// A second token in the same SoftHSM2 configuration, so a key can sit on another slot.
void importOnSecondToken(const std::string& pemPath, const std::string& idHex)
{
    // With --free the tool takes a slot that is not initialized yet, so the token already there is
    // kept. Both tokens get the same PIN because mkkpcert is given a single --pkcs11-pin for its
    // two signing keys.
    sectest::runChecked(std::string("softhsm2-util --init-token --free --label torvex-backup --pin ") +
                        sectest::SoftHsmToken::kPin + " --so-pin 87654321");
    sectest::runChecked("softhsm2-util --import '" + pemPath + "' --token torvex-backup --label backup --id " + idHex +
                        " --pin " + sectest::SoftHsmToken::kPin);
}

struct TokenRun
{
    kptest::KeyPairCase keys;
    // Puts the Backup key on the second token; otherwise both keys sit on the first one under
    // different ids.
    bool twoSlots;
    bool withKeyset; // the default --keys, SMEK and BMEK from a keyset; else --keys=smpk,bmpk alone
};

// The expected fingerprints come from the key files, not from the tokens, and go to mkkpcert as
// options. The certificates must then carry exactly these keys, which shows that the lookup found
// each one and did not swap them.
TEST(CliMkkpcert, SigningKeysOnTokensFoundByTheirFingerprints)
{
    TemporaryDirectory directory;
    const MadeKeyset keyset = makeKeyset(directory);
    const std::string payloadKeyPath = (directory / "payload.key").string();
    const kptest::SecretBytes payloadKey = kptest::payloadKey();
    hextest::writeFile(payloadKeyPath, std::string(payloadKey.begin(), payloadKey.end()));
    // The same key as in the file, held as plain bytes for the signature checks below.
    const kptest::Bytes payloadKeyBytes(payloadKey.begin(), payloadKey.end());
    // The rows mix RSA and elliptic curve keys, both orders of size, one and two slots, and runs
    // with and without a keyset. Scheme 1 asks for PSS and is paired with RSA keys here.
    const TokenRun runs[] = {
        {{"rsa-4096", "rsa-2048", 0}, false, true},
        {{"rsa-4096", "rsa-2048", 0}, true, false},
        {{"rsa-2048", "rsa-4096", 1}, false, false},
        {{"rsa-2048", "rsa-4096", 1}, true, true},
        {{"p-256", "p-384", 0}, false, false},
        {{"p-384", "p-256", 0}, true, false},
    };
    int number = 0;
    for (const TokenRun& run : runs)
    {
        SCOPED_TRACE(kptest::caseName(run.keys) + (run.twoSlots ? " two slots" : " one slot"));
        // Made anew for each run, since the ids 01 and 02 are used again for other keys.
        sectest::SoftHsmToken softHsm;
        softHsm.importKey(kptest::keyPath(run.keys.secondary), "01");
        if (run.twoSlots)
            importOnSecondToken(kptest::keyPath(run.keys.backup), "02");
        else
            softHsm.importKey(kptest::keyPath(run.keys.backup), "02");
        const std::string smpk = fingerprintOf(kptest::publicKeyDer(run.keys.secondary));
        const std::string bmpk = fingerprintOf(kptest::publicKeyDer(run.keys.backup));
        // The number goes up after use, from token-0.bin to token-5.bin, because mkkpcert does not
        // write over an existing certificate.
        const std::string out = (directory / ("token-" + std::to_string(number++) + ".bin")).string();
        std::vector<std::string> arguments = {"--ti-fek=" + fekPublicKey(), "--sign-pubkey-fp=" + smpk,
            "--sign-pubkey-fp-backup=" + bmpk, "--pkcs11-pin=" + std::string(sectest::SoftHsmToken::kPin),
            "--aes256=" + payloadKeyPath, out};
        if (run.keys.scheme == 1)
            arguments.insert(arguments.begin(), "--signing-algorithm=pss");
        // Inserting at the front keeps the output path last. Without a keyset the run has no
        // encryption keys to offer, so --keys must be narrowed to the two signing keys.
        if (run.withKeyset)
            arguments.insert(arguments.begin(), {"--keyset=" + keyset.path, "--keyset-password=" + kKeysetPassword});
        else
            arguments.insert(arguments.begin(), "--keys=smpk,bmpk");

        const CliResult result = runWithProviders(arguments);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_THAT(result.err, ::testing::StartsWith("Opening the Manufacturer keys on their token...\n"));
        EXPECT_THAT(result.err, ::testing::EndsWith("\nCreated " + out + ".\n"));
        EXPECT_THAT(result.err, Not(HasSubstr("--pkcs11-pin")));
        expectKeysetPasswordHidden(result);

        const kptest::KpPayload payload = kptest::splitPayload(kptest::readBytes(out));
        ASSERT_FALSE(payload.secondary.empty());
        EXPECT_TRUE(kptest::opensslVerifies(payload.primary));
        EXPECT_TRUE(kptest::opensslVerifies(payload.secondary));
        EXPECT_EQ(subjectKeyFingerprint(payload.primary), smpk);
        EXPECT_EQ(subjectKeyFingerprint(payload.secondary), bmpk);
        // The payload key signed by each token key, as the device checks it.
        using Oids = TiCertificateParser::TiOids;
        // Both signatures of the payload key are read from the primary certificate, the Backup
        // key's included. Each is checked against the bytes written to the key file, with the
        // public key of its own signer and the padding that key and scheme call for.
        EXPECT_TRUE(kptest::opensslVerifiesSignature(run.keys.secondary, payloadKeyBytes,
            kptest::payloadKeySignature(kptest::extensionValue(payload.primary, Oids::ENC_SMPK_SIGNED_AES),
                run.keys.secondary),
            kptest::signsWithPss(run.keys.secondary, run.keys.scheme)));
        EXPECT_TRUE(kptest::opensslVerifiesSignature(run.keys.backup, payloadKeyBytes,
            kptest::payloadKeySignature(kptest::extensionValue(payload.primary, Oids::ENC_BMPK_SIGNED_AES),
                run.keys.backup),
            kptest::signsWithPss(run.keys.backup, run.keys.scheme)));
        // The encryption keys are programmed only when --keys names them.
        if (run.withKeyset)
            EXPECT_THAT(result.err, HasSubstr("OTP SMEK (primary encryption key): Programmed"));
        else
            EXPECT_THAT(result.err, Not(HasSubstr("OTP SMEK")));
    }
}

// One token holds three kinds of key: one that signs, one that asks for its PIN at each signature,
// and a public key without its private half. The rows use them to stop the run at the lookup, at
// the opening or at the signing.
TEST(CliMkkpcert, TokenRefusals)
{
    TemporaryDirectory directory;
    sectest::SoftHsmToken softHsm;
    softHsm.importKey(kptest::keyPath("rsa-2048"), "01");
    // A key that wants its PIN before every signature: the session's login does not cover its signatures.
    sectest::runChecked(std::string("pkcs11-tool --module ") + sectest::SoftHsmToken::kProvider + " --slot " +
        std::to_string(softHsm.slot()) + " --login --pin " + sectest::SoftHsmToken::kPin +
        " --keypairgen --key-type rsa:2048 --id 0a --label pin-per-signature --always-auth");
    // This pair is generated on the token and has no key file, so its public key is read back by
    // its id to get the fingerprint.
    const std::string pinPerSignature = softHsm.publicKeyDer("0a");
    const std::string cannotSign = fingerprintOf(kptest::Bytes(pinPerSignature.begin(), pinPerSignature.end()));
    const std::string canSign = fingerprintOf(kptest::publicKeyDer("rsa-2048"));
    // A public key whose private half is not on the token: found by the lookup, refused when opened.
    const std::string publicOnly = kptest::writeTemporary(kptest::publicKeyDer("p-256"));
    sectest::runChecked(std::string("pkcs11-tool --module ") + sectest::SoftHsmToken::kProvider + " --slot " +
        std::to_string(softHsm.slot()) + " --login --pin " + sectest::SoftHsmToken::kPin + " --write-object '" +
        publicOnly + "' --type pubkey --id 03 --label public-only");
    const std::string noPrivateKey = fingerprintOf(kptest::publicKeyDer("p-256"));
    const std::string fek = "--ti-fek=" + fekPublicKey();
    const std::string out = (directory / "out.bin").string();
    // The digits are searched for in standard error after each row, so a refused PIN that was
    // echoed would fail the test.
    const std::string wrongPin = "--pkcs11-pin=975310";
    const std::string single[] = {"--keycnt=1", "--keys=smpk"};
    // Completes the arguments of a run with a single key. line({"a"}) gives the FEK option,
    // --keycnt=1, --keys=smpk, a and the output path; the vector is taken by value, so the
    // caller's list is not changed.
    const auto line = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), std::begin(single), std::end(single));
        arguments.insert(arguments.begin(), fek);
        arguments.push_back(out);
        return arguments;
    };
    // Begins with a space because it follows the full stop of the signing error on the same line.
    const std::string pinPolicy = " Each Manufacturer key signs twice here, so a token that asks for the PIN before "
                                  "every signature refuses the second; give the key a PIN policy that covers a session.";
    struct Row
    {
        std::vector<std::string> arguments;
        std::string setting;
        int status;
        // Start and end are compared separately, since some messages have a middle part that the
        // row does not fix. An empty end matches any text, which suits the rows whose start
        // already holds the complete message.
        std::string start;
        std::string end;
    };
    // The lookup fails for the 64 letters A, a full-length fingerprint that no key here has, and
    // for the 40 letters b, shorter than a SHA-256. In the Backup rows the Secondary fingerprint
    // is a good one, so the error has to name the Backup key. The last row's keyset does not
    // exist, yet the refusal is about the PIN, which shows the order of the checks.
    const Row rows[] = {
        {line({"--sign-pubkey-fp=" + cannotSign, "--pkcs11-pin=1234"}), kProviders, 1,
            "Error: Unable to sign the payload key: PKCS11 C_Sign failed: CKR_USER_NOT_LOGGED_IN.", pinPolicy + "\n"},
        {line({"--sign-pubkey-fp=" + canSign, wrongPin}), kProviders, 1,
            "Error: Unable to open the Secondary Manufacturer key: ", ".\n"},
        {{fek, "--keys=smpk,bmpk", "--sign-pubkey-fp=" + canSign, "--sign-pubkey-fp-backup=" + noPrivateKey,
             "--pkcs11-pin=1234", out},
            kProviders, 1, "Error: Unable to open the Backup Manufacturer key: no private key on the token with id 03.\n",
            ""},
        {{fek, "--keys=smpk,bmpk", "--sign-pubkey-fp=" + canSign, "--sign-pubkey-fp-backup=" + std::string(40, 'b'),
             "--pkcs11-pin=1234", out},
            kProviders, 1, "Error: Unable to find the Backup Manufacturer key: ", ".\n"},
        {line({"--sign-pubkey-fp=" + std::string(64, 'A'), "--pkcs11-pin=1234"}), kProviders, 1,
            "Error: Unable to find the Secondary Manufacturer key: ", ".\n"},
        {line({"--sign-pubkey-fp=" + canSign, "--pkcs11-pin=1234"}), "pkcs11-providers=", 1,
            "Error: Unable to find the Secondary Manufacturer key: no PKCS#11 provider is configured; see the "
            "pkcs11-providers setting.\n", ""},
        // No PIN: refused before the keyset or any provider is looked at.
        {{fek, "--sign-pubkey-fp=" + canSign, "--sign-pubkey-fp-backup=" + canSign, "--keyset=" +
             (directory / "missing.session").string(), out},
            kProviders, 2, "Error: Please specify --pkcs11-pin for the token holding the signing keys.\n", ""},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.start);
        const CliResult result = runWithProviders(row.arguments, row.setting);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.out, "");
        EXPECT_THAT(result.err, Not(HasSubstr("975310")));
        // Progress lines may come before the error, so the comparison starts at the first "Error:
        // ". Without the assertion a missing one would make substr throw.
        const size_t at = result.err.find("Error: ");
        ASSERT_NE(at, std::string::npos) << result.err;
        const std::string error = result.err.substr(at);
        EXPECT_THAT(error, ::testing::StartsWith(row.start));
        EXPECT_THAT(error, ::testing::EndsWith(row.end));
    }
    struct stat status{};
    // Holds for the signing failure too: that row gets as far as using the key and still leaves no
    // output file.
    EXPECT_NE(::stat(out.c_str(), &status), 0);
}

} // namespace cli_mkkpcert_test_cases
