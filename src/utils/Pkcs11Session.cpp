/*
 * Runs one PKCS#11 session on a slot: object search, attribute reading, public key export,
 * signing, decryption and streamed ciphers. A session must be opened before these operations, and
 * logged in where the token demands it; closing undoes both. The methods that use the session
 * handle hold its mutex for the length of one call, while login counting is left to the shared
 * module. Results of unknown size are fetched by asking the token for the length, then calling
 * again with a buffer. Failures come back as false with an error text.
 */
#include "utils/Pkcs11Session.h"

#include <botan/ber_dec.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/rsa.h>
#include <botan/x509_key.h>

#include <cstring>

namespace {

using Bytes = Pkcs11Session::Bytes;

// Writes `error` only on failure, so a text from an earlier call survives a success.
bool check(ck_rv_t rv, const char* function, std::string& error)
{
    if (rv == CKR_OK)
        return true;
    error = pkcs11ErrorText(function, rv);
    return false;
}

// CKA_EC_POINT is a DER OCTET STRING by the standard; some tokens give the bare point.
Botan::PointGFp ecPoint(const Botan::EC_Group& group, const Bytes& value)
{
    try
    {
        // The first byte cannot tell the two forms apart, as 0x04 is both the OCTET STRING tag and
        // the mark of an uncompressed point. The whole value has to decode: a P-256 point has 65
        // bytes, or 67 when wrapped (04 41, then the point). A bare point normally fails here and
        // is read directly below; if that fails too, the exception reaches publicKeyInfo.
        Bytes inner;
        Botan::BER_Decoder(value).decode(inner, Botan::OCTET_STRING).verify_end();
        return group.OS2ECP(inner);
    }
    catch (const std::exception&)
    {
        return group.OS2ECP(value);
    }
}

} // namespace

Pkcs11Session::Pkcs11Session(std::shared_ptr<Pkcs11Module> module, ck_slot_id_t slot)
    : mModule(std::move(module)), mSlot(slot)
{
}

// The body runs before the members are destroyed, so the provider is still loaded while the
// session closes.
Pkcs11Session::~Pkcs11Session()
{
    close();
}

// An already open session is kept in its first mode; `readWrite` has no effect until it is closed
// and opened again.
bool Pkcs11Session::open(bool readWrite, std::string& error)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mOpen)
        return true;
    // The standard requires CKF_SERIAL_SESSION on every C_OpenSession call.
    const ck_flags_t flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
    if (!check(mModule->api().C_OpenSession(mSlot, flags, nullptr, nullptr, &mHandle), "C_OpenSession", error))
        return false;
    mOpen = true;
    return true;
}

bool Pkcs11Session::login(const Botan::secure_vector<uint8_t>& pin, std::string& error)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mOpen)
    {
        error = "no session is open on the token";
        return false;
    }
    // Each session is counted once in the module, however often it logs in, because close gives
    // back only one login.
    if (mLoggedIn)
        return true;
    if (!mModule->login(mSlot, mHandle, pin, error))
        return false;
    mLoggedIn = true;
    return true;
}

void Pkcs11Session::close()
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mOpen)
        return;
    // Logging out needs a valid session handle, so it must come before C_CloseSession. A session
    // that never logged in skips it and leaves the count of the others alone.
    if (mLoggedIn)
        mModule->logout(mSlot, mHandle);
    mLoggedIn = false;
    mModule->api().C_CloseSession(mHandle);
    mOpen = false;
}

// Returns at most kMaxFoundObjects handles, from a single C_FindObjects call. `pattern` is taken
// by value because the API wants a non-const array; an empty pattern matches every object the
// session can see.
bool Pkcs11Session::findObjects(std::vector<ck_attribute> pattern, std::vector<ck_object_handle_t>& handles,
                                std::string& error)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto& api = mModule->api();
    if (!check(api.C_FindObjectsInit(mHandle, pattern.data(), pattern.size()), "C_FindObjectsInit", error))
        return false;
    handles.assign(kMaxFoundObjects, 0);
    unsigned long found = 0;
    const ck_rv_t rv = api.C_FindObjects(mHandle, handles.data(), handles.size(), &found);
    // Ends the search before its result is checked. Otherwise a failed search would stay active
    // and the next C_FindObjectsInit would be refused.
    api.C_FindObjectsFinal(mHandle);
    if (!check(rv, "C_FindObjects", error))
        return false;
    handles.resize(std::min<size_t>(found, kMaxFoundObjects));
    return true;
}

