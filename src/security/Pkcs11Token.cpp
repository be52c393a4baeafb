/*
 * Opens a session on one slot of a PKCS#11 provider and turns private keys found there by id into
 * Botan signing keys. open() must succeed before find() or addKey(), which otherwise report that
 * no session is open. addKey() looks up the private object with find(), decides which object
 * supplies the public half, and appends a Pkcs11SigningKey that shares the session. Exceptions
 * inside open() and addKey() are turned into a false result with a text in `error`.
 */
#include "security/Pkcs11Token.h"

#include "security/Pkcs11SigningKey.h"

#include <botan/hex.h>
#include <botan/x509_key.h>

#include <cstring>

namespace {

// The size check guards the memcpy. The error text is dropped because addKey just skips a key
// whose type cannot be read.
bool keyTypeOf(Pkcs11Session& session, ck_object_handle_t handle, ck_key_type_t& type)
{
    std::vector<uint8_t> value;
    std::string ignored;
    if (!session.attribute(handle, CKA_KEY_TYPE, value, ignored) || value.size() != sizeof type)
        return false;
    std::memcpy(&type, value.data(), sizeof type);
    return true;
}

// Null when the token gives no key info; malformed key bytes make Botan throw instead, which
// addKey catches.
std::unique_ptr<Botan::Public_Key> publicKeyOf(Pkcs11Session& session, ck_object_handle_t handle, std::string& error)
{
    std::vector<uint8_t> spki;
    if (!session.publicKeyInfo(handle, spki, error))
        return nullptr;
    return std::unique_ptr<Botan::Public_Key>(Botan::X509::load_key(spki));
}

} // namespace

Pkcs11Token::~Pkcs11Token()
{
    close();
}

bool Pkcs11Token::open(const std::string& provider, uint64_t slot, const Botan::secure_vector<uint8_t>& pin,
                       std::string& error)
{
    // Reopening drops the earlier session and keys, even if the new attempt then fails.
    close();
    providerPath = provider;
    slotId = slot;
    try
    {
        pkcs11Module = Pkcs11Module::acquire(provider, error);
        if (!pkcs11Module)
            return false;
        std::vector<ck_slot_id_t> slots;
        ck_slot_info info{};
        if (!pkcs11Module->slotList(true, slots, error) || !pkcs11Module->slotInfo(slot, info, error))
        {
            close();
            return false;
        }
        if ((info.flags & CKF_TOKEN_PRESENT) == 0)
        {
            error = "no token in the slot";
            close();
            return false;
        }
        pkcs11Session = std::make_shared<Pkcs11Session>(pkcs11Module, slot);
        // An empty PIN skips the login; private objects then usually stay hidden, so addKey may
        // find no key.
        if (!pkcs11Session->open(true, error) || (!pin.empty() && !pkcs11Session->login(pin, error)))
        {
            close();
            return false;
        }
        return true;
    }
    catch (const std::exception& e)
    {
        error = e.what();
        close();
        return false;
    }
}

bool Pkcs11Token::find(ck_object_class_t objectClass, const std::vector<uint8_t>& id, std::vector<uint64_t>& handles,
                       std::string& error)
{
    if (!pkcs11Session || !pkcs11Session->isOpen())
    {
        error = "no session is open on the token";
        return false;
    }
    std::vector<uint8_t> idBytes = id;
    // The attributes point at objectClass and idBytes, so both must stay in place until
    // findObjects returns.
    std::vector<ck_attribute> pattern = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_ID, idBytes.empty() ? nullptr : idBytes.data(), idBytes.size()},
    };
    std::vector<ck_object_handle_t> found;
    if (!pkcs11Session->findObjects(pattern, found, error))
        return false;
    // The caller's list is replaced only on success.
    handles.assign(found.begin(), found.end());
    return true;
}

bool Pkcs11Token::addKey(const std::string& idHex, std::string& error)
{
    if (!pkcs11Session || !pkcs11Session->isOpen())
    {
        error = "no session is open on the token";
        return false;
    }
    try
    {
        const std::vector<uint8_t> id = Botan::hex_decode(idHex, true);
        std::vector<uint64_t> privateKeys;
        if (!find(CKO_PRIVATE_KEY, id, privateKeys, error))
            return false;
        if (privateKeys.empty())
        {
            error = "no private key on the token with id " + idHex;
            return false;
        }
        // Separates two failures: no type could be read, or types were read but none is RSA or EC.
        bool anyType = false;
        ck_object_handle_t chosen = 0;
        ck_key_type_t chosenType = 0;
        bool found = false;
        for (const uint64_t handle : privateKeys)
        {
            ck_key_type_t type = 0;
            if (!keyTypeOf(*pkcs11Session, handle, type))
                continue;
            anyType = true;
            // The first usable key wins: with handles of type DSA, EC, RSA the EC key is taken.
            if (type == CKK_RSA || type == CKK_EC)
            {
                chosen = handle;
                chosenType = type;
                found = true;
                break;
            }
        }
        if (!anyType)
        {
            error = "the token does not report the type of key " + idHex;
            return false;
        }
        if (!found)
        {
            error = "key " + idHex + " on the token is neither RSA nor ECDSA";
            return false;
        }

        ck_object_handle_t publicHandle = chosen; // an RSA private key carries its modulus and exponent
        if (chosenType == CKK_EC)
        {
            std::vector<uint64_t> publicKeys;
            if (!find(CKO_PUBLIC_KEY, id, publicKeys, error))
                return false;
            if (publicKeys.empty())
            {
                error = "no public key on the token with id " + idHex + ", which an elliptic-curve key needs";
                return false;
            }
            publicHandle = publicKeys.front();
        }
        auto publicKey = publicKeyOf(*pkcs11Session, publicHandle, error);
        if (!publicKey)
            return false;
        // Reached only when the steps before succeeded, so a failed call leaves `keys` as it was.
        keys.push_back(std::make_shared<Pkcs11SigningKey>(pkcs11Session, chosen, std::move(publicKey)));
        return true;
    }
    catch (const std::exception& e)
    {
        error = e.what();
        return false;
    }
}

void Pkcs11Token::close()
{
    // Keys go first because they share the session. The explicit close matters: a caller still
    // holding a key keeps the session object alive, so reset() alone would not end it. The null
    // check lets close() run again, as from the destructor.
    keys.clear();
    if (pkcs11Session)
        pkcs11Session->close();
    pkcs11Session.reset();
    pkcs11Module.reset();
}
