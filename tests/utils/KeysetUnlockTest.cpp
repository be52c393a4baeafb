// Unlocking keysets and reading their keys: every damaged or foreign file is refused with its own
// message, nothing crashes, the file is never changed, and no text repeats a password or key character.
#include "../hex/HexTestSupport.h"
#include "KeysetTestSupport.h"
#include "image/LogSinkForwarding.h"
#include "utils/KeysetSession.h"
#include "utils/KeysetToken.h"

#include <boost/json.hpp>
#include <botan/auto_rng.h>
#include <botan/base64.h>
#include <botan/hex.h>
#include <botan/mac.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using hextest::readFile;
using hextest::runCommand;
using hextest::TemporaryDirectory;
using hextest::writeFile;
using keysettest::Envelope;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

const std::string kUnlockPassword = "unlock-Pw-4711";

class KeysetUnlock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(generateSessionFile(keyset(), kUnlockPassword, "base", "secp256r1", "secp384r1", error)) << error;
        envelope = keysettest::readEnvelope(keyset());
        original = readFile(keyset());
    }

    std::string keyset() const { return (directory / "base.session").string(); }

    // A keyset sealed around `document` (the inner text), as the file's content.
    std::string sealed(const std::string& document)
    {
        const std::string path = (directory / ("sealed-" + std::to_string(++sealCount))).string();
        Botan::AutoSeeded_RNG random;
        std::string error;
        EXPECT_TRUE(writeSessionFile(path, kUnlockPassword, document, random, error)) << error;
        return readFile(path);
    }

    // The base keyset's document with its "keys" changed by `edit`, sealed.
    std::string withKeys(const std::function<void(boost::json::object&)>& edit)
    {
        boost::json::object document = boost::json::parse(keysettest::innerDocument(keyset(), kUnlockPassword)).as_object();
        edit(document["keys"].as_object());
        return sealed(boost::json::serialize(document));
    }

    std::string withToken(const std::vector<uint8_t>& token) const
    {
        return keysettest::envelopeText(envelope.saltText, keysettest::dataTextOf(token));
    }

    std::string place(const std::string& name, const std::string& content) const
    {
        const std::string path = (directory / name).string();
        writeFile(path, content);
        return path;
    }

    SessionKeys baseKeys()
    {
        SessionKeys keys;
        std::string error;
        EXPECT_TRUE(KeysetSession::unlockKeys(keyset(), kUnlockPassword, keys, error)) << error;
        return keys;
    }

    TemporaryDirectory directory;
    Envelope envelope;
    std::string original;
    int sealCount = 0;
};

std::vector<uint8_t> changed(std::vector<uint8_t> token, size_t offset)
{
    token.at(offset) ^= 0x01;
    return token;
}

// The first piece of `secret` (12 characters, or all of a shorter one) that `text` contains; empty when none.
std::string pieceOfSecretIn(const std::string& text, const std::string& secret)
{
    const size_t width = std::min<size_t>(12, secret.size());
    for (size_t at = 0; at + width <= secret.size(); ++at)
        if (text.find(secret.substr(at, width)) != std::string::npos)
            return secret.substr(at, width);
    return "";
}

} // namespace

