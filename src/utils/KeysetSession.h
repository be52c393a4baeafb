#pragma once

#include "utils/SecretBuffers.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Botan {
class EC_PrivateKey;
class Private_Key;
class RandomNumberGenerator;
} // namespace Botan

// Keyset files (the command line's word; the code and its messages say "session"): the Manufacturer keys of
// C29 devices under a password. The file is a compact JSON envelope
//   {"salt": Base64 of 16 random bytes, "data": Base64 of the URL-safe Base64 text of a token}
// whose token (KeysetToken.h) seals a compact JSON document:
//   {"id", "name", "description", "created_at",
//    "keys": {"smpk_priv", "bmpk_priv", "smek", "bmek"}, each {"value", "added_at"},
//    "smpk_signing_algorithm", "bmpk_signing_algorithm"}
// A signing key's "value" is the Base64 of a PEM "PRIVATE KEY" block (encodePrivateKeyValue); an encryption
// key's is the Base64 of 32 random bytes (an AES-256 key). Readers need only the "keys" object and the
// "value" of the entries they read.
//
// Operations with a bool result report failure by false and a text in the caller's `error`. Error texts
// carry paths and key names, never a password or a key's value. Every access opens and unlocks the file
// anew (one PBKDF2 derivation of 100000 iterations each); nothing is cached. Key material stays in wiped
// buffers (SecretBuffers.h). Nothing here prints or logs.
//
// Reading a key, as the authoring commands do:
//   SecretText pkcs8;        // Base64 of the PKCS#8 DER
//   std::string fingerprint; // upper-case hexadecimal
//   std::string error;       // e.g. "invalid password or corrupt session (authentication failed)"
//   if (!loadSessionPrivateKey(path, password, kBackupKeySet, "SHA-256", pkcs8, fingerprint, error)) ...
// A command that needs the raw entry calls KeysetSession::unlockKeys, then KeysetSession::keyValue, and
// catches the exceptions unlockKeys lets through.

// Selects the key set of loadSessionPrivateKey and loadSessionEncryptionKey: kBackupKeySet reads the
// Backup keys (BMPK, BMEK), any other value the Secondary ones (SMPK, SMEK).
inline constexpr int kSecondaryKeySet = 1;
inline constexpr int kBackupKeySet = 2;

// The size of SMEK and BMEK.
inline constexpr size_t kSessionEncryptionKeyBytes = 32;

// The "keys" object of an unlocked keyset: secret key material, on wiping storage.
class SessionKeys
{
public:
    SessionKeys();
    const boost::json::object& object() const { return mKeys; }
    // Replaces the content with a copy of `keys`, kept on this object's wiping storage.
    void assign(const boost::json::object& keys);

private:
    boost::json::object mKeys;
};

namespace KeysetSession {

// Reads and decrypts the keyset at `path`; on success `keys` holds the document's "keys" object. A changed
// token and another password are not told apart ("invalid password or corrupt session (...)"). A malformed
// Base64 text (std::invalid_argument) or a bad cipher padding (Botan's exception) leaves as an exception;
// the file is never changed.
bool unlockKeys(const std::string& path, const std::string& password, SessionKeys& keys, std::string& error);

// The "value" text of the entry `name` ("smpk_priv", "bmpk_priv", "smek", "bmek").
bool keyValue(const SessionKeys& keys, const std::string& name, SecretText& value, std::string& error);

} // namespace KeysetSession

// The signing key of the selected set: its PKCS#8 PrivateKeyInfo DER (re-encoded by encodePrivateKeyInfo)
// as standard Base64 in `pkcs8Base64`, and in `fingerprint` the hash `hashName` ("SHA-256", "SHA-1") of its
// DER SubjectPublicKeyInfo in upper-case hexadecimal. No exception leaves it.
bool loadSessionPrivateKey(const std::string& path, const std::string& password, int keySet,
    const std::string& hashName, SecretText& pkcs8Base64, std::string& fingerprint, std::string& error);

// The 32 bytes of the selected set's AES-256 encryption key. No exception leaves it; on failure `key` is
// empty.
bool loadSessionEncryptionKey(const std::string& path, const std::string& password, int keySet, SecretBytes& key,
    std::string& error);

// Creates a new keyset at `path` with fresh SMPK and BMPK signing keys of the named algorithms and fresh
// SMEK and BMEK keys, sealed under `password` (not empty). Never replaces anything at `path`, not even a
// dangling symbolic link: the file is created exclusively, with mode 0600, and a failed write leaves no
// file. No exception leaves it.
bool generateSessionFile(const std::string& path, const std::string& password, const std::string& name,
    const std::string& smpkAlgorithm, const std::string& bmpkAlgorithm, std::string& error);
// The same with every random draw taken from `random` and `createdAt` as the keyset's timestamp.
bool generateSessionFile(const std::string& path, const std::string& password, const std::string& name,
    const std::string& smpkAlgorithm, const std::string& bmpkAlgorithm, Botan::RandomNumberGenerator& random,
    std::chrono::system_clock::time_point createdAt, std::string& error);

// Seals `document` (the inner JSON text) under `password` with a fresh salt and vector and writes the
// envelope to a file it creates exclusively at `path` (mode 0600; "session file already exists: " when
// anything is there). A failed write removes the file it created. Botan's exceptions leave it.
bool writeSessionFile(const std::string& path, const std::string& password, std::string_view document,
    Botan::RandomNumberGenerator& random, std::string& error);

// The key-algorithm names, in this order: "rsa4k", "secp256r1", "secp384r1", "secp521r1", "brainpool512".
const std::vector<std::string>& supportedKeyAlgorithms();

// A new private key of `algorithm` (exact name): RSA-4096 with exponent 65537, or ECDSA on the named curve
// ("brainpool512" is brainpool512r1). No key, with "unsupported signing algorithm '<name>'", for any other
// name.
std::unique_ptr<Botan::Private_Key> generateSigningKey(const std::string& algorithm,
    Botan::RandomNumberGenerator& random, std::string& error);

// The UTC time as "YYYY-MM-DDTHH:MM:SS.ffffff", always six digits of microseconds.
std::string sessionTimestamp();
std::string sessionTimestamp(std::chrono::system_clock::time_point time);

// A key's unencrypted PKCS#8 PrivateKeyInfo DER: encodeEcPrivateKeyPkcs8 for EC keys, else the library's
// standard encoding.
SecretBytes encodePrivateKeyInfo(const Botan::Private_Key& key);
// An EC key's PrivateKeyInfo as a keyset stores it: the key's algorithm identifier with the named curve,
// and a SEC 1 ECPrivateKey with version 1, the scalar left-padded to the byte length of the group order,
// no [0] parameters and the uncompressed public point in [1] (the form openssl writes).
SecretBytes encodeEcPrivateKeyPkcs8(const Botan::EC_PrivateKey& key);
// The "value" of a signing key: Base64 of the PEM "PRIVATE KEY" block (64-character lines) of
// encodePrivateKeyInfo.
SecretText encodePrivateKeyValue(const Botan::Private_Key& key);
