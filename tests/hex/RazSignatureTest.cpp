/*
 * Checks container signatures against the openssl command-line tool in both directions: what write
 * signs must verify there, and what OpenSSL signs must verify here. The key pairs are made once
 * for the suite and only read by the tests, as DER files for the tool and as Base64 text for the
 * container. Each test has its own directory and package file, which writeSigned fills and read
 * checks. The refusal tests then edit the container text or swap the key and compare the error
 * code and message. The tests need the openssl and base64 commands, and one of them
 * /usr/bin/python3.
 */
#include "hex/SynchronizedRazIo.h"

#include "HexTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>

using hextest::readFile;
using hextest::replaceOnce;
using hextest::runCommand;
using hextest::TemporaryDirectory;
using hextest::writeFile;

// A namespace of its own: the test build compiles this file in one batch with its folder's other tests.
namespace raz_signature_cases {

namespace {

constexpr uint32_t kTimeoutMs = 1000;

// A key pair made by OpenSSL: DER files and the Base64 texts the container takes.
struct KeyPair
{
    boost::filesystem::path privateDer;
    boost::filesystem::path publicDer;
    // Base64 of the DER file on a single line, without a line break at the end.
    std::string privateBase64;
    std::string publicBase64;
};

// Runs a command that must succeed. Error output is merged in so that it appears in the failure
// text, and the status starts at -1 so that it cannot pass for success unless it is set.
std::string run(const std::string& command)
{
    int status = -1;
    const std::string output = runCommand(command + " 2>&1", &status);
    EXPECT_EQ(0, status) << command << "\n" << output;
    return output;
}

// Takes the key through three files: PEM from genpkey, PKCS #8 DER for the private key, and the
// public key drawn from that. The paths stand in single quotes in the shell commands, so neither
// the directory nor the name may contain one.
KeyPair makeKeyPair(const TemporaryDirectory& directory, const std::string& name, const std::string& genpkeyOptions)
{
    KeyPair keys;
    keys.privateDer = directory / (name + ".der");
    keys.publicDer = directory / (name + ".pub.der");
    // genpkey's DER output of an RSA key is PKCS #1; pkcs8 -topk8 gives the PKCS #8 the container takes.
    const std::string generated = (directory / (name + ".pem")).string();
    run("openssl genpkey " + genpkeyOptions + " -out '" + generated + "'");
    run("openssl pkcs8 -topk8 -nocrypt -in '" + generated + "' -outform DER -out '" + keys.privateDer.string() + "'");
    run("openssl pkey -inform DER -in '" + keys.privateDer.string() + "' -pubout -outform DER -out '"
        + keys.publicDer.string() + "'");
    // Calls runCommand directly and not run, which would mix error output into the key text.
    keys.privateBase64 = runCommand("base64 -w0 '" + keys.privateDer.string() + "'");
    keys.publicBase64 = runCommand("base64 -w0 '" + keys.publicDer.string() + "'");
    return keys;
}

// Returns the first group of the first match, so the pattern needs one. Without a match the test
// is marked as failed and the caller goes on with an empty string.
std::string match(const std::string& text, const std::string& pattern)
{
    std::smatch found;
    EXPECT_TRUE(std::regex_search(text, found, std::regex(pattern))) << pattern;
    return found.empty() ? std::string() : found[1].str();
}

class RazSignatureTest : public testing::Test
{
protected:
    // Each key pair costs several processes, so they are made once and shared by all tests of the
    // suite.
    static void SetUpTestSuite()
    {
        // The directory must exist first, because makeKeyPair writes its files there.
        keyDirectory = new TemporaryDirectory();
        // "ed25519-other" is a key of the right kind that did not sign; "ec" is of a kind the
        // container does not accept for signing or verifying.
        keys = new std::map<std::string, KeyPair>{
            {"ed25519", makeKeyPair(*keyDirectory, "ed25519", "-algorithm ed25519")},
            {"ed25519-other", makeKeyPair(*keyDirectory, "ed25519-other", "-algorithm ed25519")},
            {"rsa", makeKeyPair(*keyDirectory, "rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048")},
            {"ec", makeKeyPair(*keyDirectory, "ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256")},
        };
    }
    static void TearDownTestSuite()
    {
        delete keys;
        delete keyDirectory;
    }

