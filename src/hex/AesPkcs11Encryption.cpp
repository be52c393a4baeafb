/*
 * Turns a JSON specification into a running AES-CBC operation and streams data through it, either
 * with a Botan cipher in memory or through a PKCS#11 session. A call to init checks the options,
 * takes the first key source present in the order key, passphrase, token, and leaves one of cipher
 * and pkcs11Session set, or neither when it fails. By that pair update and finalize choose their
 * path. In memory, pending carries bytes that cannot be processed yet over to the next update or
 * to finalize. One init serves one message; after finalize the next needs a new init.
 */
#include "hex/AesPkcs11Encryption.h"

#include "hex/AesEncryption.h"
#include "hex/AesPkcs11Spec.h"
#include "image/JsonParse.h"
#include "utils/Pkcs11Session.h"

#include <botan/base64.h>
#include <botan/cipher_mode.h>
#include <botan/pwdhash.h>

#include <boost/format.hpp>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <cstring>

using aespkcs11::findMember;

namespace {

constexpr int64_t kDefaultPassphraseKeyBytes = 32;
constexpr char kDefaultKdf[] = "PBKDF2(SHA-1)";

// rfind with position 0 can match only at the start, so this is a prefix test: "Argon2id" passes,
// "PBKDF2(SHA-1)" does not.
bool isArgon2(const std::string& kdf)
{
    return kdf.rfind("Argon2", 0) == 0;
}

// An optional integer member of at least 1; the failure texts name the option.
bool readPositive(const rapidjson::Value& spec, const char* name, int64_t fallback, int64_t& value,
    std::string& error)
{
    value = fallback;
    const rapidjson::Value* member = findMember(spec, name);
    if (member == nullptr)
        return true;
    // IsInt64 also turns away numbers written with a fraction, so 16.0 fails here just as a string
    // does.
    if (!member->IsInt64())
    {
        error = std::string("Invalid '") + name + "' option.";
        return false;
    }
    value = member->GetInt64();
    if (value < 1)
    {
        error = std::string("Invalid value for '") + name + "' option.";
        return false;
    }
    return true;
}

// Maps a key length to Botan's cipher name: 16 bytes with padding give "AES-128/CBC/PKCS7", 32
// without give "AES-256/CBC/NoPadding". An empty result means that AES has no such key length, and
// the callers use it as their length check.
std::string cipherName(size_t keyBytes, bool padding)
{
    const char* aes = keyBytes == 16 ? "AES-128" : keyBytes == 24 ? "AES-192" : keyBytes == 32 ? "AES-256" : nullptr;
    if (aes == nullptr)
        return {};
    return std::string(aes) + (padding ? "/CBC/PKCS7" : "/CBC/NoPadding");
}

} // namespace

// Constructor and destructor are defined here because the header only forward-declares types
// behind unique_ptr members, and these must be complete where the members are destroyed.
AesPkcs11Encryption::AesPkcs11Encryption() = default;

AesPkcs11Encryption::~AesPkcs11Encryption()
{
    cipher.reset();
    // secure_vector overwrites its storage when freeing it; clear alone only sets the size to 0,
    // so shrink_to_fit asks for the buffer itself to be released.
    pending.clear();
    pending.shrink_to_fit();
    releaseToken();
}

void AesPkcs11Encryption::releaseToken()
{
    // The session is closed before its pointer is dropped, and it goes before the module it was
    // opened on. With nothing open this does nothing, so init can call it unconditionally.
    if (pkcs11Session)
        pkcs11Session->close();
    pkcs11Session.reset();
    pkcs11Module.reset();
}

// Returns 1 on success and 0 on failure, with the reason in lastError. A false from configure and
// an exception are cleaned up alike, because configure may stop with a session already open.
int AesPkcs11Encryption::init(uint16_t mode, const char* specification, uint16_t* blockSize)
{
    // Each init starts afresh: nothing of an earlier configuration may run with this one.
    cipher.reset();
    pending.clear();
    releaseToken();
    try
    {
        if (!configure(mode, specification))
        {
            cipher.reset();
            releaseToken();
            return 0;
        }
    }
    catch (const std::exception& e)
    {
        lastError = e.what();
        cipher.reset();
        releaseToken();
        return 0;
    }
    pending.clear();
    if (blockSize != nullptr)
        *blockSize = kAesBlockBytes;
    return 1;
}

