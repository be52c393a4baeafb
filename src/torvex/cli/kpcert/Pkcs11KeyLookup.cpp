/*
 * Resolves a public-key fingerprint to a token object by hashing the keys found on the tokens. The
 * length of the normalised fingerprint selects the hash; modules, their slots and the keys in each
 * slot are then walked in nested loops until the first match. Failures are handled at two levels:
 * a module that cannot be used ends the whole search with an error, whereas an unreadable slot or
 * key is passed over. The caller's outputs are written only on a match.
 */
#include "torvex/cli/kpcert/Pkcs11KeyLookup.h"

#include "utils/Pkcs11Session.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <botan/hash.h>
#include <botan/hex.h>

#include <algorithm>
#include <memory>

namespace {

// "AB:CD-EF" becomes "abcdef". Lower case is required because keyMatches compares with a
// lower-case digest. Other characters are not rejected here; they simply never match.
std::string normalisedFingerprint(const std::string& fingerprint)
{
    std::string plain = fingerprint;
    for (const char separator : {':', ' ', '-'})
        plain.erase(std::remove(plain.begin(), plain.end(), separator), plain.end());
    boost::algorithm::to_lower(plain);
    return plain;
}

// The attribute holds a pointer to `value`, not a copy, so the variable must outlive the search
// that uses it. The non-const reference keeps temporaries out.
template <typename Value>
ck_attribute ulongAttribute(ck_attribute_type_t type, Value& value)
{
    return ck_attribute{type, &value, sizeof value};
}

struct Match
{
    ck_slot_id_t slot = 0;
    std::string keyId;
};

// The public key of `object` when its SPKI hashes to `wanted`; a key that cannot be read is no match.
bool keyMatches(Pkcs11Session& session, ck_object_handle_t object, const std::string& hashName,
                const std::string& wanted)
{
    Pkcs11Session::Bytes spki;
    std::string ignored;
    if (!session.publicKeyInfo(object, spki, ignored) || spki.empty())
        return false;
    // Throws, rather than reporting no match, when the Botan library in use lacks the hash.
    const auto hash = Botan::HashFunction::create_or_throw(hashName);
    return Botan::hex_encode(hash->process(spki), false) == wanted;
}

// Searches one slot; a slot whose session or search fails is passed over.
bool searchSlot(const std::shared_ptr<Pkcs11Module>& module, ck_slot_id_t slot, const std::string& hashName,
                const std::string& wanted, Match& match)
{
    Pkcs11Session session(module, slot);
    std::string ignored;
    if (!session.open(false, ignored))
        return false;
    for (ck_key_type_t keyType : {CKK_RSA, CKK_EC})
    {
        ck_object_class_t keyClass = CKO_PUBLIC_KEY;
        std::vector<ck_object_handle_t> objects;
        // A failed RSA search gives up the slot without trying EC keys.
        if (!session.findObjects({ulongAttribute(CKA_CLASS, keyClass), ulongAttribute(CKA_KEY_TYPE, keyType)}, objects,
                                 ignored))
            return false;
        for (const ck_object_handle_t object : objects)
        {
            if (!keyMatches(session, object, hashName, wanted))
                continue;
            Pkcs11Session::Bytes id;
            match.slot = slot;
            // A key whose CKA_ID cannot be read is still a match, with an empty id.
            match.keyId = session.attribute(object, CKA_ID, id, ignored) ? Botan::hex_encode(id, true) : "";
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<std::string> splitModuleList(const std::string& moduleList)
{
    std::vector<std::string> entries;
    // Adjacent separators produce empty entries, which the loop drops: " a.so ;; b.so;" ends as
    // "a.so" and "b.so".
    boost::algorithm::split(entries, moduleList, [](char c) { return c == ';'; });
    std::vector<std::string> modules;
    for (auto& entry : entries)
    {
        boost::algorithm::trim(entry);
        if (!entry.empty())
            modules.push_back(entry);
    }
    return modules;
}

bool findPkcs11PublicKey(const std::string& moduleList, const std::string& fingerprint, std::string& module,
                         uint32_t& slot, std::string& keyId, std::string& error)
{
    const auto modules = splitModuleList(moduleList);
    if (modules.empty())
    {
        error = "No PKCS#11 modules provided in module list";
        return false;
    }
    const std::string wanted = normalisedFingerprint(fingerprint);
    // The length is checked after the separators are gone, so a SHA-1 fingerprint written as 20
    // colon-separated pairs, 59 characters long, counts as 40.
    if (wanted.size() != 40 && wanted.size() != 64)
    {
        error = "Invalid fingerprint length. Expected 40 hex chars (SHA-1) or 64 hex chars (SHA-256), got " +
                std::to_string(wanted.size());
        return false;
    }
    const std::string hashName = wanted.size() == 40 ? "SHA-1" : "SHA-256";
    for (const auto& path : modules)
    {
        std::string reason;
        bool initializeFailed = false;
        const auto provider = Pkcs11Module::acquire(path, reason, &initializeFailed);
        std::vector<ck_slot_id_t> slots;
        // The flag only chooses the message. A null provider whose initialisation failed falls
        // through to the next test, which must check for null before asking for slots.
        if (provider == nullptr && !initializeFailed)
        {
            error = "Error with PKCS#11 module '" + path + "': " + reason;
            return false;
        }
        if (provider == nullptr || !provider->slotList(true, slots, reason))
        {
            error = "Failed to load PKCS#11 module '" + path + "': " + reason;
            return false;
        }
        for (const ck_slot_id_t slotId : slots)
        {
            Match match;
            if (!searchSlot(provider, slotId, hashName, wanted, match))
                continue;
            module = path;
            slot = static_cast<uint32_t>(match.slot);
            keyId = match.keyId;
            // Clears any text the caller left in `error`, so that success comes with no message.
            error.clear();
            return true;
        }
    }
    error = "Public key with fingerprint '" + fingerprint + "' not found in any of the provided PKCS#11 modules";
    return false;
}
