#pragma once

#include <botan/mac.h>
#include <botan/secmem.h>
#include <rapidxml.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The "aes2" protection of RAZ containers: Argon2id stretches the passphrase into 80 bytes (AES-256 key,
// CBC initialisation vector, HMAC-SHA256 tag key); the tag covers the method's parameters, the checksum
// and the Base64 payload text, so a wrong passphrase or any tampering shows before deciphering.

inline constexpr char kProtectionAes2[] = "aes2";
inline constexpr char kAes2Kdf[] = "Argon2id";
inline constexpr size_t kAes2MinSaltBytes = 8;
inline constexpr size_t kAes2MaxSaltBytes = 64;
inline constexpr int32_t kAes2MaxIterations = 32;
inline constexpr int32_t kAes2MaxMemory = 65536;
inline constexpr int32_t kAes2MaxParallelism = 4;
inline constexpr int32_t kAes2MaxWork = 196608;
inline constexpr int32_t kAes2MinMemory = 1024;
inline constexpr size_t kAes2IvBytes = 16;
inline constexpr size_t kAes2TagBytes = 32;
inline constexpr size_t kAes2KeyBytes = 32;
inline constexpr size_t kAes2MaterialBytes = kAes2KeyBytes + kAes2IvBytes + kAes2TagBytes;
inline constexpr size_t kAes2SaltBytesWritten = 16;
inline constexpr int32_t kAes2DefaultIterations = 6;
inline constexpr int32_t kAes2DefaultMemory = 8192;
inline constexpr int32_t kAes2DefaultParallelism = 1;

// The method's parameters as stored in a container.
struct Aes2Params
{
    std::string kdf;
    std::vector<uint8_t> salt;
    int32_t iterations = 0;
    int32_t memory = 0;
    int32_t parallelism = 0;
};

using XmlElement = rapidxml::xml_node<char>;

bool readDataAttribute(const XmlElement& element, const char* name, std::string& value, std::string& error);
bool readIntDataAttribute(const XmlElement& element, const char* name, int32_t& value, std::string& error);
bool readAes2Attributes(const XmlElement& data, Aes2Params& params, std::vector<uint8_t>& tag, std::string& error);

// The limits that bound what any container can make a reader compute.
bool checkAes2Params(const Aes2Params& params, std::string& error);

// 80 bytes of key material; wiped when released.
bool deriveAes2Material(const std::string& passphrase, const Aes2Params& params,
    Botan::secure_vector<uint8_t>& material, std::string& error);

// The length-prefixed fields the tag covers ahead of the payload text.
std::string aes2MacHeader(const std::string& method, const Aes2Params& params, uint32_t checksum);

bool aes2Mac(const uint8_t* tagKey, const std::string& header, std::string_view payloadText,
    std::vector<uint8_t>& tag, std::string& error);

// The same tag over a payload text that comes in slices, as a writer writes them: start with the header,
// then each slice in order, then finish. Every step reports its failure as aes2Mac does.
class Aes2Tag
{
public:
    Aes2Tag();
    ~Aes2Tag();
    bool start(const uint8_t* tagKey, const std::string& header, std::string& error);
    bool update(std::string_view slice, std::string& error);
    bool finish(std::vector<uint8_t>& tag, std::string& error);

private:
    std::unique_ptr<Botan::MessageAuthenticationCode> mMac;
};

// Uppercase hexadecimal, two digits a byte.
std::string upperHex(const std::vector<uint8_t>& bytes);
