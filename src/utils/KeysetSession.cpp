// Reading keysets: unlocking the file and the access to its keys.
#include "utils/KeysetSession.h"

#include "utils/BoundedFile.h"
#include "utils/KeysetToken.h"

#include <boost/json/parse.hpp>
#include <botan/data_src.h>
#include <botan/hash.h>
#include <botan/hex.h>
#include <botan/pkcs8.h>

namespace {

bool fail(std::string& error, std::string message)
{
    error = std::move(message);
    return false;
}

std::string_view textOf(const boost::json::value& value)
{
    return std::string_view(value.get_string().data(), value.get_string().size());
}

std::string upperHex(const SecretBytes& bytes)
{
    return Botan::hex_encode(bytes.data(), bytes.size(), true);
}

// The "value" of the entry `name` in the keyset at `path`.
bool readKeyValue(const std::string& path, const std::string& password, const std::string& name, SecretText& value,
    std::string& error)
{
    SessionKeys keys;
    return KeysetSession::unlockKeys(path, password, keys, error) && KeysetSession::keyValue(keys, name, value, error);
}

template <typename Read>
bool reportingExceptions(std::string& error, Read read)
{
    try
    {
        return read();
    }
    catch (const std::exception& exception)
    {
        return fail(error, std::string("error reading session: ") + exception.what());
    }
    catch (...)
    {
        return fail(error, "unknown error reading session");
    }
}

} // namespace

SessionKeys::SessionKeys() : mKeys(wipingJsonStorage()) {}

void SessionKeys::assign(const boost::json::object& keys)
{
    mKeys = keys;
}

bool KeysetSession::unlockKeys(const std::string& path, const std::string& password, SessionKeys& keys,
    std::string& error)
{
    std::string content;
    if (boundedfile::readFile(path, boundedfile::kKeysetBytes, content) != boundedfile::Outcome::Read)
        return fail(error, "session file not found or unreadable: " + path);
    if (content.empty())
        return fail(error, "session file is empty");

    boost::system::error_code parseError;
    const boost::json::value envelope = boost::json::parse(content, parseError);
    if (parseError || !envelope.is_object())
        return fail(error, "session file is not valid JSON (unexpected format)");
    const boost::json::value* salt = envelope.as_object().if_contains("salt");
    const boost::json::value* data = envelope.as_object().if_contains("data");
    if (!salt || !salt->is_string() || !data || !data->is_string())
        return fail(error, "session file is missing 'salt' or 'data' (unexpected format)");

    const SecretBytes saltBytes = decodeSecretBase64(textOf(*salt), "the session's salt");
    if (saltBytes.size() != kKeysetSaltBytes)
        return fail(error, "invalid salt length in session file");
    const SecretBytes key = deriveKeysetKey(password, saltBytes.data(), saltBytes.size());

    const SecretBytes tokenText = decodeSecretBase64(textOf(*data), "the session's data");
    const std::string standardText = toStandardAlphabet(std::string(tokenText.begin(), tokenText.end()));
    const SecretBytes tokenBytes = decodeSecretBase64(standardText, "the session's token");
    const std::vector<uint8_t> token(tokenBytes.begin(), tokenBytes.end());

    SecretBytes plaintext;
    switch (openKeysetToken(key, token, plaintext))
    {
    case KeysetTokenCheck::Opened:
        break;
    case KeysetTokenCheck::BadToken:
        return fail(error, "invalid password or corrupt session (bad token)");
    case KeysetTokenCheck::BadBlockSize:
        return fail(error, "invalid password or corrupt session (bad block size)");
    case KeysetTokenCheck::AuthenticationFailed:
        return fail(error, "invalid password or corrupt session (authentication failed)");
    }

    const std::optional<boost::json::value> document = parseSecretJson(
        std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    const boost::json::value* keysMember =
        document && document->is_object() ? document->as_object().if_contains("keys") : nullptr;
    if (!keysMember || !keysMember->is_object())
        return fail(error, "decrypted session has unexpected format");
    keys.assign(keysMember->as_object());
    return true;
}

bool KeysetSession::keyValue(const SessionKeys& keys, const std::string& name, SecretText& value,
    std::string& error)
{
    const boost::json::value* entry = keys.object().if_contains(name);
    const boost::json::value* text = entry && entry->is_object() ? entry->as_object().if_contains("value") : nullptr;
    if (!text || !text->is_string())
        return fail(error, "session does not contain key '" + name + "' (check --keyrev)");
    value.assign(textOf(*text));
    return true;
}

bool loadSessionPrivateKey(const std::string& path, const std::string& password, int keySet,
    const std::string& hashName, SecretText& pkcs8Base64, std::string& fingerprint, std::string& error)
{
    pkcs8Base64.clear();
    fingerprint.clear();
    return reportingExceptions(error, [&] {
        const std::string name = keySet == kBackupKeySet ? "bmpk_priv" : "smpk_priv";
        SecretText value;
        if (!readKeyValue(path, password, name, value, error))
            return false;

        const SecretBytes stored = decodeSecretBase64(value, "key '" + name + "'");
        Botan::DataSource_Memory source(stored);
        const std::unique_ptr<Botan::Private_Key> key = Botan::PKCS8::load_key(source);
        if (!key)
            return fail(error, "failed to load private key from session");

        const SecretBytes privateKeyInfo = encodePrivateKeyInfo(*key);
        const auto hash = Botan::HashFunction::create_or_throw(hashName);
        const std::vector<uint8_t> publicKey = key->subject_public_key();
        hash->update(publicKey);
        const std::string digest = upperHex(hash->final());
        pkcs8Base64 = encodeSecretBase64(privateKeyInfo.data(), privateKeyInfo.size());
        fingerprint = digest;
        return true;
    });
}

bool loadSessionEncryptionKey(const std::string& path, const std::string& password, int keySet, SecretBytes& key,
    std::string& error)
{
    key.clear();
    return reportingExceptions(error, [&] {
        const std::string name = keySet == kBackupKeySet ? "bmek" : "smek";
        SecretText value;
        if (!readKeyValue(path, password, name, value, error))
            return false;
        SecretBytes decoded = decodeSecretBase64(value, "key '" + name + "'");
        if (decoded.size() != kSessionEncryptionKeyBytes)
            return fail(error, "session key '" + name + "' is not a 32-byte AES-256 key");
        key.swap(decoded);
        return true;
    });
}
