// The signing-key choice of dared and dared-cp and the specifications built from it, against keys made by
// openssl, keysets made by the product and a SoftHSM2 token, with certificates checked by openssl.
#include "../../hex/HexTestSupport.h"
#include "../../security/SoftHsmToken.h"
#include "../../utils/KeysetTestSupport.h"
#include "FakeEngineInProcess.h"
#include "security/TiCertificateGenerator.h"
#include "torvex/cli/CliOptions.h"
#include "torvex/cli/SigningSpecs.h"
#include "utils/KeysetSession.h"

#include <boost/json.hpp>
#include <boost/program_options.hpp>
#include <botan/auto_rng.h>
#include <botan/base64.h>

#include <gtest/gtest.h>

using namespace cli;
namespace po = boost::program_options;

namespace {

const std::string kKeysetPassword = "signing-Pw-1357";

// Parsed with dared-cp's own option table, so the value types are those the command line gives.
po::variables_map signingOptions(const std::vector<std::string>& arguments)
{
    const CommandOptions table = commandOptions("dared-cp");
    po::options_description description;
    description.add(table.visible).add(table.hidden);
    po::variables_map options;
    po::store(po::command_line_parser(arguments).options(description).run(), options);
    return options;
}

// Lets secrets be compared with string literals and searched with find().
std::string text(const SecretText& secret)
{
    return std::string(secret.begin(), secret.end());
}

// Lower-case hexadecimal of openssl's hash of the public key of `keyArguments`.
std::string opensslKeyHash(const std::string& keyArguments, const std::string& digest)
{
    // The hash is taken over the DER form of the public key, which openssl derives itself, so the
    // expected value does not depend on the code under test. The -r form puts the digest first,
    // and the cut at the blank drops the rest.
    const std::string out =
        sectest::runChecked("openssl pkey " + keyArguments + " -pubout -outform DER | openssl dgst -" + digest + " -r");
    return out.substr(0, out.find(' '));
}

// openssl prints lower-case digits while the product stores upper-case ones. The cast to unsigned
// char is needed because toupper() is undefined for negative values.
std::string upper(std::string hex)
{
    for (char& c : hex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

// The key file and the keyset are made once for the suite and only read by the tests, while the
// engine and the command state are new for each test. A test that needs a changed keyset must
// write it under another name.
class SigningKeyChoice : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The directory has to exist first, because rsaPem() and keyset() dereference the pointer.
        directory = new hextest::TemporaryDirectory;
        sectest::runChecked("openssl genrsa -traditional -out '" + rsaPem() + "' 2048");
        std::string error;
        if (!generateSessionFile(keyset(), kKeysetPassword, "signing", "secp256r1", "secp384r1", error))
            throw std::runtime_error(error);
    }
    static void TearDownTestSuite()
    {
        delete directory;
        directory = nullptr;
    }
    static std::string rsaPem() { return (*directory / "pkcs1.pem").string(); }
    static std::string keyset() { return (*directory / "keys.json").string(); }

    // Reads the expected fingerprint straight from the keyset, past the option handling that the
    // tests check.
    std::string keysetFingerprint(int keySet)
    {
        SecretText key;
        std::string fingerprint;
        std::string error;
        EXPECT_TRUE(loadSessionPrivateKey(keyset(), kKeysetPassword, keySet, "SHA-256", key, fingerprint, error));
        return fingerprint;
    }

    // The choice writes its result back into `options` (fingerprint and, unless the key is on a
    // token, the private key), so the caller's map is changed. The shared state is then handed to
    // buildSigningSpecs().
    bool select(po::variables_map& options)
    {
        return selectSigningKey(state, engine.engine(), options);
    }

    static hextest::TemporaryDirectory* directory;
    FakeEngineInProcess engine;
    RazCommandState state;
};

hextest::TemporaryDirectory* SigningKeyChoice::directory = nullptr;

TEST(FingerprintHashName, FortyDigitsWithoutColonsAndBlanksAreSha1)
{
    EXPECT_EQ("SHA-1", fingerprintHashName(std::string(40, 'a')));
    // Without the colon and the blank, "0a1b2c" gives 6 digits, and 34 more make the 40 of a SHA-1
    // hash.
    EXPECT_EQ("SHA-1", fingerprintHashName("0a:1b 2c" + std::string(34, 'f')));
    EXPECT_EQ("SHA-256", fingerprintHashName(std::string(64, 'a')));
    EXPECT_EQ("SHA-256", fingerprintHashName(std::string(41, 'a')));
    // A dash is not skipped like a colon or a blank, so this counts as 41 characters and falls to
    // SHA-256.
    EXPECT_EQ("SHA-256", fingerprintHashName(std::string(40, 'a') + "-"));
}

TEST_F(SigningKeyChoice, KeyFileBecomesPkcs8ThatOpensslReadsAsTheSameKey)
{
    // The hash name affects the fingerprint only; the key that is returned must be the same for
    // both.
    for (const std::string hash : {"SHA-256", "SHA-1"})
    {
        SecretText key;
        std::string fingerprint;
        ASSERT_TRUE(loadSignatureKeyFile(state, rsaPem(), key, fingerprint, hash)) << state.message;
        EXPECT_EQ(upper(opensslKeyHash("-in '" + rsaPem() + "'", hash == "SHA-1" ? "sha1" : "sha256")), fingerprint);
        const auto der = *directory / "decoded.der";
        // The loaded key is base64 of the DER bytes without PEM lines, so it is decoded and
        // written to a file for openssl to read.
        const auto bytes = Botan::base64_decode(text(key));
        hextest::writeFile(der, std::string(bytes.begin(), bytes.end()));
        // Equal public keys derived from both files show that the conversion kept the key.
        EXPECT_EQ(sectest::runChecked("openssl pkey -in '" + rsaPem() + "' -pubout"),
                  sectest::runChecked("openssl pkey -inform DER -in '" + der.string() + "' -pubout"));
        // The value is placed inside a JSON string later, where a raw line break would not be
        // allowed.
        EXPECT_EQ(std::string::npos, text(key).find('\n'));
    }
}

TEST_F(SigningKeyChoice, KeyFileFailuresHaveTheirTexts)
{
    const auto pkcs8 = *directory / "pkcs8.pem";
    // genpkey writes a PKCS#8 PEM file, unlike the -traditional PKCS#1 file that the fixture makes
    // and the loader accepts.
    sectest::runChecked("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out '" + pkcs8.string() + "'");
    const auto empty = *directory / "empty.pem";
    hextest::writeFile(empty, "");
    struct Case
    {
        std::string path;
        std::string message;
    };
    // The directory exists but cannot be read as a file. /dev/zero opens and reads without error
    // but never ends, so a loader that went on to the end of the file would not return.
    for (const Case& c : {Case{pkcs8.string(), "Error processing signature key: "},
                          Case{(*directory / "missing.pem").string(), "Signature key file not found."},
                          Case{empty.string(), "Signature key file is empty."},
                          Case{directory->path().string(), "Unable to read signature key file."},
                          Case{"/dev/zero", "Unable to read signature key file."}})
    {
        RazCommandState failed;
        SecretText key;
        std::string fingerprint;
        EXPECT_FALSE(loadSignatureKeyFile(failed, c.path, key, fingerprint, "SHA-256"));
        // Compares the start only, because the first case goes on with a detail that is not fixed
        // here.
        EXPECT_EQ(0u, failed.message.rfind(c.message, 0)) << failed.message;
        EXPECT_EQ(1, failed.exitStatus);
    }
}

// The steps run from a matching fingerprint with colons, through a wrong one and one with a blank,
// to a missing file. Each choice is made under a capture because the key file option writes a
// warning to standard error.
TEST_F(SigningKeyChoice, KeyFileWithFingerprintWarnsAndMatchesAnyNotation)
{
    // SHA-1 gives 40 digits; the loop joins its 20 pairs with 19 colons into 59 characters, which
    // must still select SHA-1.
    const std::string hex = opensslKeyHash("-in '" + rsaPem() + "'", "sha1");
    std::string colons;
    for (size_t i = 0; i < hex.size(); i += 2)
        colons += (i ? ":" : "") + hex.substr(i, 2);
    auto options = signingOptions({"--sign-key-file=" + rsaPem(), "--sign-pubkey-fp=" + colons});
    testing::internal::CaptureStderr();
    ASSERT_TRUE(select(options)) << state.message;
    const std::string rule(80, '=');
    EXPECT_EQ("\n" + rule + "\nSECURITY WARNING: File-based private keys are not secure for production use.\n" +
                  "Please use PKCS#11 with a hardware token or HSM (see Torvex manual for details).\n" + rule + "\n\n",
              testing::internal::GetCapturedStderr());
    // The stored value has lost its colons and is in upper case, whatever notation was given.
    EXPECT_EQ(upper(hex), options["sign-pubkey-fp"].as<std::string>());

    SecretText certspec;
    SecretText signspec;
    ASSERT_TRUE(buildSigningSpecs(state, options, certspec, &signspec));
    const std::string key = text(options["sign-privkey"].as<SecretText>());
    // The whole text is compared, so the order of the members and the absence of blanks count too.
    // The certificate specification holds the signing specification as a nested object.
    EXPECT_EQ(R"({"key":")" + key + R"("})", text(signspec));
    EXPECT_EQ(R"({"sign-pubkey-fp":")" + upper(hex) + R"(","signspec":{"key":")" + key + R"("},"integrity":true})",
              text(certspec));

    // Sixty-four digits select SHA-256, and the key's own SHA-256 hash is not a row of a's.
    auto wrong = signingOptions({"--sign-key-file=" + rsaPem(), "--sign-pubkey-fp=" + std::string(64, 'a')});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(select(wrong));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ("Public key does not match private key.", state.message);

    // Blanks do not count for the hash's choice but stay in the stored value, which then matches nothing.
    const std::string spaced = hex.substr(0, 20) + " " + hex.substr(20);
    // The 41 characters hold 40 digits, so SHA-1 is selected, yet the comparison is made with the
    // blank still inside.
    auto blank = signingOptions({"--sign-key-file=" + rsaPem(), "--sign-pubkey-fp=" + spaced});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(select(blank));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ("Public key does not match private key.", state.message);
    EXPECT_EQ(upper(spaced), blank["sign-pubkey-fp"].as<std::string>());

    // The warning is expected even though no file can be read, so it must not depend on the key
    // being loaded.
    auto missing = signingOptions({"--sign-key-file=/nonexistent/key.pem"});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(select(missing));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("SECURITY WARNING"));
    EXPECT_EQ("Signature key file not found.", state.message);
}

