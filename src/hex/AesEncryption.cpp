/*
 * Encrypts or decrypts a byte stream with AES in CBC mode, set up from a JSON specification that
 * holds either a key with its IV or a passphrase from which both are derived. A successful init
 * must come first; it builds the cipher and a filter that refers to it. Then update feeds input to
 * the filter and finalize ends the message, and both hand out as much finished output as the
 * caller's buffer takes. The rest stays in the filter for the next call. Failures, including
 * exceptions from Crypto++, are returned as 0 with a text in lastError.
 */
#include "hex/AesEncryption.h"

#include "image/JsonParse.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <cstring>
#include <iostream>

namespace {

// These apply when the specification has a passphrase but no "iterations" or "keylen"; 32 key
// bytes select AES-256.
constexpr int kDefaultIterations = 1000;
constexpr int kDefaultKeyBytes = 32;

// Byte arrays of a specification: the low eight bits of each integer element.
CryptoPP::SecByteBlock bytesOf(rapidjson::Value& array)
{
    // The result is a block that wipes itself when destroyed. An element of 300 (0x12C) gives 0x2C
    // and -1 gives 0xFF. The array can be converted only once, because its elements are zeroed on
    // the way.
    CryptoPP::SecByteBlock bytes(array.Size());
    for (rapidjson::SizeType i = 0; i < array.Size(); ++i)
    {
        rapidjson::Value& element = array[i];
        // Negative and ordinary integers take this branch; the unsigned one below is for values
        // beyond the signed 64-bit range.
        if (element.IsInt64())
            bytes[i] = static_cast<uint8_t>(element.GetInt64() & 0xFF);
        else if (element.IsUint64())
            bytes[i] = static_cast<uint8_t>(element.GetUint64() & 0xFF);
        else
            bytes[i] = 0;
        // The parsed document must not keep key bytes after this.
        element.SetInt(0);
    }
    return bytes;
}

void scrubString(rapidjson::Value& value)
{
    // Overwrites the characters inside the parsed document itself. SecureWipeBuffer is used
    // because a compiler may drop an ordinary memset on memory that is not read again.
    if (value.IsString() && value.GetStringLength() > 0)
        CryptoPP::SecureWipeBuffer(const_cast<char*>(value.GetString()), value.GetStringLength());
}

// Reads an optional positive integer member; false with the Part's texts when it is malformed.
bool readPositiveInt(const rapidjson::Value& object, const char* name, int fallback, int& value,
    std::string& error)
{
    value = fallback;
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd())
        return true;
    // IsInt also refuses fractions and numbers beyond 32 bits, so GetInt below is valid. An absent
    // member has already returned true with the fallback in place.
    if (!member->value.IsInt())
    {
        error = std::string("Invalid '") + name + "' option.";
        return false;
    }
    value = member->value.GetInt();
    if (value <= 0)
    {
        error = std::string("Invalid value for '") + name + "' option.";
        return false;
    }
    return true;
}

} // namespace

AesEncryption::AesEncryption() = default;

AesEncryption::~AesEncryption()
{
    // The filter holds a reference to the cipher object, so it has to go first.
    filter.reset();
    cipherMode.reset();
}

int AesEncryption::init(uint16_t mode, const char* specification, uint16_t* blockSize)
{
    try
    {
        // On false, configure has already set lastError; exceptions leave their text there in the
        // handler below. The block size is stored only after success.
        if (!configure(mode, specification))
            return 0;
    }
    catch (const std::exception& e)
    {
        lastError = e.what();
        return 0;
    }
    if (blockSize != nullptr)
        *blockSize = kAesBlockBytes;
    return 1;
}

