/*
 * Checks the encryption part of a certificate specification, encrypts an image through a loadable
 * cipher module, and compares an image with an expected digest. The object that
 * parseC29EncryptionSpec hands out is the input of encryptC29Image, which adds the IV, padding and
 * key-length members itself; the parser therefore refuses a specification that already has them.
 * Failures come back as false with a text in `error`, except in imageMatchesHash, which gives only
 * the result.
 */
#include "core/C29ImageSupport.h"

#include "core/RazBuilder.h"
#include "hex/AesPkcs11Spec.h"
#include "hex/HexSecurity.h"
#include "image/JsonParse.h"

#include <botan/auto_rng.h>
#include <botan/hash.h>
#include <botan/hex.h>
#include <botan/mem_ops.h>

#include <boost/format.hpp>

#include <memory>

namespace c29image {

namespace {

// Callers put this text inside "(…)." of their own message, so closing dots and exclamation marks
// are removed. The zeroed buffer reads as an empty text if the cipher writes nothing.
std::string trimmedError(HexSecurity& cipher)
{
    char buffer[256] = {};
    cipher.getLastError(buffer, sizeof buffer);
    std::string text(buffer);
    while (!text.empty() && (text.back() == '.' || text.back() == '!'))
        text.pop_back();
    return text;
}

void setMember(rapidjson::Document& document, const char* name, rapidjson::Value value)
{
    auto& allocator = document.GetAllocator();
    // AddMember does not look for an existing name, so the old member has to go first or the
    // object would hold the name twice.
    document.RemoveMember(name);
    document.AddMember(rapidjson::Value(name, allocator), value, allocator);
}

} // namespace

bool parseC29EncryptionSpec(const std::string& certSpec, bool& encrypt, rapidjson::Document& spec,
    std::string& error)
{
    // Both outputs are reset first, so the early successful returns below mean "no encryption"
    // with an empty object.
    encrypt = false;
    spec.SetObject();
    if (certSpec.empty())
        return true;
    rapidjson::Document document;
    // Declared after the document, so it is destroyed first, while the document still exists.
    aespkcs11::DocumentWiper wiper(document);
    if (!parseJson(document, certSpec) || !document.IsObject())
    {
        error = "Unable to decode the certificate specification.";
        return false;
    }
    const auto found = document.FindMember("encrypt");
    if (found == document.MemberEnd())
        return true;
    const rapidjson::Value& encryption = found->value;
    const rapidjson::Value* module = encryption.IsObject() ? aespkcs11::findMember(encryption, "module") : nullptr;
    const rapidjson::Value* body = encryption.IsObject() ? aespkcs11::findMember(encryption, "spec") : nullptr;
    if (module == nullptr || !module->IsString() || body == nullptr || !body->IsObject())
    {
        error = "The image encryption specification needs a 'module' name and a 'spec' object.";
        return false;
    }
    std::string name(module->GetString(), module->GetStringLength());
    // The module name is accepted with or without a leading "Kx"; only the rest is compared.
    if (name.rfind("Kx", 0) == 0)
        name.erase(0, 2);
    if (name != kC29EncryptionModule)
    {
        error = (boost::format("F29x image encryption runs through the %1% module, not %2%.") % kC29EncryptionModule
            % name)
                    .str();
        return false;
    }
    // Presence alone is refused, whatever the value: even "padding": false fails, although
    // encryptC29Image would set the same.
    for (const char* fixed : {"iv", "padding", "keylen", "require-keylen"})
    {
        if (body->HasMember(fixed))
        {
            error = "The image encryption specification cannot set 'iv', 'padding' or the key length; they follow "
                    "from what TIFS decrypts.";
            return false;
        }
    }
    if (body->HasMember("passphrase"))
    {
        error = "The image encryption key cannot come from a passphrase, which would also fix the IV.";
        return false;
    }
    if (!body->HasMember("key") && !body->HasMember("pkcs11"))
    {
        error = "The image encryption specification names no key ('key' or 'pkcs11').";
        return false;
    }
    // Set only after the last check, so a rejected specification leaves it false.
    encrypt = true;
    // Copied with the allocator of `spec`, since the parsed document ends with this function.
    spec.CopyFrom(*body, spec.GetAllocator());
    return true;
}

bool encryptC29Image(const rapidjson::Value& spec, const Bytes& plain, Bytes& iv, Bytes& cipherText,
    std::string& error)
{
    // One AES block; the zeros are overwritten by the random bytes below.
    iv.assign(16, 0);
    try
    {
        // Creating or reading the generator can throw, which is turned into an ordinary failure
        // here.
        Botan::AutoSeeded_RNG rng;
        rng.randomize(iv.data(), iv.size());
    }
    catch (const std::exception& e)
    {
        error = e.what();
        return false;
    }

    std::string text;
    {
        rapidjson::Document document;
        aespkcs11::DocumentWiper wiper(document);
        // Works on a copy, so the caller's specification stays as it is and can serve for another
        // image, which then gets its own IV.
        document.CopyFrom(spec, document.GetAllocator());
        const std::string ivHex = Botan::hex_encode(iv);
        // The allocator makes the value own its characters; the hex string is destroyed before the
        // document is.
        setMember(document, "iv", rapidjson::Value(ivHex.c_str(), document.GetAllocator()));
        setMember(document, "padding", rapidjson::Value(false));
        // In bytes: 32 make the 256-bit key.
        setMember(document, "keylen", rapidjson::Value(32));
        setMember(document, "require-keylen", rapidjson::Value(true));
        text = toCompactJson(document);
    }

    boost::shared_ptr<HexSecurity> cipher;
    if (!HexSecurity::getInstance(kC29EncryptionModule.c_str(), cipher))
    {
        // This early return needs its own scrubbing, because the one after init is never reached.
        Botan::secure_scrub_memory(text.data(), text.size());
        error = (boost::format("Unable to load encryption module: %1%.") % kC29EncryptionModule).str();
        return false;
    }
    uint16_t blockSize = 0;
    const int initialised = cipher->init(0, text.c_str(), &blockSize);
    // The text may hold a key or a PIN.
    Botan::secure_scrub_memory(text.data(), text.size());
    // Tested after the scrubbing, so the text is wiped whether init succeeded or not.
    if (initialised != 1)
    {
        error = (boost::format("The encryption module rejected its specification (%1%).") % trimmedError(*cipher)).str();
        return false;
    }

    const auto plainSize = static_cast<uint32_t>(plain.size());
    // The module decides how its output divides between update and finalize, so each buffer has
    // room for the whole image plus one block.
    const uint32_t capacity = plainSize + blockSize;
    Bytes updated(capacity);
    uint32_t updatedLength = 0;
    if (cipher->update(plain.data(), plainSize, capacity, updated.data(), &updatedLength) == 0)
    {
        error = (boost::format("Transformation (update) failed (%1%).") % trimmedError(*cipher)).str();
        return false;
    }
    Bytes finished(capacity);
    uint32_t finishedLength = 0;
    if (cipher->finalize(capacity, finished.data(), &finishedLength) == 0)
    {
        error = (boost::format("Transformation (finalize) failed (%1%).") % trimmedError(*cipher)).str();
        return false;
    }
    cipherText.assign(updated.begin(), updated.begin() + updatedLength);
    cipherText.insert(cipherText.end(), finished.begin(), finished.begin() + finishedLength);
    // Unpadded CBC keeps the length: 4096 bytes in give 4096 out. Padding would add a block and
    // give 4112, which this test catches.
    if (cipherText.size() != plain.size())
    {
        error = (boost::format("The encryption module returned %1% bytes for a %2%-byte image.") % cipherText.size()
            % plain.size())
                    .str();
        return false;
    }
    return true;
}

bool imageMatchesHash(const Bytes& image, uint64_t length, uint32_t hashType, const Bytes& expected)
{
    // Keeps the update below within the image; bytes after `length` take no part in the digest.
    if (length == 0 || image.size() < length)
        return false;
    const char* name = hashType == 0 ? "SHA-224" : hashType == 1 ? "SHA-256" : hashType == 2 ? "SHA-384" : "SHA-512";
    const auto hash = Botan::HashFunction::create(name);
    if (!hash)
        return false;
    hash->update(image.data(), static_cast<size_t>(length));
    const Botan::secure_vector<uint8_t> digest = hash->final();
    // The sizes must match first, since the comparison reads digest.size() bytes from both sides.
    return digest.size() == expected.size() && Botan::constant_time_compare(digest.data(), expected.data(), digest.size());
}

} // namespace c29image
