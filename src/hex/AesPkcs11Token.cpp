// The token side of the token-capable AES cipher: the "pkcs11" member, the AES key that stays on the token
// and the key wrapped for the token's RSA key.
#include "hex/AesPkcs11Encryption.h"

#include "hex/AesPkcs11Spec.h"
#include "utils/Pkcs11Session.h"

#include <boost/format.hpp>

#include <botan/mem_ops.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

using aespkcs11::findMember;

namespace {

// "slot": an integer keeps its low 32 bits; a text is read as strtoul does in base 0.
bool readSlot(const rapidjson::Value& value, uint32_t& slot, std::string& error)
{
    // An integer is cut, not checked: -1 becomes 4294967295 and 4294967297 becomes 1. One beyond
    // the signed 64-bit range gets the format error below.
    if (value.IsInt64())
    {
        slot = static_cast<uint32_t>(static_cast<uint64_t>(value.GetInt64()));
        return true;
    }
    if (!value.IsString())
    {
        error = "Invalid slot format";
        return false;
    }
    const std::string text(value.GetString(), value.GetStringLength());
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoull sets errno on overflow but does not reset it, so an old ERANGE would fail a good
    // number.
    errno = 0;
    // Base 0 goes by the prefix: "10" is 10, "0x10" is 16 and "010" is 8.
    const unsigned long long number = std::strtoull(begin, &end, 0);
    if (end == begin)
    {
        error = "Invalid slot format: not a valid number";
        return false;
    }
    // A leading minus wraps in strtoull; such a text names no 32-bit slot either.
    if (errno == ERANGE || number > 0xFFFFFFFFULL)
    {
        error = "Slot value out of range";
        return false;
    }
    slot = static_cast<uint32_t>(number);
    return true;
}

// Cryptoki hands over a numeric attribute as the bytes of a native unsigned long; memcpy reads
// them whatever their alignment. A value too short for that gives 0.
unsigned long ulongOf(const std::vector<uint8_t>& value)
{
    unsigned long number = 0;
    if (value.size() >= sizeof number)
        std::memcpy(&number, value.data(), sizeof number);
    return number;
}

} // namespace

// Shared by both key searches so that their messages read alike: label "k1" with an id gives
// "label: k1 and id".
std::string AesPkcs11Encryption::describeKeySearch(bool labelGiven, bool idGiven, const std::string& label)
{
    if (labelGiven)
        return "label: " + label + (idGiven ? " and id" : "");
    return idGiven ? "id" : "";
}

// Checks provider, PIN, slot, label and id before the token is touched, so a mistake in them costs
// no login attempt. The key then either stays on the token or, with 'wrapped-key', is unwrapped
// there and used in memory.
bool AesPkcs11Encryption::configureToken(rapidjson::Value& token, const std::vector<uint8_t>& iv,
    const KeyLength& keyLength, uint16_t mode)
{
    const rapidjson::Value* provider = findMember(token, "provider");
    if (provider == nullptr || !provider->IsString())
    {
        lastError = "PKCS#11 provider path required";
        return false;
    }
    const rapidjson::Value* pinMember = findMember(token, "pin");
    if (pinMember == nullptr || !pinMember->IsString())
    {
        lastError = "PKCS#11 PIN required";
        return false;
    }
    const rapidjson::Value* slotMember = findMember(token, "slot");
    if (slotMember == nullptr)
    {
        lastError = "PKCS#11 Slot required";
        return false;
    }
    uint32_t slot = 0;
    if (!readSlot(*slotMember, slot, lastError))
        return false;

    std::string label;
    const rapidjson::Value* labelMember = findMember(token, "label");
    if (labelMember != nullptr)
    {
        if (!labelMember->IsString())
        {
            lastError = "Label must be a string.";
            return false;
        }
        label.assign(labelMember->GetString(), labelMember->GetStringLength());
    }
    std::vector<uint8_t> id;
    const rapidjson::Value* idMember = findMember(token, "id");
    if (idMember != nullptr)
    {
        if (!idMember->IsString())
        {
            lastError = "Id must be a hex-encoded string.";
            return false;
        }
        if (idMember->GetStringLength() == 0)
        {
            lastError = "Id cannot be empty.";
            return false;
        }
        Botan::secure_vector<uint8_t> bytes;
        if (!aespkcs11::hexBytes(*idMember, bytes))
        {
            lastError = "Invalid hex format for 'id'.";
            return false;
        }
        id.assign(bytes.begin(), bytes.end());
    }
    // A label or an id alone is enough; with both, a key must match both. An empty label still
    // counts as given, whereas an empty id string was turned down above.
    if (labelMember == nullptr && idMember == nullptr)
    {
        lastError = "PKCS#11 key label or id required";
        return false;
    }

    {
        // The enclosing block ends the life of the pin copy, which wipes it, before a key is
        // looked for.
        const auto* pinText = reinterpret_cast<const uint8_t*>(pinMember->GetString());
        const Botan::secure_vector<uint8_t> pin(pinText, pinText + pinMember->GetStringLength());
        // The parsed text goes at once; the wiper of the whole document clears it again at the end.
        if (pinMember->GetStringLength() > 0)
            Botan::secure_scrub_memory(const_cast<char*>(pinMember->GetString()), pinMember->GetStringLength());
        if (!openToken(std::string(provider->GetString(), provider->GetStringLength()), slot, pin))
            return false;
    }

    // Null stands for "not asked for", which an empty string could not tell apart from a given
    // empty label.
    const std::string* labelWanted = labelMember != nullptr ? &label : nullptr;
    const std::vector<uint8_t>* idWanted = idMember != nullptr ? &id : nullptr;
    const rapidjson::Value* wrapped = findMember(token, "wrapped-key");
    if (wrapped == nullptr)
        return startTokenCipher(labelWanted, idWanted, iv, keyLength);

    Botan::secure_vector<uint8_t> key;
    if (!unwrapKey(*wrapped, labelWanted, idWanted, keyLength, key))
        return false;
    // The key is in memory now: the token has done its part.
    releaseToken();
    return createCipherFromKeyAndIV(key, iv, padding, mode);
}