TEST_F(KeysetUnlock, DamagedAndForeignFilesAreRefused)
{
    std::vector<std::string> records;
    installLogSink([&](LoggingProvider::SeverityLevel, std::string text, std::string second) {
        records.push_back(text + second);
    });
    const std::vector<uint8_t>& token = envelope.token;
    std::vector<uint8_t> blockShort(token.begin(), token.begin() + 74);
    const std::string authentication = "invalid password or corrupt session (authentication failed)";
    const std::string badToken = "invalid password or corrupt session (bad token)";
    const std::string unexpected = "decrypted session has unexpected format";
    const std::string missing = "session file is missing 'salt' or 'data' (unexpected format)";
    const std::string notJson = "session file is not valid JSON (unexpected format)";
    const struct
    {
        const char* name;
        std::string content;
        std::string password;
        std::string message;
    } cases[] = {
        {"time byte", withToken(changed(token, 1)), kUnlockPassword, authentication},
        {"vector byte", withToken(changed(token, 9)), kUnlockPassword, authentication},
        {"cipher byte", withToken(changed(token, 40)), kUnlockPassword, authentication},
        {"MAC byte", withToken(changed(token, token.size() - 1)), kUnlockPassword, authentication},
        {"version byte", withToken(changed(token, 0)), kUnlockPassword, badToken},
        {"72 bytes", withToken(std::vector<uint8_t>(token.begin(), token.begin() + 72)), kUnlockPassword, badToken},
        {"74 bytes", withToken(blockShort), kUnlockPassword, "invalid password or corrupt session (bad block size)"},
        {"wrong password", original, kUnlockPassword + "x", authentication},
        {"password prefix", original, kUnlockPassword.substr(0, 6), authentication},
        {"salt of 15 bytes",
            keysettest::envelopeText(keysettest::base64(std::vector<uint8_t>(15, 7)), envelope.dataText), kUnlockPassword,
            "invalid salt length in session file"},
        {"salt of 17 bytes",
            keysettest::envelopeText(keysettest::base64(std::vector<uint8_t>(17, 7)), envelope.dataText), kUnlockPassword,
            "invalid salt length in session file"},
        {"salt as a number", R"({"salt":12,"data":")" + envelope.dataText + "\"}", kUnlockPassword, missing},
        {"no data", R"({"salt":")" + envelope.saltText + "\"}", kUnlockPassword, missing},
        {"empty file", "", kUnlockPassword, "session file is empty"},
        {"JSON array", "[\"" + envelope.saltText + "\"]", kUnlockPassword, notJson},
        {"not JSON", "salt=" + envelope.saltText, kUnlockPassword, notJson},
        {"document without keys", sealed(R"({"name":"x","key":{}})"), kUnlockPassword, unexpected},
        {"keys as an array", sealed(R"({"keys":[]})"), kUnlockPassword, unexpected},
        {"document not JSON", sealed("keys"), kUnlockPassword, unexpected},
        {"document an array", sealed(R"([{"keys":{}}])"), kUnlockPassword, unexpected},
        {"document cut short", sealed(R"({"keys":{"smek":{"value":"QUJD","added_at":)"), kUnlockPassword, unexpected},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = place("damaged.session", c.content);
        SessionKeys keys;
        std::string error;
        EXPECT_FALSE(KeysetSession::unlockKeys(path, c.password, keys, error));
        EXPECT_EQ(error, c.message);
        EXPECT_TRUE(keys.object().empty());
        EXPECT_EQ(readFile(path), c.content);
        // The readers report the same and throw nothing.
        SecretBytes key;
        EXPECT_FALSE(loadSessionEncryptionKey(path, c.password, kSecondaryKeySet, key, error));
        EXPECT_EQ(error, c.message);
        EXPECT_THAT(error, Not(HasSubstr(kUnlockPassword.substr(0, 6))));
        EXPECT_EQ(readFile(path), c.content);
    }

    SessionKeys keys;
    std::string error;
    for (const std::string& path : {(directory / "absent.session").string(), directory.path().string()})
    {
        EXPECT_FALSE(KeysetSession::unlockKeys(path, kUnlockPassword, keys, error));
        EXPECT_EQ(error, "session file not found or unreadable: " + path);
    }
    for (const std::string& record : records)
        EXPECT_THAT(record, Not(HasSubstr(kUnlockPassword.substr(0, 6))));
    installLogSink(LogSink());
}

