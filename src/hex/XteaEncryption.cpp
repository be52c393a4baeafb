/*
 * Turns one 8-byte block at a time into its XTEA image and back, with key and cycle count taken
 * from a JSON specification. init fills both fields before it hands the same specification to the
 * chaining base class, and the two block functions then only read them. Blocks and key words share
 * one byte order, most significant byte first.
 */
#include "hex/XteaEncryption.h"

#include "image/JsonParse.h"

#include <botan/mem_ops.h>

#include <rapidjson/document.h>

#include <cstring>

namespace {

constexpr unsigned kDefaultCycles = 32;
constexpr unsigned kKeyBytes = 16;

uint32_t loadBigEndian(const uint8_t* bytes)
{
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

void storeBigEndian(uint32_t word, uint8_t* bytes)
{
    bytes[0] = static_cast<uint8_t>(word >> 24);
    bytes[1] = static_cast<uint8_t>(word >> 16);
    bytes[2] = static_cast<uint8_t>(word >> 8);
    bytes[3] = static_cast<uint8_t>(word);
}

uint32_t mix(uint32_t x)
{
    return ((x << 4) ^ (x >> 5)) + x;
}

} // namespace

XteaEncryption::XteaEncryption() : BlockCipherWithChaining(8) {}

XteaEncryption::~XteaEncryption()
{
    Botan::secure_scrub_memory(key.data(), sizeof(key));
}

int XteaEncryption::init(uint16_t newMode, const char* specification, uint16_t* blockSizeResult)
{
    rapidjson::Document spec;
    if (specification == nullptr || !parseJson(spec, specification, std::strlen(specification)) || !spec.IsObject())
    {
        lastError = "Parsing of specifications failed.";
        return 0;
    }
    // Set again on every call, so that a specification without "iterations" does not inherit the
    // count of an earlier init.
    cycles = kDefaultCycles;
    const auto keyMember = spec.FindMember("key");
    if (keyMember == spec.MemberEnd())
    {
        lastError = "Key not specified.";
        return 0;
    }
    if (!keyMember->value.IsArray())
    {
        lastError = "Invalid format of key.";
        return 0;
    }
    if (keyMember->value.Size() != kKeyBytes)
    {
        lastError = "Invalid length of key.";
        return 0;
    }
    // Collected apart from the member, so a malformed element leaves the previous key untouched.
    std::array<uint32_t, 4> words{};
    for (unsigned i = 0; i < kKeyBytes; ++i)
    {
        rapidjson::Value& element = keyMember->value[i];
        if (!element.IsInt64() && !element.IsUint64())
        {
            Botan::secure_scrub_memory(words.data(), sizeof(words));
            lastError = "Invalid format of key.";
            return 0;
        }
        const auto byte = static_cast<uint32_t>(element.IsInt64() ? element.GetInt64() : element.GetUint64());
        // Four elements shift into each word: 1, 2, 3, 4 give 0x01020304.
        words[i / 4] = words[i / 4] * 256 + byte;
        // The parsed document must not keep key bytes after this.
        element.SetInt(0);
    }
    key = words;
    Botan::secure_scrub_memory(words.data(), sizeof(words));

    // The range matches the 8-bit field: 256 would be stored as 0, and with 0 cycles both block
    // functions would copy their input unchanged.
    const auto iterations = spec.FindMember("iterations");
    if (iterations != spec.MemberEnd())
    {
        if (!iterations->value.IsInt64())
        {
            lastError = "Invalid 'iterations' option.";
            return 0;
        }
        const int64_t count = iterations->value.GetInt64();
        if (count < 1 || count > 255)
        {
            lastError = "Invalid value for 'iterations' option.";
            return 0;
        }
        cycles = static_cast<uint8_t>(count);
    }
    return BlockCipherWithChaining::init(newMode, specification, blockSizeResult);
}

void XteaEncryption::getLastError(char* buffer, uint32_t bufferSize)
{
    BlockCipherWithChaining::getLastError(buffer, bufferSize);
}

void XteaEncryption::encypherOneBlock(const uint8_t* input, uint8_t* output)
{
    // Both words are loaded before anything is stored, so input and output may be the same buffer.
    uint32_t y = loadBigEndian(input);
    uint32_t z = loadBigEndian(input + 4);
    uint32_t sum = 0;
    for (unsigned cycle = 0; cycle < cycles; ++cycle)
    {
        y += mix(z) ^ (sum + key[sum & 3]);
        sum += delta;
        z += mix(y) ^ (sum + key[(sum >> 11) & 3]);
    }
    storeBigEndian(y, output);
    storeBigEndian(z, output + 4);
}

void XteaEncryption::decypherOneBlock(const uint8_t* input, uint8_t* output)
{
    uint32_t y = loadBigEndian(input);
    uint32_t z = loadBigEndian(input + 4);
    // Starts from the sum at which enciphering ended, modulo 2^32 (0xC6EF3720 for 32 cycles), and
    // undoes each cycle's steps in reverse order. Both directions must therefore use the same
    // cycle count.
    uint32_t sum = delta * cycles;
    for (unsigned cycle = 0; cycle < cycles; ++cycle)
    {
        z -= mix(y) ^ (sum + key[(sum >> 11) & 3]);
        sum -= delta;
        y -= mix(z) ^ (sum + key[sum & 3]);
    }
    storeBigEndian(y, output);
    storeBigEndian(z, output + 4);
}