bool AesEncryption::configure(uint16_t mode, const char* specification)
{
    // Until this call succeeds the object must not run with an earlier configuration.
    filter.reset();
    rapidjson::Document spec;
    // The null check comes first so that strlen never sees a null pointer.
    const bool parsed = specification != nullptr && parseJson(spec, specification, std::strlen(specification));
    if (!parsed || !spec.IsObject())
    {
        std::cout << "\nParsing of specifications failed." << std::endl;
        lastError = "Parsing of specifications failed.";
        return false;
    }

    // Padding is off unless requested, and the whole input must then be a multiple of the 16-byte
    // block.
    bool padding = false;
    const auto paddingMember = spec.FindMember("padding");
    if (paddingMember != spec.MemberEnd())
    {
        if (!paddingMember->value.IsBool())
        {
            lastError = "Invalid or missing padding option.";
            return false;
        }
        padding = paddingMember->value.GetBool();
    }

    // Mode 0 encrypts and every other value decrypts. The assignment destroys the previous cipher
    // object, which is possible because the filter referring to it was released at the start.
    if (mode == 0)
        cipherMode = std::make_unique<CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption>();
    else
        cipherMode = std::make_unique<CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption>();

    // A "key" member takes precedence: a passphrase next to it is ignored, and "iv" becomes
    // mandatory.
    const auto keyMember = spec.FindMember("key");
    if (keyMember != spec.MemberEnd())
    {
        if (!keyMember->value.IsArray())
        {
            lastError = "Invalid format of 'key'.";
            return false;
        }
        if (keyMember->value.Empty())
        {
            lastError = "Invalid length of 'key'.";
            return false;
        }
        const CryptoPP::SecByteBlock key = bytesOf(keyMember->value);
        const auto ivMember = spec.FindMember("iv");
        if (ivMember == spec.MemberEnd())
        {
            lastError = "Missing 'iv'.";
            return false;
        }
        if (!ivMember->value.IsArray())
        {
            lastError = "Invalid format of 'iv'.";
            return false;
        }
        if (ivMember->value.Size() != kAesBlockBytes)
        {
            lastError = "Invalid length of 'iv'.";
            return false;
        }
        const CryptoPP::SecByteBlock iv = bytesOf(ivMember->value);
        // The key length is not compared beforehand. SetKeyWithIV throws for a length other than
        // 16, 24 or 32 bytes, and init turns that into an error text.
        cipherMode->SetKeyWithIV(key, key.size(), iv, iv.size());
    }
    else
    {
        const auto passphraseMember = spec.FindMember("passphrase");
        if (passphraseMember == spec.MemberEnd() || !passphraseMember->value.IsString())
        {
            lastError = "Passphrase undefined.";
            return false;
        }
        // The size less one keeps the array's last element out of the salt. A "salt" member
        // replaces this default entirely.
        CryptoPP::SecByteBlock salt(reinterpret_cast<const uint8_t*>(kAesDefaultSalt), sizeof(kAesDefaultSalt) - 1);
        const auto saltMember = spec.FindMember("salt");
        if (saltMember != spec.MemberEnd())
        {
            if (!saltMember->value.IsArray())
            {
                scrubString(passphraseMember->value);
                lastError = "Invalid format of 'salt'.";
                return false;
            }
            salt = bytesOf(saltMember->value);
        }
        int iterations = 0;
        int keyBytes = 0;
        // The || stops at the first bad option, so lastError names that one and is not overwritten
        // by the second.
        if (!readPositiveInt(spec, "iterations", kDefaultIterations, iterations, lastError)
            || !readPositiveInt(spec, "keylen", kDefaultKeyBytes, keyBytes, lastError))
        {
            scrubString(passphraseMember->value);
            return false;
        }
        // Refuse a key length AES has no use for before deriving anything (a huge one would only
        // cost memory and time).
        if (!cipherMode->IsValidKeyLength(static_cast<size_t>(keyBytes)))
        {
            scrubString(passphraseMember->value);
            // The exception object is built only for its message and is not thrown.
            lastError = CryptoPP::InvalidKeyLength(cipherMode->AlgorithmName(), keyBytes).what();
            return false;
        }
        // One derivation supplies the key followed by the IV: a key length of 32 gives 48 bytes,
        // of which 0 to 31 are the key and 32 to 47 the IV. The decrypting side gets the same IV
        // from the same passphrase, salt, iterations and key length.
        CryptoPP::SecByteBlock material(static_cast<size_t>(keyBytes) + kAesBlockBytes);
        CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA1> pbkdf2;
        pbkdf2.DeriveKey(material, material.size(), 0,
            reinterpret_cast<const uint8_t*>(passphraseMember->value.GetString()),
            passphraseMember->value.GetStringLength(), salt, salt.size(), static_cast<unsigned>(iterations));
        // The passphrase is needed up to the derivation above and is wiped as soon as that is
        // done.
        scrubString(passphraseMember->value);
        cipherMode->SetKeyWithIV(material, keyBytes, material + keyBytes, kAesBlockBytes);
    }

    // With no attachment given, the filter collects its output in an internal queue, from which
    // takeOutput fetches it.
    filter = std::make_unique<CryptoPP::StreamTransformationFilter>(*cipherMode, nullptr,
        padding ? CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING : CryptoPP::BlockPaddingSchemeDef::NO_PADDING);
    finished = false;
    return true;
}