TEST_F(KeysetUnlock, OtherSpellingsOfTheSameKeysetAreRead)
{
    const SessionKeys expected = baseKeys();
    const std::string standardText = keysettest::base64(envelope.token);
    ASSERT_NE(standardText.find_first_of("+/"), std::string::npos);
    const std::string standardData =
        Botan::base64_encode(reinterpret_cast<const uint8_t*>(standardText.data()), standardText.size());

    std::string wrappedData = envelope.dataText;
    for (size_t at = 76; at < wrappedData.size(); at += 78)
        wrappedData.insert(at, "\r\n");
    std::string spacedSalt = envelope.saltText;
    spacedSalt.insert(8, " \t");

    const SecretBytes saltKey = deriveKeysetKey(kUnlockPassword, envelope.salt.data(), envelope.salt.size());
    const std::string document = keysettest::innerDocument(keyset(), kUnlockPassword);
    const std::vector<uint8_t> oldToken = sealKeysetToken(saltKey, document, SecretBytes(16, 3), 0);

    const struct
    {
        const char* name;
        std::string content;
    } cases[] = {
        {"standard alphabet", keysettest::envelopeText(envelope.saltText, standardData)},
        {"blanks inside Base64", keysettest::envelopeText(spacedSalt, wrappedData)},
        {"written in 1970", withToken(oldToken)},
        {"formatted envelope with other members",
            "{\n  \"version\": 2,\n  \"data\": \"" + envelope.dataText + "\",\n  \"salt\": \"" + envelope.saltText
                + "\"\n}\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SessionKeys keys;
        std::string error;
        EXPECT_TRUE(KeysetSession::unlockKeys(place("spelled.session", c.content), kUnlockPassword, keys, error)) << error;
        EXPECT_EQ(keys.object(), expected.object());
    }

    // Line breaks and blanks inside a key's value.
    const std::string path = place("value.session", withKeys([](boost::json::object& keys) {
        std::string value(keys["smek"].at("value").as_string());
        value.insert(20, "\n  ");
        value.insert(4, " ");
        keys["smek"].as_object()["value"] = value;
    }));
    SecretBytes spaced;
    SecretBytes plain;
    std::string error;
    ASSERT_TRUE(loadSessionEncryptionKey(path, kUnlockPassword, kSecondaryKeySet, spaced, error)) << error;
    ASSERT_TRUE(loadSessionEncryptionKey(keyset(), kUnlockPassword, kSecondaryKeySet, plain, error)) << error;
    EXPECT_EQ(spaced, plain);
}

TEST_F(KeysetUnlock, MalformedBase64LeavesUnlockAsAnExceptionWithoutItsCharacters)
{
    std::string badData = envelope.dataText;
    badData[10] = '*';
    const std::string path = place("data.session", keysettest::envelopeText(envelope.saltText, badData));
    SessionKeys keys;
    std::string error;
    EXPECT_THROW(KeysetSession::unlockKeys(path, kUnlockPassword, keys, error), std::invalid_argument);
    SecretBytes key;
    EXPECT_FALSE(loadSessionEncryptionKey(path, kUnlockPassword, kSecondaryKeySet, key, error));
    EXPECT_EQ(error, "error reading session: the session's data is not valid Base64");

    // A key's value with a character outside the alphabet: the message never shows it.
    const std::string valuePath = place("value.session", withKeys([](boost::json::object& keys) {
        std::string value(keys["smek"].at("value").as_string());
        value[5] = '%';
        keys["smek"].as_object()["value"] = value;
        keys["bmpk_priv"].as_object()["value"] = "QUJD%RUZH";
    }));
    EXPECT_FALSE(loadSessionEncryptionKey(valuePath, kUnlockPassword, kSecondaryKeySet, key, error));
    EXPECT_EQ(error, "error reading session: key 'smek' is not valid Base64");
    EXPECT_TRUE(key.empty());
    SecretText pkcs8;
    std::string fingerprint;
    EXPECT_FALSE(loadSessionPrivateKey(valuePath, kUnlockPassword, kBackupKeySet, "SHA-256", pkcs8, fingerprint, error));
    EXPECT_EQ(error, "error reading session: key 'bmpk_priv' is not valid Base64");
}

TEST_F(KeysetUnlock, KeyAccessNamesTheMissingOrUnfitKey)
{
    const std::string path = place("odd.session", withKeys([](boost::json::object& keys) {
        keys.erase("bmpk_priv");
        keys["bmek"] = "not an object";
        keys["smek"].as_object()["value"] = keysettest::base64(std::vector<uint8_t>(16, 1));
        keys["smpk_priv"].as_object()["value"] = keysettest::base64(std::vector<uint8_t>{'n', 'o', 'p', 'e'});
        keys["extra_a"] = boost::json::object{{"added_at", "x"}};
        keys["extra_b"] = boost::json::object{{"value", 5}};
    }));
    SessionKeys keys;
    std::string error;
    ASSERT_TRUE(KeysetSession::unlockKeys(path, kUnlockPassword, keys, error)) << error;
    SecretText value;
    for (const std::string name : {"bmpk_priv", "bmek", "extra_a", "extra_b", "SMEK"})
    {
        EXPECT_FALSE(KeysetSession::keyValue(keys, name, value, error));
        EXPECT_EQ(error, "session does not contain key '" + name + "' (check --keyrev)");
    }
    EXPECT_TRUE(KeysetSession::keyValue(keys, "smek", value, error));
    EXPECT_EQ(value, keysettest::base64(std::vector<uint8_t>(16, 1)).c_str());

    SecretBytes key;
    EXPECT_FALSE(loadSessionEncryptionKey(path, kUnlockPassword, kSecondaryKeySet, key, error));
    EXPECT_EQ(error, "session key 'smek' is not a 32-byte AES-256 key");
    EXPECT_TRUE(key.empty());
    EXPECT_FALSE(loadSessionEncryptionKey(path, kUnlockPassword, kBackupKeySet, key, error));
    EXPECT_EQ(error, "session does not contain key 'bmek' (check --keyrev)");

    SecretText pkcs8;
    std::string fingerprint;
    EXPECT_FALSE(loadSessionPrivateKey(path, kUnlockPassword, kSecondaryKeySet, "SHA-256", pkcs8, fingerprint, error));
    EXPECT_THAT(error, StartsWith("error reading session: "));
    EXPECT_FALSE(loadSessionPrivateKey(path, kUnlockPassword, kBackupKeySet, "SHA-256", pkcs8, fingerprint, error));
    EXPECT_EQ(error, "session does not contain key 'bmpk_priv' (check --keyrev)");
    EXPECT_TRUE(pkcs8.empty());
    EXPECT_TRUE(fingerprint.empty());
}

TEST_F(KeysetUnlock, KeySetSelectsSecondaryOrBackupKeys)
{
    const boost::json::object document =
        boost::json::parse(keysettest::innerDocument(keyset(), kUnlockPassword)).as_object();
    const boost::json::object& stored = document.at("keys").as_object();
    // Each stored signing key through openssl: its public-key digest and its DER.
    const auto opensslView = [&](const char* name) {
        const std::string pem = (directory / (std::string(name) + ".pem")).string();
        const SecretBytes text = Botan::base64_decode(std::string(stored.at(name).at("value").as_string()));
        writeFile(pem, std::string(text.begin(), text.end()));
        return std::make_pair(
            runCommand("openssl pkey -in '" + pem + "' -pubout -outform DER | openssl dgst -sha256 -r | cut -c1-64"
                       " | tr -d '\\n' | tr a-f A-F"),
            runCommand("openssl pkcs8 -topk8 -nocrypt -in '" + pem + "' -outform DER | base64 -w0"));
    };
    const auto smpk = opensslView("smpk_priv");
    const auto bmpk = opensslView("bmpk_priv");
    ASSERT_EQ(smpk.first.size(), 64u);
    ASSERT_NE(smpk.first, bmpk.first);

    const struct
    {
        int keySet;
        std::pair<std::string, std::string> expected;
        const char* aesKey;
    } cases[] = {{kSecondaryKeySet, smpk, "smek"}, {kBackupKeySet, bmpk, "bmek"}, {0, smpk, "smek"}, {7, smpk, "smek"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.keySet);
        SecretText pkcs8;
        std::string fingerprint;
        std::string error;
        ASSERT_TRUE(loadSessionPrivateKey(keyset(), kUnlockPassword, c.keySet, "SHA-256", pkcs8, fingerprint, error))
            << error;
        EXPECT_EQ(fingerprint, c.expected.first);
        EXPECT_EQ(std::string(pkcs8.begin(), pkcs8.end()), c.expected.second);

        SecretBytes key;
        ASSERT_TRUE(loadSessionEncryptionKey(keyset(), kUnlockPassword, c.keySet, key, error)) << error;
        EXPECT_EQ(key, Botan::base64_decode(std::string(stored.at(c.aesKey).at("value").as_string())));
    }

    // SHA-1 names another digest; an unknown hash is an error, not an exception.
    SecretText pkcs8;
    std::string fingerprint;
    std::string error;
    ASSERT_TRUE(loadSessionPrivateKey(keyset(), kUnlockPassword, kSecondaryKeySet, "SHA-1", pkcs8, fingerprint, error));
    EXPECT_EQ(fingerprint.size(), 40u);
    EXPECT_FALSE(loadSessionPrivateKey(keyset(), kUnlockPassword, kSecondaryKeySet, "NO-HASH", pkcs8, fingerprint, error));
    EXPECT_THAT(error, StartsWith("error reading session: "));
    EXPECT_EQ(readFile(keyset()), original);
}

TEST_F(KeysetUnlock, CipherPaddingErrorLeavesUnlockAsAnExceptionAndReadersReportIt)
{
    // A token whose MAC holds but whose last block does not end in cipher padding: the one block of a
    // 16-byte text, without the padding block that followed it.
    const SecretBytes key = deriveKeysetKey(kUnlockPassword, envelope.salt.data(), envelope.salt.size());
    const std::string plaintext = "0123456789abcdef";
    std::vector<uint8_t> token = sealKeysetToken(key, plaintext, SecretBytes(16, 9), 0);
    token.resize(token.size() - 32 - 16);
    const auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
    mac->set_key(key.data(), 16);
    mac->update(token);
    const Botan::secure_vector<uint8_t> tag = mac->final();
    token.insert(token.end(), tag.begin(), tag.end());
    const std::string content = withToken(token);
    const std::string path = place("padding.session", content);

    SessionKeys keys;
    std::string error;
    EXPECT_THROW(KeysetSession::unlockKeys(path, kUnlockPassword, keys, error), std::exception);
    EXPECT_TRUE(keys.object().empty());

    SecretBytes aesKey;
    EXPECT_FALSE(loadSessionEncryptionKey(path, kUnlockPassword, kBackupKeySet, aesKey, error));
    EXPECT_THAT(error, StartsWith("error reading session: "));
    EXPECT_TRUE(aesKey.empty());
    SecretText pkcs8;
    std::string fingerprint;
    EXPECT_FALSE(loadSessionPrivateKey(path, kUnlockPassword, kSecondaryKeySet, "SHA-256", pkcs8, fingerprint, error));
    EXPECT_THAT(error, StartsWith("error reading session: "));
    EXPECT_THAT(error, Not(HasSubstr("0123")));
    EXPECT_EQ(readFile(path), content);
}

TEST_F(KeysetUnlock, SecretsReachNoTextStreamOrLogRecord)
{
    // Every record of every level is kept, as with debug logging on.
    std::vector<std::string> records;
    installLogSink([&](LoggingProvider::SeverityLevel, std::string text, std::string second) {
        records.push_back(text + "|" + second);
    });
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();

    std::vector<std::string> texts;
    std::string error;
    const auto keep = [&] { texts.push_back(error); };

    // A keyset of its own under another password; the creation refused, then done.
    const std::string secondPassword = "Zq-second-Secret-93";
    const std::string made = (directory / "made.session").string();
    EXPECT_FALSE(generateSessionFile(made, secondPassword, "n", "secp521r1", "rsa2k", error));
    keep();
    ASSERT_TRUE(generateSessionFile(made, secondPassword, "n", "secp521r1", "brainpool512", error)) << error;
    EXPECT_FALSE(generateSessionFile(made, secondPassword, "n", "secp521r1", "brainpool512", error));
    keep();

    // The readers, succeeding and failing: wrong, cut and extended passwords, damaged key values, and a
    // signing key whose DER is cut short.
    const std::string damaged = place("damaged-keys.session", withKeys([](boost::json::object& keys) {
        const SecretBytes pem = Botan::base64_decode(std::string(keys["smpk_priv"].at("value").as_string()));
        std::string text(pem.begin(), pem.end());
        const size_t body = text.find('\n') + 1;
        const SecretBytes der = Botan::base64_decode(text.substr(body, text.rfind("-----END") - body));
        const std::string cut = "-----BEGIN PRIVATE KEY-----\n" + Botan::base64_encode(der.data(), der.size() - 9)
            + "\n-----END PRIVATE KEY-----\n";
        keys["smpk_priv"].as_object()["value"] =
            Botan::base64_encode(reinterpret_cast<const uint8_t*>(cut.data()), cut.size());
        std::string bmek(keys["bmek"].at("value").as_string());
        bmek[7] = '!';
        keys["bmek"].as_object()["value"] = bmek;
        keys["smek"].as_object()["value"] = std::string(keys["smek"].at("value").as_string()).substr(0, 24);
    }));
    for (const auto& [path, password] : std::vector<std::pair<std::string, std::string>>{{keyset(), kUnlockPassword},
             {made, secondPassword}, {keyset(), kUnlockPassword + " "}, {keyset(), kUnlockPassword.substr(1)},
             {made, kUnlockPassword}, {damaged, kUnlockPassword}})
    {
        for (const int keySet : {kSecondaryKeySet, kBackupKeySet})
        {
            SecretText pkcs8;
            std::string fingerprint;
            if (!loadSessionPrivateKey(path, password, keySet, "SHA-256", pkcs8, fingerprint, error))
                keep();
            SecretBytes key;
            if (!loadSessionEncryptionKey(path, password, keySet, key, error))
                keep();
        }
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    installLogSink(LogSink());
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    // Each failure was reached: the refused creations, the wrong passwords and every damaged key.
    EXPECT_THAT(texts, ::testing::Contains("unsupported signing algorithm 'rsa2k'"));
    EXPECT_THAT(texts, ::testing::Contains("session file already exists: " + made));
    EXPECT_THAT(texts, ::testing::Contains("invalid password or corrupt session (authentication failed)"));
    EXPECT_THAT(texts, ::testing::Contains("session key 'smek' is not a 32-byte AES-256 key"));
    EXPECT_THAT(texts, ::testing::Contains("error reading session: key 'bmek' is not valid Base64"));
    EXPECT_THAT(texts, ::testing::Contains(::testing::AllOf(StartsWith("error reading session: "),
                           Not(HasSubstr("Base64")))));

    // The secrets in every form they take: the passwords, the stored values, the PEM texts and PKCS#8 DER
    // in Base64, and the encryption keys in hexadecimal.
    std::vector<std::string> secrets = {kUnlockPassword, secondPassword};
    for (const std::string& path : {keyset(), made})
    {
        const std::string password = path == made ? secondPassword : kUnlockPassword;
        const boost::json::object document = boost::json::parse(keysettest::innerDocument(path, password)).as_object();
        for (const auto& entry : document.at("keys").as_object())
        {
            const std::string value(entry.value().at("value").as_string());
            secrets.push_back(value);
            // A signing key's PEM body is its PKCS#8 Base64, taken below; an encryption key is raw bytes.
            const SecretBytes decoded = Botan::base64_decode(value);
            if (decoded.size() != kSessionEncryptionKeyBytes)
                continue;
            secrets.push_back(std::string(decoded.begin(), decoded.end()));
            secrets.push_back(Botan::hex_encode(decoded.data(), decoded.size(), true));
            secrets.push_back(Botan::hex_encode(decoded.data(), decoded.size(), false));
        }
        for (const int keySet : {kSecondaryKeySet, kBackupKeySet})
        {
            SecretText pkcs8;
            std::string fingerprint;
            ASSERT_TRUE(loadSessionPrivateKey(path, password, keySet, "SHA-256", pkcs8, fingerprint, error)) << error;
            secrets.emplace_back(pkcs8.begin(), pkcs8.end());
        }
    }
    std::vector<std::string> seen = texts;
    seen.insert(seen.end(), records.begin(), records.end());
    for (const std::string& text : seen)
    {
        SCOPED_TRACE(text);
        for (const std::string& secret : secrets)
            EXPECT_EQ(pieceOfSecretIn(text, secret), "");
    }
}
