// The keyset file against outside tools: Debian's python3-cryptography reads and writes the token as a
// standard Fernet token, and openssl reproduces its key, MAC and plaintext; the inner document's members,
// order and timestamps.
#include "../hex/HexTestSupport.h"
#include "KeysetTestSupport.h"
#include "utils/KeysetSession.h"

#include <boost/json.hpp>
#include <botan/auto_rng.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

using hextest::readFile;
using hextest::runCommand;
using hextest::runPython;
using hextest::TemporaryDirectory;
using hextest::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Not ASCII, with quotes and blanks: the password's bytes are used exactly as given.
const std::string kFormatPassword = "p\xC3\xA4ss \"w'rd\" ";
// 2025-03-07T09:05:01 UTC on a whole second.
const std::chrono::system_clock::time_point kCreatedAt{std::chrono::seconds(1741338301)};

std::string toHex(const std::string& bytes)
{
    return hextest::toHex(bytes);
}

void generate(const std::string& path, const std::string& smpk = "secp256r1", const std::string& bmpk = "secp384r1",
    const std::string& name = "line-7")
{
    Botan::AutoSeeded_RNG random;
    std::string error;
    ASSERT_TRUE(generateSessionFile(path, kFormatPassword, name, smpk, bmpk, random, kCreatedAt, error)) << error;
}

// The python side: the Fernet key of a keyset, from its salt and the password.
std::string pythonPrelude()
{
    return "import base64, json, os, sys\n"
           "from cryptography.fernet import Fernet\n"
           "from cryptography.hazmat.primitives.hashes import SHA256\n"
           "from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC\n"
           "password = bytes.fromhex('"
        + toHex(kFormatPassword)
        + "')\n"
          "def fernet(salt):\n"
          "    return Fernet(base64.urlsafe_b64encode(PBKDF2HMAC(SHA256(), 32, salt, 100000).derive(password)))\n";
}

std::vector<std::string> memberNames(const boost::json::object& object)
{
    std::vector<std::string> names;
    for (const auto& member : object)
        names.emplace_back(member.key());
    return names;
}

std::string text(const boost::json::value& value)
{
    return std::string(value.as_string());
}

} // namespace

TEST(KeysetFormat, PythonFernetDecryptsTheInnerDocument)
{
    TemporaryDirectory directory;
    const std::string path = (directory / "a.session").string();
    const auto before = std::chrono::system_clock::now();
    generate(path);
    const auto after = std::chrono::system_clock::now();

    int status = -1;
    const std::string document = runPython(pythonPrelude() + "envelope = json.load(open('" + path
            + "'))\n"
              "token = base64.b64decode(envelope['data'])\n"
              "sys.stdout.buffer.write(fernet(base64.b64decode(envelope['salt'])).decrypt(token))\n",
        &status);
    ASSERT_EQ(status, 0) << document;

    // Compact, with the members in the writer's order.
    const boost::json::object root = boost::json::parse(document).as_object();
    EXPECT_EQ(boost::json::serialize(root), document);
    EXPECT_THAT(memberNames(root), ElementsAre("id", "name", "description", "created_at", "keys",
                                       "smpk_signing_algorithm", "bmpk_signing_algorithm"));
    EXPECT_TRUE(std::regex_match(text(root.at("id")), std::regex("[A-Za-z0-9_-]{32}"))) << root.at("id");
    EXPECT_EQ(text(root.at("name")), "line-7");
    EXPECT_EQ(text(root.at("description")), "Manufacturer keys (SMPK/BMPK, SMEK/BMEK)");
    EXPECT_EQ(text(root.at("created_at")), "2025-03-07T09:05:01.000000");
    EXPECT_EQ(text(root.at("smpk_signing_algorithm")), "secp256r1");
    EXPECT_EQ(text(root.at("bmpk_signing_algorithm")), "secp384r1");
    const boost::json::object& keys = root.at("keys").as_object();
    EXPECT_THAT(memberNames(keys), ElementsAre("smpk_priv", "bmpk_priv", "smek", "bmek"));
    for (const auto& entry : keys)
    {
        SCOPED_TRACE(std::string(entry.key()));
        EXPECT_THAT(memberNames(entry.value().as_object()), ElementsAre("value", "added_at"));
        EXPECT_EQ(text(entry.value().at("added_at")), "2025-03-07T09:05:01.000000");
    }

    // The reader gives the same keys.
    SessionKeys unlocked;
    std::string error;
    ASSERT_TRUE(KeysetSession::unlockKeys(path, kFormatPassword, unlocked, error)) << error;
    EXPECT_EQ(unlocked.object(), keys);

    // The envelope: compact, salt then data, no line end; the token carries the time of writing.
    const std::string file = readFile(path);
    EXPECT_TRUE(std::regex_match(file, std::regex(R"(\{"salt":"[A-Za-z0-9+/]{22}==","data":"[A-Za-z0-9+/=]+"\})")))
        << file;
    const keysettest::Envelope envelope = keysettest::readEnvelope(path);
    uint64_t written = 0;
    for (size_t i = 1; i <= 8; ++i)
        written = written << 8 | envelope.token[i];
    EXPECT_GE(written, uint64_t(std::chrono::floor<std::chrono::seconds>(before.time_since_epoch()).count()));
    EXPECT_LE(written, uint64_t(std::chrono::ceil<std::chrono::seconds>(after.time_since_epoch()).count()));
}

