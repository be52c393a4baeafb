// tvx-cli mkkeys as a process: the keysets it makes (RSA-4096 keys read back by openssl), its lines on
// standard error, its refusals and exit statuses, and a password that never shows.
#include "../../hex/HexTestSupport.h"
#include "../../utils/KeysetTestSupport.h"
#include "CliProcess.h"

#include <boost/json.hpp>
#include <botan/base64.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <sys/stat.h>

using hextest::runCommand;
using hextest::TemporaryDirectory;
using hextest::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// expectNoPassword searches the output for this text, and documentOf opens keysets with it, so a
// keyset that a test reads back has to be made with this password.
const std::string kCliPassword = "cli-Pw-13579";
// The end of what a successful run writes to standard error. successLines appends it right after
// the BMPK line and the tests compare the whole text, so a changed word or line break fails them.
const std::string kClosingLines = "This file and its password are the only copy of the Manufacturer keys; a device\n"
                                  "provisioned with them can never be signed for again once they are lost.\n";

CliResult runMkkeysProcess(const std::vector<std::string>& arguments)
{
    std::vector<std::string> line{"mkkeys"};
    line.insert(line.end(), arguments.begin(), arguments.end());
    return runCli(fakeStage().program(), line);
}

// Decrypts the keyset with kCliPassword, then parses the text inside. Boost.JSON throws when that
// text is not JSON or its top level is not an object, and the exception fails the test.
boost::json::object documentOf(const std::string& path)
{
    return boost::json::parse(keysettest::innerDocument(path, kCliPassword)).as_object();
}

std::string text(const boost::json::value& value)
{
    return std::string(value.as_string());
}

// Writes the stored signing key `name` of the keyset as a PEM file and returns its path.
std::string storedKeyPem(const TemporaryDirectory& directory, const boost::json::object& document, const char* name)
{
    // The keyset stores the key as the base64 of a PEM text, so a single decoding gives the exact
    // file content that openssl reads.
    const Botan::secure_vector<uint8_t> pem =
        Botan::base64_decode(text(document.at("keys").at(name).at("value")));
    // The file is named after the key alone: smpk_priv goes to smpk_priv.pem. Keysets stored
    // through the same directory share that path, so a key file has to be used before the next
    // keyset's key is stored.
    const std::string path = (directory / (std::string(name) + ".pem")).string();
    writeFile(path, std::string(pem.begin(), pem.end()));
    return path;
}

// Derives the public half as DER and hashes that, so the private key file gives the fingerprint of
// its public key. With -r openssl prints the digest first, so cut keeps its 64 hex digits and
// drops the input's name after them; the tr steps remove the newline and raise a-f to A-F, the
// case mkkeys prints.
std::string opensslFingerprint(const std::string& pem)
{
    return runCommand("openssl pkey -in '" + pem
        + "' -pubout -outform DER | openssl dgst -sha256 -r | cut -c1-64 | tr -d '\\n' | tr a-f A-F");
}

// The lines of a successful run, with the fingerprints openssl computes from the stored keys.
std::string successLines(const std::string& generating, const std::string& path, const std::string& smpkFingerprint,
    const std::string& bmpkFingerprint)
{
    return generating + "\nCreated " + path + ".\n  SMPK fingerprint (SHA-256): " + smpkFingerprint
        + "\n  BMPK fingerprint (SHA-256): " + bmpkFingerprint + "\n" + kClosingLines;
}

void expectNoPassword(const CliResult& result)
{
    EXPECT_THAT(result.out, Not(HasSubstr(kCliPassword)));
    EXPECT_THAT(result.err, Not(HasSubstr(kCliPassword)));
}

} // namespace

