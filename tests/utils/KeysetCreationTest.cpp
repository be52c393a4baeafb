// Creating keysets: the signing keys and their stored form (read back by openssl), and a creation that
// never replaces anything at its path and leaves no file when it fails.
#include "../hex/HexTestSupport.h"
#include "KeysetTestSupport.h"
#include "utils/KeysetSession.h"

#include <boost/json.hpp>
#include <botan/auto_rng.h>
#include <botan/base64.h>
#include <botan/ber_dec.h>
#include <botan/ecdsa.h>
#include <botan/pk_keys.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

using hextest::inChild;
using hextest::readFile;
using hextest::runCommand;
using hextest::TemporaryDirectory;
using hextest::writeFile;
using keysettest::RacingRandom;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

const std::string kCreationPassword = "create-Pw-0815";

std::string bytesText(const SecretBytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// The PKCS#8 DER that openssl writes for the key in `der`.
std::string opensslRewrite(const TemporaryDirectory& directory, const SecretBytes& der)
{
    writeFile(directory / "key.der", bytesText(der));
    return runCommand(
        "openssl pkcs8 -topk8 -nocrypt -inform DER -outform DER -in '" + (directory / "key.der").string() + "'");
}

struct EcPrivateKeyParts
{
    size_t outerVersion = 9;
    Botan::AlgorithmIdentifier algorithm;
    size_t version = 9;
    SecretBytes scalar;
    std::vector<Botan::BER_Object> tagged; // what follows the scalar
};

EcPrivateKeyParts decodeParts(const SecretBytes& privateKeyInfo)
{
    EcPrivateKeyParts parts;
    SecretBytes inner;
    Botan::BER_Decoder(privateKeyInfo)
        .start_cons(Botan::SEQUENCE)
        .decode(parts.outerVersion)
        .decode(parts.algorithm)
        .decode(inner, Botan::OCTET_STRING)
        .end_cons()
        .verify_end();
    Botan::BER_Decoder sequence = Botan::BER_Decoder(inner).start_cons(Botan::SEQUENCE);
    sequence.decode(parts.version).decode(parts.scalar, Botan::OCTET_STRING);
    while (sequence.more_items())
        parts.tagged.push_back(sequence.get_next_object());
    return parts;
}

std::vector<std::string> namesIn(const boost::filesystem::path& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(KeysetKeys, EcKeysAreStoredInTheFormOpensslWrites)
{
    TemporaryDirectory directory;
    Botan::AutoSeeded_RNG random;
    const struct
    {
        const char* algorithm;
        const char* curve;
        size_t scalarBytes;
        size_t pointBytes;
    } cases[] = {
        {"secp256r1", "secp256r1", 32, 65},
        {"secp384r1", "secp384r1", 48, 97},
        {"secp521r1", "secp521r1", 66, 133},
        {"brainpool512", "brainpool512r1", 64, 129},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.algorithm);
        std::string error;
        const std::unique_ptr<Botan::Private_Key> key = generateSigningKey(c.algorithm, random, error);
        ASSERT_TRUE(key) << error;
        const auto* ec = dynamic_cast<const Botan::ECDSA_PrivateKey*>(key.get());
        ASSERT_TRUE(ec);
        EXPECT_EQ(ec->domain().get_curve_oid(), Botan::OID::from_string(c.curve));

        const SecretBytes der = encodeEcPrivateKeyPkcs8(*ec);
        EXPECT_EQ(encodePrivateKeyInfo(*key), der);
        const EcPrivateKeyParts parts = decodeParts(der);
        EXPECT_EQ(parts.outerVersion, 0u);
        EXPECT_EQ(parts.algorithm.get_oid().to_string(), "1.2.840.10045.2.1");
        EXPECT_EQ(parts.version, 1u);
        EXPECT_EQ(parts.scalar.size(), c.scalarBytes);
        // No [0] parameters; the point, uncompressed, in [1].
        ASSERT_EQ(parts.tagged.size(), 1u);
        EXPECT_TRUE(parts.tagged[0].is_a(1, Botan::ASN1_Tag(Botan::CONSTRUCTED | Botan::CONTEXT_SPECIFIC)));
        std::vector<uint8_t> point;
        Botan::BER_Decoder(parts.tagged[0].value).decode(point, Botan::BIT_STRING);
        EXPECT_EQ(point.size(), c.pointBytes);
        EXPECT_EQ(point.at(0), 0x04);
        EXPECT_EQ(opensslRewrite(directory, der), bytesText(der));

        // The stored value: Base64 of a PEM block that openssl reads as the same key.
        const SecretText value = encodePrivateKeyValue(*key);
        const SecretBytes pem = Botan::base64_decode(value.data(), value.size());
        const std::string pemText = bytesText(pem);
        EXPECT_THAT(pemText, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
        writeFile(directory / "key.pem", pemText);
        EXPECT_EQ(runCommand("openssl pkey -in '" + (directory / "key.pem").string() + "' -outform PEM"), pemText);
    }
}

TEST(KeysetKeys, ScalarWithLeadingZeroBytesKeepsTheOrderLength)
{
    TemporaryDirectory directory;
    Botan::AutoSeeded_RNG random;
    const Botan::ECDSA_PrivateKey key(random, Botan::EC_Group("secp521r1"), Botan::BigInt(0x123456));
    const SecretBytes der = encodeEcPrivateKeyPkcs8(key);
    const EcPrivateKeyParts parts = decodeParts(der);
    ASSERT_EQ(parts.scalar.size(), 66u);
    EXPECT_EQ(SecretBytes(parts.scalar.begin(), parts.scalar.begin() + 63), SecretBytes(63, 0));
    EXPECT_EQ(SecretBytes(parts.scalar.begin() + 63, parts.scalar.end()), (SecretBytes{0x12, 0x34, 0x56}));
    EXPECT_EQ(opensslRewrite(directory, der), bytesText(der));
}

TEST(KeysetKeys, AlgorithmNamesAreExact)
{
    EXPECT_THAT(supportedKeyAlgorithms(), ElementsAre("rsa4k", "secp256r1", "secp384r1", "secp521r1", "brainpool512"));
    Botan::AutoSeeded_RNG random;
    for (const std::string name : {"RSA4K", "rsa4096", "brainpool512r1", "secp256k1", "", " secp256r1"})
    {
        std::string error;
        EXPECT_FALSE(generateSigningKey(name, random, error));
        EXPECT_EQ(error, "unsupported signing algorithm '" + name + "'");
    }
}

TEST(KeysetCreation, NewKeysetIsPrivateToItsOwnerAndReadsBack)
{
    TemporaryDirectory directory;
    const std::string path = (directory / "k.session").string();
    // A name that is not UTF-8 is kept as given and still read.
    const std::string name = "line \xFF\xFE 7";
    Botan::AutoSeeded_RNG random;
    std::string error;
    ASSERT_TRUE(generateSessionFile(path, kCreationPassword, name, "secp521r1", "brainpool512", random,
        std::chrono::system_clock::now(), error))
        << error;
    struct stat status{};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    const std::string document = keysettest::innerDocument(path, kCreationPassword);
    EXPECT_NE(document.find("\"name\":\"" + name + "\""), std::string::npos);
    for (const int keySet : {kSecondaryKeySet, kBackupKeySet})
    {
        SecretText pkcs8;
        std::string fingerprint;
        EXPECT_TRUE(loadSessionPrivateKey(path, kCreationPassword, keySet, "SHA-256", pkcs8, fingerprint, error)) << error;
        SecretBytes key;
        EXPECT_TRUE(loadSessionEncryptionKey(path, kCreationPassword, keySet, key, error)) << error;
        EXPECT_EQ(key.size(), 32u);
    }
}

TEST(KeysetCreation, NothingAtThePathIsEverReplaced)
{
    TemporaryDirectory directory;
    const std::string file = (directory / "existing.session").string();
    writeFile(file, "first keyset");
    const std::string folder = (directory / "folder.session").string();
    boost::filesystem::create_directory(folder);
    const std::string dangling = (directory / "dangling.session").string();
    boost::filesystem::create_symlink(directory / "target.session", dangling);
    const std::string unreadable = (directory / "unreadable.session").string();
    writeFile(unreadable, "keys nobody may read");
    boost::filesystem::permissions(unreadable, boost::filesystem::no_perms);

    for (const std::string& path : {file, folder, dangling, unreadable})
    {
        SCOPED_TRACE(path);
        std::string error;
        EXPECT_FALSE(generateSessionFile(path, kCreationPassword, "n", "secp256r1", "secp256r1", error));
        EXPECT_EQ(error, "session file already exists: " + path);
        Botan::AutoSeeded_RNG random;
        EXPECT_FALSE(writeSessionFile(path, kCreationPassword, "{\"keys\":{}}", random, error));
        EXPECT_EQ(error, "session file already exists: " + path);
    }
    EXPECT_EQ(readFile(file), "first keyset");
    EXPECT_TRUE(boost::filesystem::is_directory(folder));
    EXPECT_TRUE(boost::filesystem::is_symlink(dangling));
    EXPECT_FALSE(boost::filesystem::exists(directory / "target.session"));
    boost::filesystem::permissions(unreadable, boost::filesystem::owner_read);
    EXPECT_EQ(readFile(unreadable), "keys nobody may read");
}

TEST(KeysetCreation, FileMadeAfterTheCheckIsKept)
{
    TemporaryDirectory directory;
    const std::string path = (directory / "raced.session").string();
    RacingRandom random([&] { writeFile(path, "the other writer's keyset"); });
    std::string error;
    EXPECT_FALSE(generateSessionFile(path, kCreationPassword, "n", "secp256r1", "secp256r1", random,
        std::chrono::system_clock::now(), error));
    EXPECT_EQ(error, "session file already exists: " + path);
    EXPECT_EQ(readFile(path), "the other writer's keyset");
}

TEST(KeysetCreation, RefusalsAndFailuresLeaveNoFile)
{
    TemporaryDirectory directory;
    const std::string path = (directory / "k.session").string();
    std::string error;
    EXPECT_FALSE(generateSessionFile(path, "", "n", "secp256r1", "secp256r1", error));
    EXPECT_EQ(error, "a session password is required");
    EXPECT_FALSE(generateSessionFile(path, kCreationPassword, "n", "secp256r1", "secp256k1", error));
    EXPECT_EQ(error, "unsupported signing algorithm 'secp256k1'");
    const std::string unreachable = (directory / "no-folder" / "k.session").string();
    EXPECT_FALSE(generateSessionFile(unreachable, kCreationPassword, "n", "secp256r1", "secp256r1", error));
    EXPECT_EQ(error, "cannot write session file: " + unreachable);
    EXPECT_TRUE(namesIn(directory.path()).empty());

    // A write cut short by the file-size limit removes the file it had begun.
    std::string report;
    const int status = inChild(
        [&](std::string& text) {
            keysettest::limitFileSize(512);
            std::string childError;
            const bool created = generateSessionFile(path, kCreationPassword, "n", "secp256r1", "secp256r1", childError);
            text = childError;
            return created ? 1 : 0;
        },
        &report);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(report, "cannot write session file: " + path);
    EXPECT_TRUE(namesIn(directory.path()).empty());
}