    boost::filesystem::path package() const { return directory / "package.raz"; }

    // Writes and signs the fixture's package and returns the container text, so that a test can
    // take it apart or change it.
    std::string writeSigned(const std::string& payload, const KeyPair& key, const std::string& passphrase = "")
    {
        SynchronizedRazIo io(package());
        // Starts at -1 so that the IoOk expected below has to come from write itself.
        auto code = static_cast<SynchronizedRazIo::IoError_t>(-1);
        EXPECT_TRUE(io.write(payload, passphrase, key.privateBase64, kTimeoutMs, &code)) << io.lastError;
        EXPECT_EQ(SynchronizedRazIo::IoOk, code);
        return readFile(package());
    }

    // Reports only whether the package could be read, and why not; the payload is dropped. With an
    // empty public key the signature is left unchecked.
    bool read(const std::string& publicKey, SynchronizedRazIo::IoError_t& code, std::string& error,
        const std::string& passphrase = "")
    {
        SynchronizedRazIo io(package());
        std::string payload;
        const bool ok = io.read(payload, passphrase, publicKey, kTimeoutMs, &code);
        error = io.lastError;
        return ok;
    }

    static TemporaryDirectory* keyDirectory;
    static std::map<std::string, KeyPair>* keys;
    TemporaryDirectory directory;
};

TemporaryDirectory* RazSignatureTest::keyDirectory = nullptr;
std::map<std::string, KeyPair>* RazSignatureTest::keys = nullptr;

} // namespace

TEST_F(RazSignatureTest, OurSignaturesVerifyWithOpenssl)
{
    const std::string payload = "payload to sign";
    for (const std::string name : {"ed25519", "rsa"})
    {
        SCOPED_TRACE(name);
        const KeyPair& key = keys->at(name);
        const std::string text = writeSigned(payload, key);
        // Pins the layout: the signature is the last element of the file, and the text ends with
        // an empty line.
        EXPECT_THAT(text, testing::EndsWith("</data>\n\t<signature>" + match(text, "<signature>([^<]*)</signature>")
                                            + "</signature>\n</file>\n\n"));
        // The signature covers the Base64 text between the data tags, not the decoded payload.
        // That text goes to OpenSSL exactly as it stands in the container.
        writeFile(directory / "data.txt", match(text, "<data [^>]*>([^<]*)</data>"));
        writeFile(directory / "signature.b64", match(text, "<signature>([^<]*)</signature>"));
        // OpenSSL takes the signature as raw bytes, while the container holds it as Base64.
        run("base64 -d '" + (directory / "signature.b64").string() + "' > '" + (directory / "signature.bin").string()
            + "'");
        // Ed25519 signs the message itself, hence -rawin and no digest. The RSA signature is made
        // over an MD5 digest, which is what dgst -md5 checks.
        if (name == "ed25519")
            EXPECT_THAT(run("openssl pkeyutl -verify -pubin -keyform DER -inkey '" + key.publicDer.string()
                            + "' -rawin -in '" + (directory / "data.txt").string() + "' -sigfile '"
                            + (directory / "signature.bin").string() + "'"),
                testing::HasSubstr("Signature Verified Successfully"));
        else
            EXPECT_THAT(run("openssl dgst -md5 -verify '" + key.publicDer.string() + "' -keyform DER -signature '"
                            + (directory / "signature.bin").string() + "' '" + (directory / "data.txt").string() + "'"),
                testing::HasSubstr("Verified OK"));

        auto code = static_cast<SynchronizedRazIo::IoError_t>(-1);
        std::string error;
        EXPECT_TRUE(read(key.publicBase64, code, error)) << error;
        SynchronizedRazIo io(package());
        // Starts false, so verifySignature has to set it.
        bool isSigned = false;
        EXPECT_TRUE(io.verifySignature(key.publicBase64, isSigned, &code)) << io.lastError;
        EXPECT_TRUE(isSigned);
        EXPECT_EQ(SynchronizedRazIo::IoOk, code);
    }
}

TEST_F(RazSignatureTest, OpensslSignaturesVerifyHere)
{
    const std::string message = "UGF5bG9hZCBzaWduZWQgYnkgT3BlblNTTA==";
    writeFile(directory / "message.txt", message);
    // Both signing commands write to the same signature.bin, so the result is read back as text
    // before the next command overwrites it.
    const auto signWith = [&](const std::string& command) {
        run(command);
        return runCommand("base64 -w0 '" + (directory / "signature.bin").string() + "'");
    };
    const KeyPair& ed = keys->at("ed25519");
    const KeyPair& rsa = keys->at("rsa");
    const std::string edSignature = signWith("openssl pkeyutl -sign -keyform DER -inkey '" + ed.privateDer.string()
        + "' -rawin -in '" + (directory / "message.txt").string() + "' -out '" + (directory / "signature.bin").string()
        + "'");
    const std::string rsaSignature = signWith("openssl dgst -md5 -sign '" + rsa.privateDer.string()
        + "' -keyform DER -out '" + (directory / "signature.bin").string() + "' '"
        + (directory / "message.txt").string() + "'");

    EXPECT_TRUE(SynchronizedRazIo::checkSignature(message, edSignature, ed.publicBase64));
    EXPECT_TRUE(SynchronizedRazIo::checkSignature(message, rsaSignature, rsa.publicBase64));
    // One more character in the message, another key, a key of the wrong kind, a signature that is
    // not Base64 and a text that is no key: each must give false and not an exception.
    EXPECT_FALSE(SynchronizedRazIo::checkSignature(message + "A", edSignature, ed.publicBase64));
    EXPECT_FALSE(SynchronizedRazIo::checkSignature(message, edSignature, keys->at("ed25519-other").publicBase64));
    EXPECT_FALSE(SynchronizedRazIo::checkSignature(message, rsaSignature, ed.publicBase64));
    EXPECT_FALSE(SynchronizedRazIo::checkSignature(message, "not base64 !", ed.publicBase64));
    EXPECT_FALSE(SynchronizedRazIo::checkSignature(message, edSignature, "bm90IGEga2V5"));

    // Inside a container made by hand, with the key text wrapped over lines as base64(1) prints it.
    const std::string payload = "Payload signed by OpenSSL";
    // The checksum is the Adler-32 of the decoded payload in plain lower-case hex, whereas the
    // signature is over the Base64 message. The end='' keeps a line break out of the attribute.
    writeFile(package(), "<file version=\"1.0\" type=\"csed\"><data protection=\"none\" checksum=\""
            + runCommand("/usr/bin/python3 -c \"import zlib; print(format(zlib.adler32(b'" + payload
                + "'), 'x'), end='')\"")
            + "\">" + message + "</data><signature>" + edSignature + "</signature></file>");
    // Lines of 20 characters: breaks inside the key text must be ignored. Breaks inside the signed
    // data are another matter, as the next test shows.
    const std::string wrappedKey = runCommand("base64 -w 20 '" + ed.publicDer.string() + "'");
    auto code = static_cast<SynchronizedRazIo::IoError_t>(-1);
    std::string error;
    EXPECT_TRUE(read(wrappedKey, code, error)) << error;
}

TEST_F(RazSignatureTest, InvalidOrMissingSignaturesAreRefused)
{
    const KeyPair& ed = keys->at("ed25519");
    const std::string text = writeSigned("signed payload", ed);
    const std::string signature = match(text, "<signature>([^<]*)</signature>");
    const std::string payloadText = match(text, "<data [^>]*>([^<]*)</data>");
    std::string changed = signature;
    // Swaps a character near the front, well away from the padding at the end. 'A' becomes 'B' and
    // anything else becomes 'A', so the text always differs and stays valid Base64.
    changed[4] = changed[4] == 'A' ? 'B' : 'A';

    struct Case
    {
        const char* name;
        std::string text;
        std::string key;
    };
    // All of these must fail with the same code and message, whether the signature is wrong,
    // missing or of another kind. The re-wrapped case puts a line break after the fourth character
    // of the data: the payload still decodes, but the signed text is no longer the same.
    const std::vector<Case> cases = {
        {"changed signature", replaceOnce(text, signature, changed), ed.publicBase64},
        {"another key", text, keys->at("ed25519-other").publicBase64},
        {"RSA key for an Ed25519 signature", text, keys->at("rsa").publicBase64},
        {"EC key", text, keys->at("ec").publicBase64},
        {"unsigned container", std::regex_replace(text, std::regex("\n\t<signature>[^<]*</signature>"), ""),
            ed.publicBase64},
        {"re-wrapped payload",
            replaceOnce(text, payloadText, payloadText.substr(0, 4) + "\n" + payloadText.substr(4)),
            ed.publicBase64},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        writeFile(package(), c.text);
        auto code = static_cast<SynchronizedRazIo::IoError_t>(-1);
        std::string error;
        EXPECT_FALSE(read(c.key, code, error));
        EXPECT_EQ(SynchronizedRazIo::IoSignatureError, code);
        EXPECT_EQ("Invalid signature.", error);
        // Without a key no signature is examined.
        EXPECT_TRUE(read("", code, error)) << error;
    }
}

// The return value and isSigned answer separate questions: without a key, or with the wrong one,
// the check fails although the container is reported as signed.
TEST_F(RazSignatureTest, VerifySignatureOutcomes)
{
    const KeyPair& ed = keys->at("ed25519");
    writeSigned("payload", ed);
    SynchronizedRazIo io(package());
    bool isSigned = false;
    auto code = SynchronizedRazIo::IoOk;

    EXPECT_FALSE(io.verifySignature("", isSigned, &code));
    EXPECT_TRUE(isSigned);
    EXPECT_EQ(SynchronizedRazIo::IoSignatureError, code);
    EXPECT_EQ("No public key to verify against.", io.lastError);

    // Reset so that the second call has to set it again and the value of the first cannot stand in
    // for it.
    isSigned = false;
    EXPECT_FALSE(io.verifySignature(keys->at("ed25519-other").publicBase64, isSigned, &code));
    EXPECT_TRUE(isSigned);
    EXPECT_EQ(SynchronizedRazIo::IoSignatureError, code);
    EXPECT_EQ("Invalid signature.", io.lastError);

    EXPECT_TRUE(io.verifySignature(ed.publicBase64, isSigned, &code));
    // The code still held an error from the call before, so success must overwrite it.
    EXPECT_EQ(SynchronizedRazIo::IoOk, code);
}

TEST_F(RazSignatureTest, ProtectedAndSignedContainerReadsWithBoth)
{
    const KeyPair& rsa = keys->at("rsa");
    writeSigned("secret and signed", rsa, "pass phrase");
    SynchronizedRazIo io(package());
    std::string payload;
    auto code = static_cast<SynchronizedRazIo::IoError_t>(-1);
    ASSERT_TRUE(io.read(payload, "pass phrase", rsa.publicBase64, kTimeoutMs, &code)) << io.lastError;
    EXPECT_EQ("secret and signed", payload);
    // The signature is checked before the passphrase.
    EXPECT_FALSE(io.read(payload, "wrong", keys->at("ed25519").publicBase64, kTimeoutMs, &code));
    // Both the passphrase and the key were wrong, so the code reveals which check came first.
    EXPECT_EQ(SynchronizedRazIo::IoSignatureError, code);
}

TEST_F(RazSignatureTest, UnusableSigningKeysFailWithoutTouchingTheFile)
{
    // Not even a container, so a write that touched the file before the signing failed would be
    // noticed.
    writeFile(package(), "previous package");
    // In turn: a private key of an unsupported kind, Base64 that holds no key, a public key where
    // a private one belongs, and text that is not Base64.
    for (const std::string& key : {keys->at("ec").privateBase64, std::string("bm90IGEga2V5"), keys->at("ed25519").publicBase64,
             std::string("*** not base64 ***")})
    {
        SynchronizedRazIo io(package());
        auto code = SynchronizedRazIo::IoOk;
        EXPECT_FALSE(io.write("payload", "", key, kTimeoutMs, &code));
        EXPECT_EQ(SynchronizedRazIo::IoSigningError, code);
        EXPECT_EQ("Unable to create signature.", io.lastError);
        EXPECT_EQ("previous package", readFile(package()));
    }
    std::string signature = "unchanged";
    // The same refusal at the signing step itself, with no file involved.
    EXPECT_FALSE(SynchronizedRazIo::createSignature("m", signature, keys->at("ec").privateBase64));
}

}  // namespace raz_signature_cases