// Works up from module to slot to session to login, each step needing the one before. On failure
// nothing is undone here: the members stay as they are and init releases them.
bool AesPkcs11Encryption::openToken(const std::string& provider, uint32_t slot,
    const Botan::secure_vector<uint8_t>& pin)
{
    pkcs11Module = Pkcs11Module::acquire(provider, lastError);
    if (!pkcs11Module)
        return false;
    ck_slot_info info{};
    if (!pkcs11Module->slotInfo(slot, info, lastError))
        return false;
    // A slot can exist with no token in it, so the flag is tested as well as the result of the
    // call.
    if ((info.flags & CKF_TOKEN_PRESENT) == 0)
    {
        lastError = "Slot not found!";
        return false;
    }
    pkcs11Slot = slot;
    pkcs11Session = std::make_unique<Pkcs11Session>(pkcs11Module, slot);
    if (!pkcs11Session->open(true, lastError))
        return false;
    // With an empty PIN no login takes place, and only objects the token shows without one can be
    // found.
    if (!pin.empty())
    {
        std::string error;
        if (!pkcs11Session->login(pin, error))
        {
            lastError = "Login failed: " + error;
            return false;
        }
    }
    return true;
}

// On success the session is left with a cipher operation under way, which update and finalize then
// drive. The key's value is not read, only its label, id and length.
bool AesPkcs11Encryption::startTokenCipher(const std::string* label, const std::vector<uint8_t>* id,
    const std::vector<uint8_t>& iv, const KeyLength& keyLength)
{
    if (iv.empty())
    {
        lastError = "IV is required";
        return false;
    }
    ck_object_class_t keyClass = CKO_SECRET_KEY;
    ck_key_type_t keyType = CKK_AES;
    // Only class and type go into this search; label and id are compared in the loop below. In
    // unwrapKey they are part of the pattern and the token does the matching.
    std::vector<ck_attribute> pattern = {
        {CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_KEY_TYPE, &keyType, sizeof keyType}};
    std::vector<ck_object_handle_t> handles;
    if (!pkcs11Session->findObjects(pattern, handles, lastError))
        return false;

    // Walked in the token's order: the first key whose label and id both match what was asked wins.
    ck_object_handle_t key = 0;
    bool found = false;
    for (const ck_object_handle_t handle : handles)
    {
        Pkcs11Session::Bytes value;
        std::string ignored;
        // A key whose attribute cannot be read is passed over like one that does not match, and
        // the token's error text is dropped in favour of the message after the loop.
        if (label != nullptr
            && (!pkcs11Session->attribute(handle, CKA_LABEL, value, ignored)
                || std::string(value.begin(), value.end()) != *label))
            continue;
        if (id != nullptr && (!pkcs11Session->attribute(handle, CKA_ID, value, ignored) || value != *id))
            continue;
        key = handle;
        found = true;
        break;
    }
    if (!found)
    {
        lastError = "No AES key found with " + describeKeySearch(label != nullptr, id != nullptr, label ? *label : "");
        return false;
    }

    if (keyLength.required)
    {
        Pkcs11Session::Bytes value;
        std::string ignored;
        // An unreadable length counts as 0 and so fails the comparison, as readPositive lets no
        // 'keylen' below 1 through.
        const unsigned long length = pkcs11Session->attribute(key, CKA_VALUE_LEN, value, ignored) ? ulongOf(value) : 0;
        if (static_cast<int64_t>(length) != keyLength.bytes)
        {
            lastError = (boost::format("The token's AES key is %1% bytes long, not the %2% bytes 'keylen' requires.")
                % length % keyLength.bytes)
                            .str();
            return false;
        }
    }

    // The mechanism takes a mutable pointer, so the IV is copied; the copy must live until
    // cipherInit returns.
    std::vector<uint8_t> parameter(iv);
    // With CKM_AES_CBC_PAD the token adds and strips the PKCS #7 padding itself; with CKM_AES_CBC
    // the data must fill whole blocks.
    const ck_mechanism mechanism{padding ? CKM_AES_CBC_PAD : CKM_AES_CBC, parameter.data(),
        static_cast<unsigned long>(parameter.size())};
    return pkcs11Session->cipherInit(decrypt ? Pkcs11Session::Cipher::Decrypt : Pkcs11Session::Cipher::Encrypt,
        mechanism, key, lastError);
}

