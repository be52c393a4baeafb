#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// One entry of a chip's part-identity table: which device a part identifier read from silicon names.
struct KnownPart
{
    uint32_t id = 0;
    std::string gpn;
    std::string device;
};

// The parsed content of one chip JSON text. Addresses are in addressable units of the chip (bytes when the
// data width is 1, 16-bit words when it is 2); sizes, alignment and block size are in bytes. Every field
// starts at its "not defined" value, so an unparsed object answers queries as a chip with no memory.
struct ChipDefData
{
    struct SecurityZone
    {
        std::string tag;
        int32_t base = 0;
    };

    struct FlashSector
    {
        std::string tag;
        bool otp = false;
        std::string domain;
        uint32_t start = 0;
        uint32_t end = 0;
    };

    struct ProtectedMemory
    {
        std::string tag;
        uint32_t start = 0;
        uint32_t end = 0;
    };

    struct FlashMemoryBlock
    {
        std::string tag;
        std::vector<FlashSector> sectors;
        size_t erasableSectorCount = 0;
        std::vector<ProtectedMemory> protectedEntries;
    };

    struct RamRegion
    {
        std::string tag;
        uint32_t start = 0;
        uint32_t end = 0;
    };

    struct CertificateBlock
    {
        uint32_t start = 0;
        uint32_t size = 0;
    };

    ChipDefData() = default;
    ChipDefData(std::string name, std::string definition);

    // Fills the fields from mDefinition; on failure mError holds the reason.
    bool parse();
    // Decodes the Base64 string member `key` of `object` into `out`; an absent member leaves `out` as it is.
    bool decodeBase64Member(const rapidjson::Value& object, const char* key, std::string& out);

    unsigned lauInBytes() const { return mWordAddressed ? 2 : 1; }

    std::string mName;
    std::string mDefinition;
    std::string mError;
    std::string mType;
    bool mWordAddressed = false;
    std::string mScript;
    // No device has more keys; the key form makes a field per key, so a larger count only costs memory.
    static constexpr int kMaxKeys = 1024;
    uint64_t mNumKeys = 0;
    uint32_t mKeySize = 0;
    uint32_t mAlignment = 0;
    int32_t mBlockSize = 0;
    uint32_t mBankMode = 0;
    std::vector<SecurityZone> mZones;
    uint32_t mCrcRangeStart = 0xFFFFFFFF;
    uint32_t mCrcRangeEnd = 0;
    std::vector<FlashMemoryBlock> mBanks;
    std::map<std::string, CertificateBlock> mCertificateBlocks;
    std::set<std::string> mDomains;
    std::vector<int32_t> mDebugCores;
    std::string mPartDevice;
    uint32_t mPartMask = 0;
    std::vector<KnownPart> mKnownParts;
    std::optional<std::pair<uint32_t, uint32_t>> mVirtualMemory;
    std::vector<RamRegion> mRamRegions;

private:
    bool fail(std::string message);
    bool parseArchitecture(const rapidjson::Value& chip);
    bool parseSecurity(const rapidjson::Value& chip);
    bool parseMemory(const rapidjson::Value& chip);
    bool parseFlash(const rapidjson::Value& flash);
    bool parseCrcRange(const rapidjson::Value& flash);
    bool parseBank(const rapidjson::Value& bank);
    bool parseSector(const rapidjson::Value& sector, FlashMemoryBlock& bank);
    bool parseProtectedEntries(const rapidjson::Value& bank, FlashMemoryBlock& block);
    bool parseRam(const rapidjson::Value& memory);
    bool parsePartIdentity(const rapidjson::Value& chip);
    void parseDebugCores(const rapidjson::Value& chip);
    bool parseVirtualMemory(const rapidjson::Value& chip);
    bool parseCertificates(const rapidjson::Value& chip);
    bool parseCertificateArray(const rapidjson::Value& cert);
    void collectDomains();
};