TEST_F(SigningKeyChoice, KeyrevSelectsTheKeySet)
{
    const std::string secondary = keysetFingerprint(kSecondaryKeySet);
    const std::string backup = keysetFingerprint(kBackupKeySet);
    // If both sets had the same fingerprint, the table below could not tell which one was chosen.
    ASSERT_NE(secondary, backup);
    struct Case
    {
        std::vector<std::string> keyrev;
        std::string fingerprint;
    };
    // Without --keyrev the secondary set is used. Each set can be named by word or by number, 1
    // for secondary and 2 for backup.
    for (const Case& c : {Case{{}, secondary}, Case{{"--keyrev=secondary"}, secondary}, Case{{"--keyrev=1"}, secondary},
                          Case{{"--keyrev=backup"}, backup}, Case{{"--keyrev=2"}, backup}})
    {
        std::vector<std::string> arguments{"--keyset=" + keyset(), "--keyset-password=" + kKeysetPassword};
        arguments.insert(arguments.end(), c.keyrev.begin(), c.keyrev.end());
        auto options = signingOptions(arguments);
        ASSERT_TRUE(select(options)) << state.message;
        EXPECT_EQ(c.fingerprint, options["sign-pubkey-fp"].as<std::string>());
        EXPECT_EQ(1u, options.count("sign-privkey"));
    }
    RazCommandState refused;
    // The words are matched with their case, so a capital letter makes the value invalid. This is
    // an error in the options and ends with status 2.
    auto options = signingOptions({"--keyset=" + keyset(), "--keyset-password=" + kKeysetPassword, "--keyrev=Backup"});
    EXPECT_FALSE(selectSigningKey(refused, engine.engine(), options));
    EXPECT_EQ("Invalid --keyrev (secondary or backup).", refused.message);
    EXPECT_EQ(2, refused.exitStatus);
}