TEST(KeysetFormat, OpensslReproducesKeyMacAndPlaintext)
{
    TemporaryDirectory directory;
    const std::string path = (directory / "a.session").string();
    generate(path);
    const keysettest::Envelope envelope = keysettest::readEnvelope(path);
    ASSERT_EQ(envelope.salt.size(), 16u);
    const std::vector<uint8_t>& token = envelope.token;
    ASSERT_GT(token.size(), 57u + 16u);

    const std::string derived = runCommand("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexpass:"
        + toHex(kFormatPassword) + " -kdfopt hexsalt:" + keysettest::hex(envelope.salt)
        + " -kdfopt iter:100000 PBKDF2 | tr -d ':\\n'");
    ASSERT_EQ(derived.size(), 64u) << derived;
    const std::string macKey = derived.substr(0, 32);
    const std::string cipherKey = derived.substr(32);

    const auto macEnd = token.end() - 32;
    writeFile(directory / "signed", std::string(token.begin(), macEnd));
    const std::string mac = runCommand("openssl mac -digest SHA256 -macopt hexkey:" + macKey + " -in '"
        + (directory / "signed").string() + "' HMAC | tr -d '\\n'");
    EXPECT_EQ(mac, keysettest::hex(std::vector<uint8_t>(macEnd, token.end())));

    writeFile(directory / "cipher", std::string(token.begin() + 25, macEnd));
    int status = -1;
    const std::string plaintext = runCommand("openssl enc -d -aes-128-cbc -K " + cipherKey + " -iv "
            + keysettest::hex(std::vector<uint8_t>(token.begin() + 9, token.begin() + 25)) + " -in '"
            + (directory / "cipher").string() + "'",
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(plaintext, keysettest::innerDocument(path, kFormatPassword));
    EXPECT_THAT(plaintext, HasSubstr("\"name\":\"line-7\""));
}

TEST(KeysetFormat, PythonWrittenKeysetUnlocksHere)
{
    TemporaryDirectory directory;
    const std::string pem = (directory / "k.pem").string();
    runCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + pem + "' 2>&1");
    const std::string path = (directory / "py.session").string();
    // Spaces between the tokens and a member the reader does not know.
    int status = -1;
    const std::string output = runPython(pythonPrelude()
            + "pem = open('" + pem + "', 'rb').read()\n"
              "smek = bytes(range(32))\n"
              "document = {'id': 'x', 'name': 'from python', 'keys': {\n"
              "    'smpk_priv': {'value': base64.b64encode(pem).decode()},\n"
              "    'smek': {'value': base64.b64encode(smek).decode(), 'added_at': 'then'}}}\n"
              "salt = os.urandom(16)\n"
              "token = fernet(salt).encrypt(json.dumps(document).encode())\n"
              "envelope = {'version': 2, 'salt': base64.b64encode(salt).decode(),\n"
              "            'data': base64.b64encode(token).decode()}\n"
              "open('" + path + "', 'w').write(json.dumps(envelope, indent=1))\n",
        &status);
    ASSERT_EQ(status, 0) << output;

    SecretBytes smek;
    std::string error;
    ASSERT_TRUE(loadSessionEncryptionKey(path, kFormatPassword, kSecondaryKeySet, smek, error)) << error;
    SecretBytes expected(32);
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(smek, expected);

    SecretText pkcs8;
    std::string fingerprint;
    ASSERT_TRUE(loadSessionPrivateKey(path, kFormatPassword, kSecondaryKeySet, "SHA-256", pkcs8, fingerprint, error))
        << error;
    const std::string opensslDigest = runCommand(
        "openssl pkey -in '" + pem + "' -pubout -outform DER | openssl dgst -sha256 -r | cut -c1-64 | tr a-f A-F");
    EXPECT_EQ(fingerprint + "\n", opensslDigest);
    // The key comes out in the form openssl writes.
    const std::string der = runCommand("openssl pkcs8 -topk8 -nocrypt -in '" + pem + "' -outform DER | base64 -w0");
    EXPECT_EQ(std::string(pkcs8.begin(), pkcs8.end()), der);

    // Only what the file holds: no Backup key.
    EXPECT_FALSE(loadSessionPrivateKey(path, kFormatPassword, kBackupKeySet, "SHA-256", pkcs8, fingerprint, error));
    EXPECT_EQ(error, "session does not contain key 'bmpk_priv' (check --keyrev)");
}

TEST(KeysetFormat, TimestampsAlwaysCarrySixDigitsOfMicroseconds)
{
    using std::chrono::microseconds;
    const struct
    {
        std::chrono::system_clock::time_point time;
        const char* text;
    } cases[] = {
        {kCreatedAt, "2025-03-07T09:05:01.000000"},
        {kCreatedAt + microseconds(42), "2025-03-07T09:05:01.000042"},
        {kCreatedAt + microseconds(999999), "2025-03-07T09:05:01.999999"},
        {std::chrono::system_clock::time_point{}, "1970-01-01T00:00:00.000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sessionTimestamp(c.time), c.text);
    EXPECT_TRUE(std::regex_match(sessionTimestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})")));
}
