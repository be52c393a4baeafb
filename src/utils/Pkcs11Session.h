#pragma once

#include "utils/Pkcs11Module.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One PKCS#11 session on a slot of a shared module, with an optional counted login. Closing (or
// destroying) it logs out its own login and closes the session; the module stays with its other holders.
// Operations are serialised, so keys that share a session may sign from several threads.
class Pkcs11Session
{
public:
    using Bytes = std::vector<uint8_t>;
    static constexpr size_t kMaxFoundObjects = 100;

    Pkcs11Session(std::shared_ptr<Pkcs11Module> module, ck_slot_id_t slot);
    ~Pkcs11Session();
    Pkcs11Session(const Pkcs11Session&) = delete;
    Pkcs11Session& operator=(const Pkcs11Session&) = delete;

    bool open(bool readWrite, std::string& error);
    // Logs in as the normal user; the caller wipes its PIN buffer.
    bool login(const Botan::secure_vector<uint8_t>& pin, std::string& error);
    void close();
    bool isOpen() const { return mOpen; }

    Pkcs11Module& module() const { return *mModule; }
    ck_slot_id_t slot() const { return mSlot; }

    // At most kMaxFoundObjects handles of the objects that match every attribute of the template.
    bool findObjects(std::vector<ck_attribute> pattern, std::vector<ck_object_handle_t>& handles, std::string& error);
    // The attribute's value; false when the token cannot give it.
    bool attribute(ck_object_handle_t object, ck_attribute_type_t type, Bytes& value, std::string& error);
    // DER SubjectPublicKeyInfo of an RSA key (modulus and exponent of this object) or an EC public key
    // (its curve by name and its point, raw or DER-wrapped).
    bool publicKeyInfo(ck_object_handle_t key, Bytes& spki, std::string& error);

    bool sign(const ck_mechanism& mechanism, ck_object_handle_t key, const uint8_t* data, size_t size,
              Bytes& signature, std::string& error);

    // Multi-part encryption or decryption on the token, shaped like Cryptoki: start it, then feed parts and
    // finish. A null `output` (even where 0 bytes are expected) asks only for the length the call would
    // give, in `outputSize`; otherwise `outputSize` holds the capacity on entry and the bytes written on
    // return. Any failure but a too-small buffer ends the operation, as the standard says.
    // One-part decryption (an RSA-wrapped key, say): the result goes into a buffer that is wiped when freed.
    bool decrypt(const ck_mechanism& mechanism, ck_object_handle_t key, const uint8_t* data, size_t size,
                 Botan::secure_vector<uint8_t>& plain, std::string& error);

    enum class Cipher
    {
        Encrypt,
        Decrypt
    };
    bool cipherInit(Cipher direction, const ck_mechanism& mechanism, ck_object_handle_t key, std::string& error);
    bool cipherUpdate(Cipher direction, const uint8_t* input, size_t inputSize, uint8_t* output, size_t& outputSize,
                      std::string& error);
    bool cipherFinal(Cipher direction, uint8_t* output, size_t& outputSize, std::string& error);

private:
    std::shared_ptr<Pkcs11Module> mModule;
    ck_slot_id_t mSlot;
    ck_session_handle_t mHandle = 0;
    bool mOpen = false;
    bool mLoggedIn = false;
    std::recursive_mutex mMutex;
};
