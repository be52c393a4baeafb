// The secrets that the signing-key choice moves (token PIN, private key, keyset password, SMEK) stay out of
// standard output, standard error, every log record (all kept, whatever their level) and every error text,
// on the paths that succeed and on those that fail.
#include "../../hex/HexTestSupport.h"
#include "../../security/SoftHsmToken.h"
#include "../targets/CapturedLog.h"
#include "FakeEngineInProcess.h"
#include "security/TiCertificateGenerator.h"
#include "torvex/cli/CliOptions.h"
#include "torvex/cli/SigningSpecs.h"
#include "utils/KeysetSession.h"

#include <boost/program_options.hpp>
#include <botan/base64.h>
#include <botan/hex.h>

#include <gtest/gtest.h>

namespace signing_secrets_test {

using namespace cli;
namespace po = boost::program_options;
using sectest::SoftHsmToken;

// The test ends with a plain substring search, so the password and the PIN must be text that no
// ordinary message contains by chance.
const std::string kPassword = "keyset-Secret-8642";
const std::string kPin = "token-Pin-97531";

// Parsed with dared-cp's own option table, so the value types are those the command line gives.
po::variables_map secretOptions(const std::vector<std::string>& arguments)
{
    const CommandOptions table = commandOptions("dared-cp");
    po::options_description description;
    description.add(table.visible).add(table.hidden);
    po::variables_map options;
    po::store(po::command_line_parser(arguments).options(description).run(), options);
    return options;
}

// Copies the secret into an ordinary string, the type that the substring search and
// setSigningSpec() are given here.
std::string plain(const SecretText& text)
{
    return std::string(text.begin(), text.end());
}

// Two lists drive the check: `secrets` holds each text that must not show up, `texts` the failure
// messages in the order they occurred. SetUp() and run() fill them, and the test searches the one
// for the other at the end.
class SigningSecrets : public testing::Test
{
protected:
    // All key material is made before the log is cleared and the captures begin, so the search
    // covers only what the calls under test write, not what the preparation wrote.
    void SetUp() override
    {
        sectest::runChecked("openssl genrsa -traditional -out '" + keyFile() + "' 2048");
        std::string error;
        ASSERT_TRUE(generateSessionFile(keyset(), kPassword, "secrets", "secp256r1", "secp384r1", error)) << error;
        // Both key sets are needed because the test encrypts with each. The raw key could be
        // printed in several notations, so base64 and both cases of hexadecimal are listed.
        for (const int keySet : {kSecondaryKeySet, kBackupKeySet})
        {
            SecretBytes aes;
            ASSERT_TRUE(loadSessionEncryptionKey(keyset(), kPassword, keySet, aes, error)) << error;
            secrets.push_back(Botan::base64_encode(aes));
            secrets.push_back(Botan::hex_encode(aes, true));
            secrets.push_back(Botan::hex_encode(aes, false));
        }
        const std::string tool = std::string("pkcs11-tool --module ") + SoftHsmToken::kProvider + " --slot " +
                                 std::to_string(token.slot()) + " --login --pin ";
        // The PIN must be changed before the key pair is made, as the next command already logs in
        // with the new one.
        sectest::runChecked(tool + SoftHsmToken::kPin + " --change-pin --new-pin " + kPin);
        sectest::runChecked(tool + kPin + " --keypairgen --key-type rsa:2048 --id 01 --label signer");
        const auto der = token.directory() / "signer.der";
        hextest::writeFile(der, token.publicKeyDer("01"));
        // With -r openssl prints the digest, a blank and the input's name, so cutting at the first
        // blank leaves the 64 hexadecimal digits.
        const std::string digest = sectest::runChecked("openssl pkey -pubin -inform DER -in '" + der.string() +
                                                       "' -outform DER | openssl dgst -sha256 -r");
        tokenFingerprint = digest.substr(0, digest.find(' '));
        engine.set("TVX_FAKE_SETTING", std::string("pkcs11-providers=") + SoftHsmToken::kProvider);
        secrets.push_back(kPassword);
        secrets.push_back(kPin);
        // From here on everything is searched. The captures started below are ended by the test
        // body, which must do so before it can look at the output.
        clearCapturedLogRecords();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }

    std::string keyFile() const { return (token.directory() / "pkcs1.pem").string(); }
    std::string keyset() const { return (token.directory() / "keys.json").string(); }