bool AesPkcs11Encryption::configure(uint16_t mode, const char* specification)
{
    // Mode 0 enciphers and any other value deciphers. The flag is kept because update and the
    // token calls need the direction after init has returned.
    decrypt = mode != 0;
    padding = true;
    rapidjson::Document spec;
    // Declared after spec, so it is destroyed first and still finds the values alive; as a
    // destructor it also runs on each early return and on an exception.
    aespkcs11::DocumentWiper wiper(spec);
    if (specification == nullptr)
    {
        lastError = "Parsing of specifications failed: no specification";
        return false;
    }
    if (!parseJson(spec, specification, std::strlen(specification)))
    {
        lastError = std::string("Parsing of specifications failed: ")
            + (spec.HasParseError() ? rapidjson::GetParseError_En(spec.GetParseError()) : "the text nests too deeply");
        return false;
    }
    if (!spec.IsObject())
    {
        lastError = "Specifications must be a JSON object.";
        return false;
    }

    if (const rapidjson::Value* member = findMember(spec, "padding"))
    {
        if (!member->IsBool())
        {
            lastError = "Invalid padding option.";
            return false;
        }
        padding = member->GetBool();
    }

    // An empty iv means that none was given. That is no error yet, since a passphrase derives its
    // own; the other key sources turn it down later with "IV is required".
    std::vector<uint8_t> iv;
    if (const rapidjson::Value* member = findMember(spec, "iv"))
    {
        Botan::secure_vector<uint8_t> bytes;
        if (member->IsString())
        {
            if (!aespkcs11::hexBytes(*member, bytes))
            {
                lastError = "Invalid hex format for 'iv'.";
                return false;
            }
        }
        else if (member->IsArray())
        {
            if (!aespkcs11::integerBytes(*member, bytes))
            {
                lastError = "IV array must contain integers.";
                return false;
            }
        }
        else
        {
            lastError = "Invalid format of 'iv'.";
            return false;
        }
        if (bytes.size() != kAesBlockBytes)
        {
            lastError = "Invalid length of 'iv'.";
            return false;
        }
        iv.assign(bytes.begin(), bytes.end());
    }

    KeyLength keyLength;
    if (const rapidjson::Value* member = findMember(spec, "require-keylen"))
    {
        if (!member->IsBool())
        {
            lastError = "Invalid 'require-keylen' option.";
            return false;
        }
        keyLength.required = member->GetBool();
    }
    const rapidjson::Value* keyMember = findMember(spec, "key");
    const rapidjson::Value* passphraseMember = findMember(spec, "passphrase");
    // 'keylen' is read only when required or for a passphrase without a key. Beside a plain key it
    // is otherwise ignored, even if malformed. When no length was read, bytes stays 0.
    if (keyLength.required || (keyMember == nullptr && passphraseMember != nullptr))
    {
        const rapidjson::Value* member = findMember(spec, "keylen");
        if (member == nullptr && keyLength.required)
        {
            lastError = "'require-keylen' needs a 'keylen'.";
            return false;
        }
        if (member != nullptr && !readPositive(spec, "keylen", 0, keyLength.bytes, lastError))
            return false;
    }

    Botan::secure_vector<uint8_t> key;
    bool skipPassphrase = false;
    if (keyMember != nullptr)
    {
        if (keyMember->IsString())
        {
            try
            {
                key = Botan::base64_decode(keyMember->GetString(), keyMember->GetStringLength(), true);
            }
            catch (const std::exception&)
            {
                lastError = "Invalid base64 format for 'key'.";
                return false;
            }
        }
        else if (keyMember->IsArray())
        {
            if (keyMember->Empty())
            {
                lastError = "Invalid length of 'key'.";
                return false;
            }
            if (!aespkcs11::integerBytes(*keyMember, key))
            {
                lastError = "Key array must contain integers.";
                return false;
            }
        }
        else
        {
            lastError = "Invalid format of 'key'.";
            return false;
        }
        if (!key.empty())
            return useKey(key, iv, keyLength, mode);
        // A key that decodes to nothing counts as none; only a token can key the cipher then.
        skipPassphrase = true;
    }
    if (!skipPassphrase && passphraseMember != nullptr)
    {
        if (!readPassphraseKey(spec, keyLength, key, iv))
            return false;
        return useKey(key, iv, keyLength, mode);
    }
    if (rapidjson::Value* token = spec.HasMember("pkcs11") ? &spec["pkcs11"] : nullptr)
    {
        if (!token->IsObject())
        {
            lastError = "Invalid format for pkcs11.";
            return false;
        }
        return configureToken(*token, iv, keyLength, mode);
    }
    lastError = "Unsupported specification.";
    return false;
}