TEST_F(SigningKeyChoice, KeysetFailuresKeepTheirStatus)
{
    struct Case
    {
        std::vector<std::string> arguments;
        std::string message;
        int status;
    };
    // Well formed but matching no key, so that a row fails for the reason it names and not for a
    // malformed fingerprint.
    const std::string given = "--sign-pubkey-fp=" + std::string(64, 'b');
    // Status 2 marks options that are missing or contradict each other; status 1 marks a request
    // that was complete but could not be carried out, such as a keyset that does not open.
    for (const Case& c :
         {Case{{"--keyset=" + keyset(), "--sign-key-file=" + rsaPem()},
               "Please specify only one of --keyset or --sign-key-file.", 2},
          Case{{"--encrypt", "--sign-key-file=" + rsaPem()},
               "--encrypt takes its key from a keyset; please specify --keyset.", 2},
          Case{{"--keyset=" + keyset()}, "Please specify --keyset-password.", 2},
          Case{{"--keyset=" + keyset(), "--keyset-password=" + kKeysetPassword, given},
               "Public key fingerprint does not match the session key.", 1},
          Case{{"--keyset=" + keyset(), "--keyset-password=wrong-" + kKeysetPassword},
               "Unable to open the keyset: ", 1},
          Case{{}, "Please specify --sign-pubkey-fp.", 2},
          Case{{given}, "Please specify --pkcs11-pin.", 2},
          Case{{given, "--pkcs11-pin=2468"},
               "Please configure `pkcs11-providers` setting (see Torvex manual for details).", 1}})
    {
        // Each row gets its own state, so that neither message nor status can come from the row
        // before.
        RazCommandState failed;
        auto options = signingOptions(c.arguments);
        EXPECT_FALSE(selectSigningKey(failed, engine.engine(), options));
        EXPECT_EQ(0u, failed.message.rfind(c.message, 0)) << failed.message;
        EXPECT_EQ(c.status, failed.exitStatus) << c.message;
        // The wrong password contains the right one, so this search also catches a message that
        // repeats the password as given.
        EXPECT_EQ(std::string::npos, failed.message.find(kKeysetPassword));
    }
    // A setting that is present but empty must be answered like one that was never made, which the
    // last row above covers. It is therefore set only after the loop.
    engine.set("TVX_FAKE_SETTING", "pkcs11-providers=");
    RazCommandState emptySetting;
    auto options = signingOptions({given, "--pkcs11-pin=2468"});
    EXPECT_FALSE(selectSigningKey(emptySetting, engine.engine(), options));
    EXPECT_EQ("Please configure `pkcs11-providers` setting (see Torvex manual for details).", emptySetting.message);
}