    // Chooses the key and builds the specifications; a private key chosen joins the secrets. The
    // certificate is signed from the signing specification. Every failure text is kept.
    void run(po::variables_map options)
    {
        // A new state for each run keeps the message of an earlier failure from being taken for
        // this one's. A run adds at most one text, which is what lets the test address failures by
        // index.
        RazCommandState state;
        SecretText certspec;
        SecretText signspec;
        if (!selectSigningKey(state, engine.engine(), options))
        {
            texts.push_back(state.message);
            return;
        }
        // A key on the token never appears among the options, so there is nothing to add on that
        // path.
        if (options.count("sign-privkey") != 0)
        {
            const std::string key = plain(options["sign-privkey"].as<SecretText>());
            secrets.push_back(key);
            // The beginning is listed as well, so that a shortened or wrapped print of the key is
            // still found.
            secrets.push_back(key.substr(0, 40));
        }
        if (!buildSigningSpecs(state, options, certspec, &signspec))
        {
            texts.push_back(state.message);
            return;
        }
        TiCertificateGenerator generator;
        if (!generator.setSigningSpec(plain(signspec)) || !generator.generateCertificate())
            texts.push_back(generator.getLastError());
    }

    SoftHsmToken token;
    FakeEngineInProcess engine;
    std::string tokenFingerprint;
    std::vector<std::string> secrets;
    std::vector<std::string> texts;
};

TEST_F(SigningSecrets, StayOutOfOutputLogAndErrors)
{
    const std::string keysetArguments = "--keyset=" + keyset();
    run(secretOptions({"--sign-key-file=" + keyFile()}));
    run(secretOptions({keysetArguments, "--keyset-password=" + kPassword, "--encrypt", "--keyrev=1"}));
    run(secretOptions({keysetArguments, "--keyset-password=" + kPassword, "--encrypt", "--keyrev=backup"}));
    run(secretOptions({"--sign-pubkey-fp=" + tokenFingerprint, "--pkcs11-pin=" + kPin}));
    // The four runs so far should leave no text, so this is expected to be 0 and the failures
    // below then start at index 0.
    const size_t succeeded = texts.size();

    // Failures: a wrong password, a fingerprint that matches no key, a wrong PIN at the token, and the
    // keyset's AES key read with a password that no longer opens it.
    run(secretOptions({keysetArguments, "--keyset-password=wrong-" + kPassword}));
    // Sixty-four digits have the length of a SHA-256 fingerprint, so the value is well formed and
    // fails only by matching no key.
    run(secretOptions({keysetArguments, "--keyset-password=" + kPassword, "--sign-pubkey-fp=" + std::string(64, 'e')}));
    run(secretOptions({"--sign-pubkey-fp=" + std::string(64, 'e'), "--pkcs11-pin=" + kPin}));
    run(secretOptions({"--sign-pubkey-fp=" + tokenFingerprint, "--pkcs11-pin=wrong-" + kPin}));
    {
        // run() chooses the key and builds the specifications in one go. Here the password has to
        // change between the two steps, so they are called one by one and the key is added to the
        // secrets by hand.
        RazCommandState state;
        auto options = secretOptions({keysetArguments, "--keyset-password=" + kPassword, "--encrypt"});
        ASSERT_TRUE(selectSigningKey(state, engine.engine(), options)) << state.message;
        secrets.push_back(plain(options["sign-privkey"].as<SecretText>()));
        // value() is a boost::any and now holds a std::string, the type that a later as<>() has to
        // name.
        options.at("keyset-password").value() = "wrong-" + kPassword;
        SecretText certspec;
        EXPECT_FALSE(buildSigningSpecs(state, options, certspec, nullptr));
        texts.push_back(state.message);
    }
    // Ending the captures before the checks below lets their failure messages reach the real
    // output.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, succeeded) << texts.front();
    // This must stop the test on a mismatch, since the indexes below rely on it: four failing runs
    // and the block above make five texts.
    ASSERT_EQ(succeeded + 5, texts.size());
    // rfind() with position 0 matches only at the start, so the detail after the colon is left
    // open.
    EXPECT_EQ(0u, texts[0].rfind("Unable to open the keyset: ", 0)) << texts[0];
    EXPECT_EQ("Public key fingerprint does not match the session key.", texts[1]);
    EXPECT_EQ("Unable to find a PKCS#11 slot with requested signature key.", texts[2]);
    EXPECT_FALSE(texts[3].empty());
    EXPECT_EQ(0u, texts[4].rfind("Unable to read the encryption key from the keyset: ", 0)) << texts[4];
    // The key file's warning shows that the capture really held output, so that the search below
    // is not made over nothing.
    EXPECT_NE(std::string::npos, err.find("SECURITY WARNING"));

    std::vector<std::string> seen = capturedLogRecords();
    seen.insert(seen.end(), texts.begin(), texts.end());
    seen.push_back(out);
    seen.push_back(err);
    for (const std::string& text : seen)
        for (const std::string& secret : secrets)
            EXPECT_EQ(std::string::npos, text.find(secret)) << "'" << secret << "' in: " << text;
}

} // namespace signing_secrets_test