bool Pkcs11Session::attribute(ck_object_handle_t object, ck_attribute_type_t type, Bytes& value, std::string& error)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ck_attribute query{type, nullptr, 0};
    if (!check(mModule->api().C_GetAttributeValue(mHandle, object, &query, 1), "C_GetAttributeValue", error))
        return false;
    // The standard marks an attribute that is sensitive or missing with a length of -1; taken as a
    // size, it would ask for an enormous buffer.
    if (query.value_len == static_cast<unsigned long>(-1))
    {
        error = "the token does not give this attribute";
        return false;
    }
    value.resize(query.value_len);
    // `value_len` still holds the length from the first call and now tells the token how large the
    // buffer is.
    query.value = value.data();
    if (!check(mModule->api().C_GetAttributeValue(mHandle, object, &query, 1), "C_GetAttributeValue", error))
        return false;
    value.resize(std::min<size_t>(query.value_len, value.size()));
    return true;
}

// Builds the DER SubjectPublicKeyInfo from the key's separate attributes. It takes no lock itself:
// each attribute call locks on its own.
bool Pkcs11Session::publicKeyInfo(ck_object_handle_t key, Bytes& spki, std::string& error)
{
    Bytes keyType;
    if (!attribute(key, CKA_KEY_TYPE, keyType, error))
        return false;
    if (keyType.size() != sizeof(ck_key_type_t))
    {
        error = "the token gave a malformed key type";
        return false;
    }
    ck_key_type_t type = 0;
    // The token gives the type as the raw bytes of a native integer; after the size check these
    // are copied, as a byte buffer promises no alignment for a direct read.
    std::memcpy(&type, keyType.data(), sizeof type);
    try
    {
        if (type == CKK_RSA)
        {
            Bytes modulus;
            Bytes exponent;
            if (!attribute(key, CKA_MODULUS, modulus, error) || !attribute(key, CKA_PUBLIC_EXPONENT, exponent, error))
                return false;
            // PKCS#11 gives both numbers as unsigned big-endian bytes, the order BigInt reads.
            const Botan::RSA_PublicKey publicKey{Botan::BigInt(modulus), Botan::BigInt(exponent)};
            spki = Botan::X509::BER_encode(publicKey);
            return true;
        }
        if (type == CKK_EC)
        {
            Bytes parameters;
            Bytes point;
            if (!attribute(key, CKA_EC_PARAMS, parameters, error) || !attribute(key, CKA_EC_POINT, point, error))
                return false;
            const Botan::EC_Group group(parameters);
            Botan::ECDSA_PublicKey publicKey(group, ecPoint(group, point));
            // Names the curve by its object identifier instead of writing out its parameters.
            publicKey.set_parameter_encoding(Botan::EC_DOMPAR_ENC_OID);
            spki = Botan::X509::BER_encode(publicKey);
            return true;
        }
    }
    catch (const std::exception& e)
    {
        // Catches what Botan throws for malformed numbers, curve parameters or points, so a bad
        // key on the token becomes an ordinary error.
        error = std::string("the token's public key does not decode: ") + e.what();
        return false;
    }
    error = "the key is neither RSA nor EC";
    return false;
}

bool Pkcs11Session::sign(const ck_mechanism& mechanism, ck_object_handle_t key, const uint8_t* data, size_t size,
                         Bytes& signature, std::string& error)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto& api = mModule->api();
    // The API takes a non-const mechanism. The copy is shallow: a parameter block stays the
    // caller's and must remain valid during the call.
    ck_mechanism copy = mechanism;
    if (!check(api.C_SignInit(mHandle, &copy, key), "C_SignInit", error))
        return false;
    unsigned long length = 0;
    auto* input = const_cast<unsigned char*>(data);
    // A failed length query ends the operation by the standard, so no cancel is needed.
    if (!check(api.C_Sign(mHandle, input, size, nullptr, &length), "C_Sign", error))
        return false;
    signature.resize(length);
    if (!check(api.C_Sign(mHandle, input, size, signature.data(), &length), "C_Sign", error))
        return false;
    // The announced length may be an upper bound, so the signature is cut to what was written.
    signature.resize(std::min<size_t>(length, signature.size()));
    return true;
}