uint32_t AesEncryption::takeOutput(uint32_t outputCapacity, uint8_t* output)
{
    // Having no room for output is not an error; what is ready stays queued.
    if (output == nullptr || outputCapacity == 0)
        return 0;
    const auto ready = filter->MaxRetrievable();
    // The smaller value is chosen in 64 bits before narrowing. It never exceeds outputCapacity, so
    // both casts keep it intact.
    const size_t count = static_cast<size_t>(std::min<CryptoPP::lword>(ready, outputCapacity));
    if (count == 0)
        return 0;
    return static_cast<uint32_t>(filter->Get(output, count));
}

int AesEncryption::update(const uint8_t* input, uint32_t inputLength, uint32_t outputCapacity, uint8_t* output,
    uint32_t* outputLength)
{
    // Set first, so that every failing return reports zero bytes.
    if (outputLength != nullptr)
        *outputLength = 0;
    if (!filter)
    {
        lastError = "The cipher is not initialised.";
        return 0;
    }
    try
    {
        // The input is consumed whole, even if its output does not fit. Calling with a length of
        // zero, where input may be null, just fetches more: with 32 bytes ready and room for 16,
        // the second half comes with the next call.
        if (inputLength > 0)
            filter->Put(input, inputLength);
        const uint32_t taken = takeOutput(outputCapacity, output);
        if (outputLength != nullptr)
            *outputLength = taken;
        return 1;
    }
    catch (const std::exception& e)
    {
        lastError = e.what();
        return 0;
    }
}

int AesEncryption::finalize(uint32_t outputCapacity, uint8_t* output, uint32_t* outputLength)
{
    if (outputLength != nullptr)
        *outputLength = 0;
    if (!filter)
    {
        lastError = "The cipher is not initialised.";
        return 0;
    }
    try
    {
        // The message is ended only once, so finalize can be called again to fetch output that did
        // not fit. The flag is set before MessageEnd, which may throw, for instance on unpadded
        // input that is not a multiple of 16 bytes or on wrong padding when decrypting.
        if (!finished)
        {
            finished = true;
            filter->MessageEnd();
        }
        const uint32_t taken = takeOutput(outputCapacity, output);
        if (outputLength != nullptr)
            *outputLength = taken;
        return 1;
    }
    catch (const std::exception& e)
    {
        lastError = e.what();
        return 0;
    }
}

void AesEncryption::getLastError(char* buffer, uint32_t bufferSize)
{
    // A successful call does not clear lastError, so the text is meaningful only right after a
    // call that returned 0.
    copyCipherError(lastError.data(), lastError.size(), buffer, bufferSize);
}