// Derives key and IV together in one run of the password hash. The caller must have made sure that
// 'passphrase' exists, as the lookup is dereferenced at once.
bool AesPkcs11Encryption::readPassphraseKey(const rapidjson::Value& spec, const KeyLength& keyLength,
    Botan::secure_vector<uint8_t>& key, std::vector<uint8_t>& iv)
{
    const rapidjson::Value& passphrase = *findMember(spec, "passphrase");
    if (!passphrase.IsString())
    {
        lastError = "Invalid format for passphrase.";
        return false;
    }

    // The default leaves out the literal's terminating zero. A 'salt' member replaces it whole.
    Botan::secure_vector<uint8_t> salt(kAesDefaultSalt, kAesDefaultSalt + sizeof kAesDefaultSalt - 1);
    if (const rapidjson::Value* member = findMember(spec, "salt"))
    {
        if (member->IsString())
        {
            if (!aespkcs11::hexBytes(*member, salt))
            {
                lastError = "Invalid hex format for 'salt'.";
                return false;
            }
        }
        else if (member->IsArray())
        {
            if (!aespkcs11::integerBytes(*member, salt))
            {
                lastError = "Salt array must contain integers.";
                return false;
            }
        }
        else
        {
            lastError = "Invalid format of 'salt'.";
            return false;
        }
    }

    std::string kdf = kDefaultKdf;
    if (const rapidjson::Value* member = findMember(spec, "kdf"))
    {
        if (!member->IsString())
        {
            lastError = "Invalid 'kdf' option.";
            return false;
        }
        kdf.assign(member->GetString(), member->GetStringLength());
    }
    const bool argon2 = isArgon2(kdf);
    int64_t iterations = 0;
    int64_t memory = 0;
    int64_t parallelism = 0;
    // The cost defaults depend on the hash: Argon2 gets 3 iterations, 65536 KiB of memory and a
    // parallelism of 1, other hashes get 1000 iterations. For those others 'memory' and
    // 'parallelism' are not even read.
    if (!readPositive(spec, "iterations", argon2 ? 3 : 1000, iterations, lastError))
        return false;
    if (argon2
        && (!readPositive(spec, "memory", 65536, memory, lastError)
            || !readPositive(spec, "parallelism", 1, parallelism, lastError)))
        return false;
    // A length of 0 means 'keylen' was not given; the 32 bytes derived then select AES-256.
    const int64_t keyBytes = keyLength.bytes == 0 ? kDefaultPassphraseKeyBytes : keyLength.bytes;

    std::unique_ptr<Botan::PasswordHash> hash;
    try
    {
        auto family = Botan::PasswordHashFamily::create(kdf);
        // Botan's Argon2 family takes memory, iterations and parallelism in this order. An unknown
        // name leaves family null and a throw resets hash, so both end in the same text below.
        if (family)
            hash = argon2 ? family->from_params(static_cast<size_t>(memory), static_cast<size_t>(iterations),
                                static_cast<size_t>(parallelism))
                          : family->from_params(static_cast<size_t>(iterations));
    }
    catch (const std::exception&)
    {
        hash.reset();
    }
    if (!hash)
    {
        lastError = "Unsupported KDF algorithm: " + kdf;
        return false;
    }
    // AES takes 16, 24 or 32 bytes: any other length fails below with the same text, so nothing is derived
    // for it (a huge one would only cost memory and time).
    if (cipherName(static_cast<size_t>(keyBytes), true).empty())
    {
        lastError = "Invalid key length";
        return false;
    }

    // One derivation yields both parts: by default 48 bytes, of which 0 to 31 become the key and
    // 32 to 47 the IV. With another split, data enciphered before would no longer decipher.
    Botan::secure_vector<uint8_t> material(static_cast<size_t>(keyBytes) + kAesBlockBytes);
    try
    {
        hash->derive_key(material.data(), material.size(), passphrase.GetString(), passphrase.GetStringLength(),
            salt.data(), salt.size());
    }
    catch (const std::exception&)
    {
        lastError = "Unsupported KDF algorithm: " + kdf;
        return false;
    }
    key.assign(material.begin(), material.begin() + keyBytes);
    // The derived IV stands in for any given one: both come from the passphrase or neither does.
    iv.assign(material.end() - kAesBlockBytes, material.end());
    return true;
}

// Common end of the plain and the passphrase path. A passphrase key meets a required length by
// construction, as it was derived with it.
bool AesPkcs11Encryption::useKey(const Botan::secure_vector<uint8_t>& key, const std::vector<uint8_t>& iv,
    const KeyLength& keyLength, uint16_t mode)
{
    if (keyLength.required && static_cast<int64_t>(key.size()) != keyLength.bytes)
    {
        lastError = (boost::format("The key is %1% bytes long, not the %2% bytes 'keylen' requires.") % key.size()
            % keyLength.bytes)
                        .str();
        return false;
    }
    return createCipherFromKeyAndIV(key, iv, padding, mode);
}