TEST_F(SigningKeyChoice, EncryptTakesTheKeySetsAesKey)
{
    for (const int keySet : {kSecondaryKeySet, kBackupKeySet})
    {
        // No backup key set is chosen by default, so the revision is passed in both rounds; the
        // AES key must then come from the same set as the signing key.
        auto options = signingOptions({"--keyset=" + keyset(), "--keyset-password=" + kKeysetPassword, "--encrypt",
                                       "--swrv=40", keySet == kBackupKeySet ? "--keyrev=2" : "--keyrev=1"});
        ASSERT_TRUE(select(options)) << state.message;
        SecretText certspec;
        ASSERT_TRUE(buildSigningSpecs(state, options, certspec, nullptr)) << state.message;
        // The expected AES key is read directly from the keyset, not taken from the text under
        // test.
        SecretBytes aes;
        std::string error;
        ASSERT_TRUE(loadSessionEncryptionKey(keyset(), kKeysetPassword, keySet, aes, error)) << error;
        const std::string key = text(options["sign-privkey"].as<SecretText>());
        // The software revision stands as a bare number, and the encryption key as base64 in an
        // object of its own after it. Passing nullptr above shows that the signing specification
        // is optional.
        EXPECT_EQ(R"({"sign-pubkey-fp":")" + keysetFingerprint(keySet) + R"(","signspec":{"key":")" + key +
                      R"("},"integrity":true,"swrv":40,"encrypt":{"module":"HEXSEC_aes_pkcs11","spec":{"key":")" +
                      Botan::base64_encode(aes) + R"("}}})",
                  text(certspec));
    }
}