// With no algorithm option the run shows the default, rsa4k for both keys. The keyset's own
// algorithm names are not taken as proof: openssl reads each stored key and reports its size and
// exponent.
TEST(CliMkkeys, PasswordAndPathAloneMakeTwoRsa4096Keys)
{
    TemporaryDirectory directory;
    const std::string path = (directory / "keys.session").string();
    const CliResult result = runMkkeysProcess({"--keyset-password=" + kCliPassword, path});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    // Comparing the whole vector fixes the order as well, and an extra call fails as much as a
    // missing one.
    EXPECT_EQ(result.calls, (std::vector<std::string>{"enable 16", "activate 0", "disable"}));
    expectNoPassword(result);

    struct stat status{};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
    // regular file's 0100600 becomes 0600, read and write for the owner and nothing for anyone
    // else.
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    const boost::json::object document = documentOf(path);
    // The name comes from the file name without its extension: keys.session gives keys.
    EXPECT_EQ(text(document.at("name")), "keys");
    EXPECT_EQ(text(document.at("smpk_signing_algorithm")), "rsa4k");
    EXPECT_EQ(text(document.at("bmpk_signing_algorithm")), "rsa4k");
    std::vector<std::string> fingerprints;
    for (const char* name : {"smpk_priv", "bmpk_priv"})
    {
        SCOPED_TRACE(name);
        const std::string pem = storedKeyPem(directory, document, name);
        const std::string details = runCommand("openssl pkey -in '" + pem + "' -noout -text");
        EXPECT_THAT(details, HasSubstr("Private-Key: (4096 bit, 2 primes)"));
        EXPECT_THAT(details, HasSubstr("publicExponent: 65537 (0x10001)"));
        // The library's standard PKCS#8, as openssl writes it too.
        EXPECT_EQ(runCommand("openssl pkey -in '" + pem + "' -outform PEM"), hextest::readFile(pem));
        // Filled in the order of the loop, so index 0 is the SMPK and index 1 the BMPK in the
        // checks after it.
        fingerprints.push_back(opensslFingerprint(pem));
        EXPECT_EQ(fingerprints.back().size(), 64u);
    }
    // Guards against one generated key being stored under both names, which the checks on each key
    // alone would pass.
    EXPECT_NE(fingerprints[0], fingerprints[1]);
    EXPECT_EQ(result.err,
        successLines("Generating rsa4k Manufacturer keys...", path, fingerprints[0], fingerprints[1]));
}

TEST(CliMkkeys, AlgorithmOptionsChooseTheKeys)
{
    TemporaryDirectory directory;
    // The first row shows that --key-algorithm alone sets both keys, the second that
    // --key-algorithm-backup changes just the BMPK. The progress line differs too: one name when
    // the algorithms agree, both keys spelled out when they do not.
    const struct
    {
        std::vector<std::string> options;
        const char* smpk;
        const char* bmpk;
        const char* generating;
    } cases[] = {
        {{"--key-algorithm=secp384r1"}, "secp384r1", "secp384r1", "Generating secp384r1 Manufacturer keys..."},
        {{"--key-algorithm=secp384r1", "--key-algorithm-backup=rsa4k"}, "secp384r1", "rsa4k",
            "Generating Manufacturer keys: SMPK secp384r1, BMPK rsa4k..."},
    };
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.generating);
        // Counting up first gives k1.session, then k2.session. Each case needs a path of its own
        // because mkkeys refuses one that already exists.
        const std::string path = (directory / ("k" + std::to_string(++index) + ".session")).string();
        std::vector<std::string> arguments = c.options;
        arguments.push_back("--keyset-password=" + kCliPassword);
        arguments.push_back(path);
        const CliResult result = runMkkeysProcess(arguments);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.calls, (std::vector<std::string>{"enable 16", "activate 0", "disable"}));
        expectNoPassword(result);
        const boost::json::object document = documentOf(path);
        EXPECT_EQ(text(document.at("smpk_signing_algorithm")), c.smpk);
        EXPECT_EQ(text(document.at("bmpk_signing_algorithm")), c.bmpk);
        EXPECT_EQ(result.err, successLines(c.generating, path,
                                  opensslFingerprint(storedKeyPem(directory, document, "smpk_priv")),
                                  opensslFingerprint(storedKeyPem(directory, document, "bmpk_priv"))));
    }
}