bool AesPkcs11Encryption::createCipherFromKeyAndIV(const Botan::secure_vector<uint8_t>& key,
    const std::vector<uint8_t>& iv, bool withPadding, uint16_t mode)
{
    if (iv.empty())
    {
        lastError = "IV is required";
        return false;
    }
    const std::string name = cipherName(key.size(), withPadding);
    if (name.empty())
    {
        lastError = "Invalid key length";
        return false;
    }
    cipher = Botan::Cipher_Mode::create(name, mode == 0 ? Botan::ENCRYPTION : Botan::DECRYPTION);
    if (!cipher)
    {
        lastError = "Failed to create cipher mode with correct key size";
        return false;
    }
    // Botan needs the key before start, and start before data is processed. An exception from
    // either reaches init, which drops the half-made cipher.
    cipher->set_key(key);
    cipher->start(iv);
    return true;
}

// Lets callers record the text and return 0 in one statement. Zeroing the length keeps a stale
// count from being read; the pointer may be null, since missing arguments are reported through
// here too.
int AesPkcs11Encryption::fail(const std::string& text, uint32_t* outputLength)
{
    lastError = text;
    if (outputLength != nullptr)
        *outputLength = 0;
    return 0;
}

int AesPkcs11Encryption::update(const uint8_t* input, uint32_t inputLength, uint32_t outputCapacity, uint8_t* output,
    uint32_t* outputLength)
{
    if (cipher)
        return doUpdate(input, inputLength, outputCapacity, output, outputLength);
    if (pkcs11Session)
        return doUpdateWithPkcs11(input, inputLength, outputCapacity, output, outputLength);
    return fail("Cipher not initialized", outputLength);
}

int AesPkcs11Encryption::finalize(uint32_t outputCapacity, uint8_t* output, uint32_t* outputLength)
{
    if (cipher)
        return doFinalize(outputCapacity, output, outputLength);
    if (pkcs11Session)
        return doFinalizeWithPkcs11(outputCapacity, output, outputLength);
    return fail("Cipher not initialized", outputLength);
}

void AesPkcs11Encryption::getLastError(char* buffer, uint32_t bufferSize)
{
    // A success does not clear lastError, so the text is meaningful only after a call that
    // returned 0.
    copyCipherError(lastError.data(), lastError.size(), buffer, bufferSize);
}

int AesPkcs11Encryption::doUpdate(const uint8_t* input, uint32_t inputLength, uint32_t outputCapacity, uint8_t* output,
    uint32_t* outputLength)
{
    if (output == nullptr || outputCapacity == 0 || outputLength == nullptr || (input == nullptr && inputLength != 0))
        return fail("Invalid arguments or state.", outputLength);
    try
    {
        if (inputLength != 0)
            pending.insert(pending.end(), input, input + inputLength);
        // With a granularity of 16 and 40 pending bytes, enciphering takes 32 and keeps 8.
        // Deciphering first sets 16 aside, so 24 are available, 16 are taken and 24 stay.
        const size_t granularity = cipher->update_granularity();
        // Deciphering keeps the last complete block back: it may carry the padding, and finish needs one.
        const size_t available = decrypt ? (pending.size() > kAesBlockBytes ? pending.size() - kAesBlockBytes : 0)
                                         : pending.size();
        const size_t taken = available / granularity * granularity;
        if (taken == 0)
        {
            *outputLength = 0;
            return 1;
        }
        // process works in place and returns the count written, so the whole units move to a
        // buffer of their own, one that is wiped when freed because it holds plaintext before or
        // after the call.
        Botan::secure_vector<uint8_t> produced(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
        const size_t written = cipher->process(produced.data(), produced.size());
        produced.resize(written);
        if (outputCapacity < produced.size())
            return fail("Output buffer too small for update.", outputLength);
        std::copy(produced.begin(), produced.end(), output);
        *outputLength = static_cast<uint32_t>(produced.size());
        return 1;
    }
    catch (const std::exception& e)
    {
        return fail(e.what(), outputLength);
    }
}

int AesPkcs11Encryption::doFinalize(uint32_t outputCapacity, uint8_t* output, uint32_t* outputLength)
{
    if (output == nullptr || outputCapacity == 0 || outputLength == nullptr)
        return fail("Invalid arguments or state.", outputLength);
    try
    {
        Botan::secure_vector<uint8_t> last;
        // The swap leaves pending empty whatever finish does. Padding can lengthen the result:
        // when enciphering, 8 waiting bytes become 16, and none become a full block of 16. Without
        // padding, enciphering an incomplete block makes finish throw.
        last.swap(pending);
        cipher->finish(last);
        if (outputCapacity < last.size())
            return fail("Output buffer too small for finalize.", outputLength);
        std::copy(last.begin(), last.end(), output);
        *outputLength = static_cast<uint32_t>(last.size());
        return 1;
    }
    catch (const std::exception& e)
    {
        return fail(e.what(), outputLength);
    }
}
