#pragma once

#include "utils/Pkcs11Session.h"

#include <botan/pk_keys.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A slot of a PKCS#11 provider with one read-write session (logged in when a PIN is given) and the signing
// keys found on it by id. Closing releases the keys, logs out its own login and closes the session; the
// provider module stays loaded while other holders use it.
class Pkcs11Token
{
public:
    Pkcs11Token() = default;
    ~Pkcs11Token();
    Pkcs11Token(const Pkcs11Token&) = delete;
    Pkcs11Token& operator=(const Pkcs11Token&) = delete;

    bool open(const std::string& provider, uint64_t slot, const Botan::secure_vector<uint8_t>& pin, std::string& error);
    // At most 100 handles of the objects of that class and id; true also when none match.
    bool find(ck_object_class_t objectClass, const std::vector<uint8_t>& id, std::vector<uint64_t>& handles,
              std::string& error);
    // Finds the RSA or EC private key with the id (hexadecimal) and appends its signing key to `keys`.
    bool addKey(const std::string& idHex, std::string& error);
    void close();

    std::string providerPath;
    uint64_t slotId = 0;
    std::shared_ptr<Pkcs11Module> pkcs11Module;
    std::shared_ptr<Pkcs11Session> pkcs11Session;
    std::vector<std::shared_ptr<Botan::Private_Key>> keys;
};