// Finds the RSA private key, checks the wrapped size against its modulus and lets the token
// decrypt. The RSA key stays on the token; only the AES key comes into memory.
bool AesPkcs11Encryption::unwrapKey(const rapidjson::Value& wrapped, const std::string* label,
    const std::vector<uint8_t>* id, const KeyLength& keyLength, Botan::secure_vector<uint8_t>& key)
{
    if (!wrapped.IsArray())
    {
        lastError = "Invalid format of 'wrapped-key'.";
        return false;
    }
    if (wrapped.Empty())
    {
        lastError = "Invalid length of 'wrapped-key'.";
        return false;
    }
    Botan::secure_vector<uint8_t> wrappedKey;
    if (!aespkcs11::integerBytes(wrapped, wrappedKey))
    {
        lastError = "Wrapped-key array must contain integers.";
        return false;
    }

    ck_object_class_t keyClass = CKO_PRIVATE_KEY;
    ck_key_type_t keyType = CKK_RSA;
    // The attributes added below point into these buffers, so they must outlive the search.
    std::vector<uint8_t> labelBytes = label != nullptr ? std::vector<uint8_t>(label->begin(), label->end())
                                                       : std::vector<uint8_t>();
    std::vector<uint8_t> idBytes = id != nullptr ? *id : std::vector<uint8_t>();
    std::vector<ck_attribute> pattern = {
        {CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_KEY_TYPE, &keyType, sizeof keyType}};
    if (label != nullptr)
        pattern.push_back({CKA_LABEL, labelBytes.data(), static_cast<unsigned long>(labelBytes.size())});
    if (id != nullptr)
        pattern.push_back({CKA_ID, idBytes.data(), static_cast<unsigned long>(idBytes.size())});
    std::vector<ck_object_handle_t> handles;
    if (!pkcs11Session->findObjects(pattern, handles, lastError))
        return false;
    if (handles.empty())
    {
        lastError = "No RSA private key found with "
            + describeKeySearch(label != nullptr, id != nullptr, label ? *label : "");
        return false;
    }
    // If several keys match, the first one the token returned is used.
    const ck_object_handle_t rsaKey = handles.front();

    Pkcs11Session::Bytes modulus;
    if (!pkcs11Session->attribute(rsaKey, CKA_MODULUS, modulus, lastError))
        return false;
    // An RSA ciphertext is as long as the modulus: a 2048-bit key means 256 bytes. A mismatch is
    // caught before the private key is used, with a text that names both sizes.
    if (wrappedKey.size() != modulus.size())
    {
        lastError = "Wrapped key size (" + std::to_string(wrappedKey.size()) + " bytes) does not match RSA key size ("
            + std::to_string(modulus.size()) + " bytes)";
        return false;
    }

    std::string error;
    // This mechanism is RSA with PKCS #1 v1.5 padding and takes no parameter. The token strips the
    // padding, so key receives the AES key alone.
    const ck_mechanism mechanism{CKM_RSA_PKCS, nullptr, 0};
    if (!pkcs11Session->decrypt(mechanism, rsaKey, wrappedKey.data(), wrappedKey.size(), key, error))
    {
        lastError = "Failed to unwrap key: " + error;
        return false;
    }
    // Without 'require-keylen' an unusable length is still caught, by createCipherFromKeyAndIV,
    // which accepts 16, 24 or 32 bytes.
    if (keyLength.required && static_cast<int64_t>(key.size()) != keyLength.bytes)
    {
        lastError = (boost::format("The unwrapped key is %1% bytes long, not the %2% bytes 'keylen' requires.")
            % key.size() % keyLength.bytes)
                        .str();
        return false;
    }
    return true;
}