// Mistakes in the arguments end with status 2, a path that is already taken with status 1. A
// directory at the path is refused with the same words as a file, an empty password is told apart
// from a missing one, and algorithm names are case-sensitive, so RSA4K is refused.
TEST(CliMkkeys, RefusalsEndWithTheirStatusAndTouchNothing)
{
    TemporaryDirectory directory;
    const std::string existing = (directory / "existing.session").string();
    writeFile(existing, "first keyset");
    const std::string fresh = (directory / "fresh.session").string();
    const struct
    {
        std::vector<std::string> arguments;
        int status;
        std::string err;
    } cases[] = {
        {{"--keyset-password=" + kCliPassword}, 2, "Error: Please specify the session file to create.\n"},
        {{fresh}, 2, "Error: Please specify --keyset-password.\n"},
        {{"--keyset-password=", fresh}, 2, "Error: --keyset-password must not be empty.\n"},
        {{"--keyset-password=" + kCliPassword, "--key-algorithm-backup=rsa2k", fresh}, 2,
            "Error: Invalid --key-algorithm-backup 'rsa2k' (one of rsa4k, secp256r1, secp384r1, secp521r1, "
            "brainpool512).\n"},
        {{"--keyset-password=" + kCliPassword, "--key-algorithm=RSA4K", fresh}, 2,
            "Error: Invalid --key-algorithm 'RSA4K' (one of rsa4k, secp256r1, secp384r1, secp521r1, brainpool512).\n"},
        {{"--keyset-password=" + kCliPassword, "--key-algorithm=secp256r1", existing}, 1,
            "Error: " + existing
                + " already exists; the Manufacturer keys of an existing session are never overwritten.\n"},
        {{"--keyset-password=" + kCliPassword, "--key-algorithm=secp256r1", directory.path().string()}, 1,
            "Error: " + directory.path().string()
                + " already exists; the Manufacturer keys of an existing session are never overwritten.\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.err);
        const CliResult result = runMkkeysProcess(c.arguments);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
        expectNoPassword(result);
    }
    // Checked once after the loop, since the rows share these two paths: a write by any of them
    // would show here.
    EXPECT_EQ(hextest::readFile(existing), "first keyset");
    EXPECT_FALSE(boost::filesystem::exists(fresh));
}

TEST(CliMkkeys, PasswordFromAConfigFile)
{
    TemporaryDirectory directory;
    const std::string options = (directory / "mkkeys.cfg").string();
    // Options in the file are written without their leading dashes. The algorithm differs from the
    // default rsa4k, so finding secp256r1 in the keyset shows that the file was applied, and
    // opening the keyset shows that its password was too.
    writeFile(options, "keyset-password = " + kCliPassword + "\nkey-algorithm = secp256r1\n");
    const std::string path = (directory / "k.session").string();
    const CliResult result = runMkkeysProcess({"--config-file=" + options, path});
    ASSERT_EQ(result.status, 0) << result.err;
    expectNoPassword(result);
    EXPECT_EQ(text(documentOf(path).at("smpk_signing_algorithm")), "secp256r1");
}

TEST(CliMkkeys, HelpNamesTheConfigFileForThePassword)
{
    const CliResult result = runMkkeysProcess({"--help"});
    EXPECT_EQ(result.status, 0);
    // A dot does not match a newline here, so each repeat of the inner group takes one line
    // indented by two spaces. Group 1 collects the option lines, and group 2 is the single line
    // between them and the blank line that closes the section.
    const std::regex section(R"(\nmkkeys --keyset-password=<password> \[options\] <keyset file>\noptions:\n)"
                             R"(((?:  .*\n)+)(.*)\n\n)");
    // The match points into result.out instead of copying it, so result has to outlive the checks
    // on the groups.
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.out, match, section)) << result.out;
    EXPECT_THAT(match[1].str(), HasSubstr("  --config-file arg"));
    EXPECT_EQ(match[2].str(), "A --config-file of mode 0600 keeps passwords and PINs off the command line, which "
                              "other local users can read.");
}