bool Pkcs11Session::decrypt(const ck_mechanism& mechanism, ck_object_handle_t key, const uint8_t* data, size_t size,
                            Botan::secure_vector<uint8_t>& plain, std::string& error)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto& api = mModule->api();
    ck_mechanism copy = mechanism;
    if (!check(api.C_DecryptInit(mHandle, &copy, key), "C_DecryptInit", error))
        return false;
    auto* input = const_cast<unsigned char*>(data);
    unsigned long length = 0;
    // A failed call ends the operation by the standard; a successful length query keeps it open.
    if (!check(api.C_Decrypt(mHandle, input, size, nullptr, &length), "C_Decrypt", error))
        return false;
    // At least one byte, so that the pointer is not null: a null output would make the next call
    // another length query and leave the operation open.
    plain.assign(std::max<unsigned long>(length, 1), 0);
    if (!check(api.C_Decrypt(mHandle, input, size, plain.data(), &length), "C_Decrypt", error))
    {
        // Whatever the token wrote before failing is not handed to the caller.
        plain.clear();
        return false;
    }
    // For RSA the query may announce the modulus size: 256 bytes announced and 32 written leaves
    // 32.
    plain.resize(std::min<size_t>(length, plain.size()));
    return true;
}

// Begins a streamed operation, followed by any number of cipherUpdate calls and one cipherFinal
// with the same direction. The lock is released between these calls, so callers sharing the
// session must not mix their streams.
bool Pkcs11Session::cipherInit(Cipher direction, const ck_mechanism& mechanism, ck_object_handle_t key,
                               std::string& error)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto& api = mModule->api();
    ck_mechanism copy = mechanism;
    if (direction == Cipher::Encrypt)
        return check(api.C_EncryptInit(mHandle, &copy, key), "C_EncryptInit", error);
    return check(api.C_DecryptInit(mHandle, &copy, key), "C_DecryptInit", error);
}

// `outputSize` is the buffer's capacity on entry and the number of bytes written on return. A null
// `output` only asks for the size needed and consumes no input. On failure `outputSize` keeps its
// value, so a buffer that is too small does not learn the right size here.
bool Pkcs11Session::cipherUpdate(Cipher direction, const uint8_t* input, size_t inputSize, uint8_t* output,
                                 size_t& outputSize, std::string& error)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto& api = mModule->api();
    auto* in = const_cast<unsigned char*>(input);
    unsigned long length = output == nullptr ? 0 : outputSize;
    const ck_rv_t rv = direction == Cipher::Encrypt ? api.C_EncryptUpdate(mHandle, in, inputSize, output, &length)
                                                    : api.C_DecryptUpdate(mHandle, in, inputSize, output, &length);
    if (!check(rv, direction == Cipher::Encrypt ? "C_EncryptUpdate" : "C_DecryptUpdate", error))
        return false;
    outputSize = length;
    return true;
}

// Sizes work as in cipherUpdate. A null `output` leaves the operation open, so a second call with
// a buffer must follow to end it. With a padding mechanism such as CKM_AES_CBC_PAD, encryption
// delivers its last block here, even when the input was whole blocks.
bool Pkcs11Session::cipherFinal(Cipher direction, uint8_t* output, size_t& outputSize, std::string& error)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto& api = mModule->api();
    unsigned long length = output == nullptr ? 0 : outputSize;
    const ck_rv_t rv = direction == Cipher::Encrypt ? api.C_EncryptFinal(mHandle, output, &length)
                                                    : api.C_DecryptFinal(mHandle, output, &length);
    if (!check(rv, direction == Cipher::Encrypt ? "C_EncryptFinal" : "C_DecryptFinal", error))
        return false;
    outputSize = length;
    return true;
}