// Asks the token twice, first for the length and then for the data. Incomplete blocks wait inside
// the token, so pending is not used on this path and a successful call may write 0 bytes.
int AesPkcs11Encryption::doUpdateWithPkcs11(const uint8_t* input, uint32_t inputLength, uint32_t outputCapacity,
    uint8_t* output, uint32_t* outputLength)
{
    if (!pkcs11Session)
        return fail("PKCS#11 session not initialized", outputLength);
    if (output == nullptr || outputCapacity == 0 || outputLength == nullptr)
        return fail("Invalid arguments or state.", outputLength);
    // Nothing to do: the token is not asked.
    if (inputLength == 0)
    {
        *outputLength = 0;
        return 1;
    }
    if (input == nullptr)
        return fail("Invalid arguments or state.", outputLength);
    const auto direction = decrypt ? Pkcs11Session::Cipher::Decrypt : Pkcs11Session::Cipher::Encrypt;
    try
    {
        std::string error;
        size_t needed = 0;
        // The null output makes this a length query that leaves the input unprocessed. That is why
        // the same input is passed again below, and why a buffer that is too small is noticed
        // before anything is consumed.
        if (!pkcs11Session->cipherUpdate(direction, input, inputLength, nullptr, needed, error))
            return fail("PKCS#11 update failed (Botan error): " + error, outputLength);
        if (outputCapacity < needed)
            return fail("Output buffer too small.", outputLength);
        // Goes in as the room available and comes back as the count written, which can be less
        // than the length query announced.
        size_t written = outputCapacity;
        if (!pkcs11Session->cipherUpdate(direction, input, inputLength, output, written, error))
            return fail("PKCS#11 update failed (Botan error): " + error, outputLength);
        *outputLength = static_cast<uint32_t>(written);
        return 1;
    }
    catch (const std::exception& e)
    {
        return fail(std::string("PKCS#11 update failed (Std error): ") + e.what(), outputLength);
    }
}

// Ends the operation begun in startTokenCipher and delivers what the token still holds. The
// session stays open until the next init or the destructor, but a further message needs that init.
int AesPkcs11Encryption::doFinalizeWithPkcs11(uint32_t outputCapacity, uint8_t* output, uint32_t* outputLength)
{
    if (!pkcs11Session)
        return fail("PKCS#11 session not initialized", outputLength);
    const auto direction = decrypt ? Pkcs11Session::Cipher::Decrypt : Pkcs11Session::Cipher::Encrypt;
    try
    {
        std::string error;
        size_t needed = 0;
        if (!pkcs11Session->cipherFinal(direction, nullptr, needed, error))
            return fail("PKCS#11 finalize failed: " + error, outputLength);
        // A null output is accepted when nothing is left to deliver. Enciphering with padding
        // leaves a last block of 16 bytes, so a real buffer is needed then.
        if (outputCapacity < needed || (needed > 0 && output == nullptr))
            return fail("Buffer for finalize too small.", outputLength);
        // Cryptoki reads a null buffer as a length query, which would leave the operation open.
        uint8_t spare[1];
        // When spare is used, needed was 0, so no output is expected in its single byte.
        size_t written = output != nullptr ? outputCapacity : sizeof spare;
        if (!pkcs11Session->cipherFinal(direction, output != nullptr ? output : spare, written, error))
            return fail("PKCS#11 finalize failed: " + error, outputLength);
        // The count is optional here, unlike in doFinalize.
        if (outputLength != nullptr)
            *outputLength = static_cast<uint32_t>(written);
        return 1;
    }
    catch (const std::exception& e)
    {
        return fail(std::string("PKCS#11 finalize failed: ") + e.what(), outputLength);
    }
}
