// Cipher specifications of the payload ciphers, then a short text through the configured cipher in
// pieces. Byte 0: bit 0 deciphers (else enciphers); bits 1-3 choose the cipher ("HEXSEC_aes",
// "HEXSEC_legacy", "HEXSEC_xtea", "HEXSEC_loopback", "HEXSEC_aes_pkcs11"; higher values are skipped); the
// rest is the specification. A spec's own key-derivation work is the writer's choice, so texts asking for
// more than a few thousand passes, more than a little Argon2 memory or another password hash are skipped
// rather than timed; so are texts that name a PKCS#11 provider, which would be loaded.
#include "hex/HexSecurity.h"
#include "image/JsonParse.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

const char* const kCiphers[] = {"HEXSEC_aes", "HEXSEC_legacy", "HEXSEC_xtea", "HEXSEC_loopback", "HEXSEC_aes_pkcs11"};
constexpr int kCipherCount = 5;

bool intAbove(const rapidjson::Value& spec, const char* name, int64_t limit)
{
    const auto member = spec.FindMember(name);
    return member != spec.MemberEnd() && member->value.IsInt64() && member->value.GetInt64() > limit;
}

bool asksForHeavyWork(const std::string& text)
{
    rapidjson::Document spec;
    if (!parseJson(spec, text) || !spec.IsObject())
        return false;
    if (intAbove(spec, "iterations", 5000))
        return true;
    const auto token = spec.FindMember("pkcs11");
    if (token != spec.MemberEnd() && token->value.IsObject() && token->value.HasMember("provider"))
        return true;
    const auto kdf = spec.FindMember("kdf");
    if (kdf == spec.MemberEnd() || !kdf->value.IsString())
        return false;
    const std::string name(kdf->value.GetString(), kdf->value.GetStringLength());
    if (name.rfind("Argon2", 0) == 0)
    {
        const auto memory = spec.FindMember("memory");
        const bool smallMemory = memory != spec.MemberEnd() && memory->value.IsInt64() && memory->value.GetInt64() <= 1024;
        return !smallMemory || intAbove(spec, "iterations", 4) || intAbove(spec, "parallelism", 4);
    }
    return name.rfind("PBKDF2", 0) != 0;
}

// The legacy cipher reports on the standard streams; thousands of runs need not print.
void silenceStandardStreams()
{
    struct NullBuffer : std::streambuf
    {
        int overflow(int c) override { return c; }
    };
    // Never destroyed: the standard streams flush it at exit.
    static NullBuffer* const nothing = new NullBuffer;
    std::cout.rdbuf(nothing);
    std::cerr.rdbuf(nothing);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool silenced = (silenceStandardStreams(), true);
    (void)silenced;
    if (size < 1 || size > 16384)
        return 0;
    const std::string specification(reinterpret_cast<const char*>(data + 1), size - 1);
    if (asksForHeavyWork(specification))
        return 0;
    const int choice = (data[0] >> 1) & 7;
    if (choice >= kCipherCount)
        return 0;
    boost::shared_ptr<HexSecurity> cipher;
    if (!HexSecurity::getInstance(kCiphers[choice], cipher))
        abort();
    uint16_t blockSize = 0;
    if (cipher->init(data[0] & 1, specification.c_str(), &blockSize) != 1)
    {
        char error[100] = {};
        cipher->getLastError(error, sizeof error);
        // A refused specification names why; the legacy cipher names it on the standard streams.
        if (error[0] == '\0' && choice != 1)
            abort();
        return 0;
    }
    if (blockSize == 0)
        abort();
    std::vector<uint8_t> text(48, 0x5A);
    std::vector<uint8_t> output(text.size() + blockSize);
    uint32_t produced = 0;
    uint32_t total = 0;
    for (size_t at = 0; at < text.size(); at += 20)
    {
        const auto piece = static_cast<uint32_t>(std::min<size_t>(20, text.size() - at));
        if (cipher->update(text.data() + at, piece, static_cast<uint32_t>(output.size() - total),
                           output.data() + total, &produced) != 1)
            return 0;
        total += produced;
        if (total > output.size())
            abort();
    }
    cipher->finalize(static_cast<uint32_t>(output.size() - total), output.data() + total, &produced);
    if (total + produced > output.size())
        abort();
    return 0;
}