TEST_F(SigningKeyChoice, ShortSmekIsRefused)
{
    // The inner document with a 16-byte SMEK, sealed again under the same password.
    boost::json::object document =
        boost::json::parse(keysettest::innerDocument(keyset(), kKeysetPassword)).as_object();
    // Sixteen bytes are a valid AES key length and valid base64, so only a check for exactly 32
    // bytes can refuse the value.
    document["keys"].as_object()["smek"].as_object()["value"] =
        Botan::base64_encode(std::vector<uint8_t>(16, 0x5a));
    // Written to a separate file because the other tests share the fixture's keyset.
    const std::string shortKeyset = (*directory / "short-smek.json").string();
    Botan::AutoSeeded_RNG random;
    std::string error;
    ASSERT_TRUE(writeSessionFile(shortKeyset, kKeysetPassword, boost::json::serialize(document), random, error))
        << error;

    auto options = signingOptions({"--keyset=" + shortKeyset, "--keyset-password=" + kKeysetPassword, "--encrypt"});
    // The choice succeeds despite --encrypt: the encryption key is not checked until the
    // specifications are built.
    ASSERT_TRUE(select(options)) << state.message;
    SecretText certspec;
    EXPECT_FALSE(buildSigningSpecs(state, options, certspec, nullptr));
    EXPECT_EQ("Unable to read the encryption key from the keyset: session key 'smek' is not a 32-byte AES-256 key",
              state.message);
    EXPECT_EQ(1, state.exitStatus);
    // After a failure the caller must not be left with part of a specification.
    EXPECT_TRUE(certspec.empty());
}

