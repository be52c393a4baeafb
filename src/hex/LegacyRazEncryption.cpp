/*
 * Enciphers or deciphers a stream with DES-CBC through a Crypto++ filter. init derives key and IV
 * from the passphrase, builds the mode object and puts the filter on top of it; update pushes
 * input into the filter, and finalize ends the message. Both then collect ready bytes through
 * takeOutput, and both return 0 while no filter exists. Output the caller has no room for stays in
 * the filter.
 */
#include "hex/LegacyRazEncryption.h"

#include "image/JsonParse.h"

// Crypto++ keeps MD5 in its Weak namespace, and the header warns about it unless this is defined
// before the include.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/des.h>
#include <cryptopp/filters.h>
#include <cryptopp/md5.h>
#include <cryptopp/modes.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/secblock.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <cstring>
#include <iostream>

namespace {

// Shared by every writer and reader of such packages; changing either value makes old packages unreadable.
constexpr uint8_t kSalt[8] = {0x5E, 0x17, 0xA0, 0x4C, 0xD2, 0x68, 0x0B, 0xF9};
constexpr unsigned kIterations = 19;
constexpr uint16_t kDesBlockBytes = 8;

// Crypto++ signals errors by exceptions. The catch blocks print them here and return 0, because
// callers of a HexSecurity expect results and not exceptions.
void reportLibraryError(const std::exception& e)
{
    std::cerr << e.what() << std::endl;
}

} // namespace

// Constructor and destructor are defined in this source because the unique_ptr members need the
// complete Crypto++ types, which the header only declares.
LegacyRazEncryption::LegacyRazEncryption() = default;

LegacyRazEncryption::~LegacyRazEncryption()
{
    // The mode objects keep their key schedule and IV in wiped blocks.
    filter.reset();
    cipherMode.reset();
}

int LegacyRazEncryption::init(uint16_t mode, const char* specification, uint16_t* blockSize)
{
    rapidjson::Document spec;
    if (specification == nullptr || !parseJson(spec, specification, std::strlen(specification)))
    {
        std::cout << "\nParsing of specifications failed." << std::endl;
        return 0;
    }
    if (!spec.IsObject())
        return 0;
    const auto passphrase = spec.FindMember("passphrase");
    if (passphrase == spec.MemberEnd() || !passphrase->value.IsString())
        return 0;

    try
    {
        // MD5 gives 16 bytes: the DES key, then the IV.
        CryptoPP::SecByteBlock derived(CryptoPP::Weak::MD5::DIGESTSIZE);
        CryptoPP::PKCS5_PBKDF1<CryptoPP::Weak::MD5> pbkdf1;
        // PBKDF1 cannot give more bytes than its digest has, and here all 16 are used: 0 to 7 as
        // key, 8 to 15 as IV. The 0 is the purpose byte, which this derivation ignores.
        pbkdf1.DeriveKey(derived, derived.size(), 0, reinterpret_cast<const uint8_t*>(passphrase->value.GetString()),
            passphrase->value.GetStringLength(), kSalt, sizeof(kSalt), kIterations);
        // Overwrites the passphrase where it lies in the parsed document, so this has to follow
        // DeriveKey, which reads the same bytes.
        if (passphrase->value.GetStringLength() > 0)
            CryptoPP::SecureWipeBuffer(const_cast<char*>(passphrase->value.GetString()),
                passphrase->value.GetStringLength());

        std::unique_ptr<CryptoPP::SymmetricCipher> transformation;
        if (mode == 0)
            transformation = std::make_unique<CryptoPP::CBC_Mode<CryptoPP::DES>::Encryption>(
                derived, CryptoPP::DES::DEFAULT_KEYLENGTH, derived + CryptoPP::DES::DEFAULT_KEYLENGTH);
        else
            transformation = std::make_unique<CryptoPP::CBC_Mode<CryptoPP::DES>::Decryption>(
                derived, CryptoPP::DES::DEFAULT_KEYLENGTH, derived + CryptoPP::DES::DEFAULT_KEYLENGTH);
        // On a repeated init the old filter still refers to the old mode object, so it goes before
        // that object is replaced. Failures up to this point leave the earlier cipher usable.
        filter.reset();
        cipherMode = std::move(transformation);
        filter = std::make_unique<CryptoPP::StreamTransformationFilter>(
            *cipherMode, nullptr, CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING);
    }
    catch (const std::exception& e)
    {
        reportLibraryError(e);
        return 0;
    }
    finished = false;
    if (blockSize != nullptr)
        *blockSize = kDesBlockBytes;
    return 1;
}

// The filter was built without an attachment, so Crypto++ collects its output in an internal
// queue, and MaxRetrievable tells how much is ready. The filter must exist, which both callers
// check.
uint32_t LegacyRazEncryption::takeOutput(uint32_t outputCapacity, uint8_t* output)
{
    if (output == nullptr || outputCapacity == 0)
        return 0;
    const size_t count = static_cast<size_t>(std::min<CryptoPP::lword>(filter->MaxRetrievable(), outputCapacity));
    if (count == 0)
        return 0;
    return static_cast<uint32_t>(filter->Get(output, count));
}

int LegacyRazEncryption::update(const uint8_t* input, uint32_t inputLength, uint32_t outputCapacity,
    uint8_t* output, uint32_t* outputLength)
{
    // Set first, so that each failure path below reports 0 bytes.
    if (outputLength != nullptr)
        *outputLength = 0;
    if (!filter)
        return 0;
    try
    {
        if (inputLength > 0)
            filter->Put(input, inputLength);
        const uint32_t taken = takeOutput(outputCapacity, output);
        if (outputLength != nullptr)
            *outputLength = taken;
        return 1;
    }
    catch (const std::exception& e)
    {
        reportLibraryError(e);
        return 0;
    }
}

int LegacyRazEncryption::finalize(uint32_t outputCapacity, uint8_t* output, uint32_t* outputLength)
{
    if (outputLength != nullptr)
        *outputLength = 0;
    if (!filter)
        return 0;
    try
    {
        // MessageEnd pads or unpads the last block and belongs to a message once; later calls only
        // drain. Enciphering 8 bytes makes 16, so with room for 10 and nothing taken before, the
        // first call gives 10 and the next 6.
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
        reportLibraryError(e);
        return 0;
    }
}

void LegacyRazEncryption::getLastError(char* buffer, uint32_t bufferSize)
{
    copyCipherError("", 0, buffer, bufferSize);
}