// A certificate signed from each kind of signing specification carries the chosen key.
TEST_F(SigningKeyChoice, CertificateGeneratorSignsWithTheChosenKey)
{
    sectest::SoftHsmToken token;
    sectest::runChecked(std::string("pkcs11-tool --module ") + sectest::SoftHsmToken::kProvider + " --slot " +
                        std::to_string(token.slot()) + " --login --pin " + sectest::SoftHsmToken::kPin +
                        " --keypairgen --key-type rsa:2048 --id 01 --label signer");
    // The public key is read back from the token without a login, which gives openssl something to
    // hash independently of the product's own lookup.
    const auto tokenKey = token.directory() / "token-public.der";
    sectest::runChecked(std::string("pkcs11-tool --module ") + sectest::SoftHsmToken::kProvider + " --slot " +
                        std::to_string(token.slot()) + " --read-object --type pubkey --id 01 -o '" +
                        tokenKey.string() + "'");
    const std::string tokenFingerprint =
        upper(opensslKeyHash("-pubin -inform DER -in '" + tokenKey.string() + "'", "sha256"));
    // The list begins with an entry that is only a blank, and the real provider has a blank behind
    // it. The lookup has to skip the first and trim the second.
    engine.set("TVX_FAKE_SETTING", std::string("pkcs11-providers= ;") + sectest::SoftHsmToken::kProvider + " ");

    struct Case
    {
        std::vector<std::string> arguments;
    };
    // One row for each source of a key: a file, the backup set of a keyset, and a token.
    for (const Case& c : {Case{{"--sign-key-file=" + rsaPem()}},
                          Case{{"--keyset=" + keyset(), "--keyset-password=" + kKeysetPassword, "--keyrev=backup"}},
                          Case{{"--sign-pubkey-fp=" + tokenFingerprint, std::string("--pkcs11-pin=") +
                                                                            sectest::SoftHsmToken::kPin}}})
    {
        SCOPED_TRACE(c.arguments.front());
        auto options = signingOptions(c.arguments);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(select(options)) << state.message;
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::string::npos, printed.find(kKeysetPassword));
        // With a token there is no private key option. An empty search text would be found in any
        // output, so a phrase that is not printed is searched for in its place.
        EXPECT_EQ(std::string::npos, printed.find(text(options["sign-privkey"].empty()
                                                            ? SecretText("no private key here")
                                                            : options["sign-privkey"].as<SecretText>())));
        SecretText certspec;
        SecretText signspec;
        ASSERT_TRUE(buildSigningSpecs(state, options, certspec, &signspec)) << state.message;
        // Only the token path sets this option. The slot and the id were not given on the command
        // line, so they show that the lookup found the key pair made above under id 01.
        if (options.count("pkcs11-slot") != 0)
        {
            EXPECT_EQ(std::string(R"({"pkcs11":{"provider":")") + sectest::SoftHsmToken::kProvider +
                          R"(","pin":")" + sectest::SoftHsmToken::kPin + R"(","id":"01","slot":)" +
                          std::to_string(token.slot()) + "}}",
                      text(signspec));
        }

        TiCertificateGenerator generator;
        // The generator gets nothing but the specification text, so the text alone must be enough
        // to reach the key and sign.
        ASSERT_TRUE(generator.setSigningSpec(text(signspec))) << generator.getLastError();
        ASSERT_TRUE(generator.generateCertificate()) << generator.getLastError();
        const auto der = generator.getCertificateDER();
        const auto certificate = token.directory() / "certificate.der";
        hextest::writeFile(certificate, std::string(der.begin(), der.end()));
        const auto pem = token.directory() / "certificate.pem";
        sectest::runChecked("openssl x509 -inform DER -in '" + certificate.string() + "' -out '" + pem.string() + "'");
        // The certificate is self-signed, so it serves as its own authority, and the check passes
        // only if the signature fits the key inside it.
        sectest::runChecked("openssl verify -CAfile '" + pem.string() + "' '" + pem.string() + "'");
        const auto subjectKey = token.directory() / "subject-key.pem";
        sectest::runChecked("openssl x509 -in '" + pem.string() + "' -noout -pubkey -out '" + subjectKey.string() +
                            "'");
        // Closes the circle: the key that openssl takes out of the certificate must have the
        // fingerprint stored when the key was chosen.
        EXPECT_EQ(options["sign-pubkey-fp"].as<std::string>(),
                  upper(opensslKeyHash("-pubin -in '" + subjectKey.string() + "'", "sha256")));
    }
}

TEST_F(SigningKeyChoice, TokenKeyNotFoundHidesTheLookupText)
{
    // No key pair is made on this token, so the requested fingerprint cannot be found there.
    sectest::SoftHsmToken token;
    engine.set("TVX_FAKE_SETTING", std::string("pkcs11-providers=") + sectest::SoftHsmToken::kProvider);
    auto options = signingOptions({"--sign-pubkey-fp=" + std::string(64, 'c'), "--pkcs11-pin=2468"});
    EXPECT_FALSE(select(options));
    EXPECT_EQ("Unable to find a PKCS#11 slot with requested signature key.", state.message);
    EXPECT_EQ(1, state.exitStatus);
    // A failed lookup must leave no provider among the options, or later steps could take the key
    // for chosen.
    EXPECT_EQ(0u, options.count("pkcs11-provider"));
}

} // namespace
