#pragma once

#include "image/ProgData.h"
#include "torvex/targets/ChipDef.h"

#include <boost/shared_ptr.hpp>
#include <rapidjson/document.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// What the XBL-C29 loaders (over a serial line and through a debug probe) share before the first command:
// their modes and chunk kinds, the reading of "global" and of the certified blocks, and the preparation of
// an image into blocks and payload chunks.
namespace xblc29 {

// The kinds both loader classes name as their own (each derives from this).
struct Kinds
{
    enum Mode : std::int32_t
    {
        ModeApp = 0,
        ModeHsmRt = 1,
        ModeKp = 2,
        ModeCp = 3,
    };

    enum PayloadChunkType : std::int32_t
    {
        Certificate = 0,
        Data = 1,
        SecurityConfiguration = 2,
    };

    enum KeyWriterModes : std::uint16_t
    {
        DryRun = 0,
        Commit = 1,
    };

    using BlockMap = std::map<std::uint32_t, std::vector<std::uint8_t>>;
    // Block name -> certificate address, certificate length, data address, data length.
    using CertifiedBlocks = std::map<std::string, std::vector<std::uint32_t>>;

    // What an image is prepared into. The three chunk sequences run in parallel.
    struct Payload
    {
        BlockMap blocks;
        std::vector<std::vector<std::uint8_t>> chunks;
        std::vector<PayloadChunkType> chunkTypes;
        std::vector<std::string> chunkNames;
        std::int32_t byteCount = 0;
        std::uint16_t flashBankMode = 0;
    };
};

using Mode = Kinds::Mode;
using CertifiedBlocks = Kinds::CertifiedBlocks;
using Payload = Kinds::Payload;

// Chunk lengths and the key payload's byte count travel in one 16-bit word.
inline constexpr std::size_t kMaxTransferBytes = 0xFFFF;

// "app", "hsmrt", "kp" and "cp".
const std::map<std::string, std::int32_t>& modeNames();

// Where the members of "global" go.
struct GlobalTargets
{
    std::uint64_t& sectorMask;
    std::uint64_t& imageErasableSectorMask;
    std::set<std::string>& activeDomains;
    std::int32_t& topMode;
};

// The "global" parameter: "sector_mask", "image_erasable_sector_mask", "active_domains" and "top_mode", in
// that order; the first refusal stops it, leaving what was set before.
bool readGlobal(const std::string& value, const GlobalTargets& targets, std::string& message);

// "certified_blocks": every member holding an array replaces that name's entry with the array's integers
// (low 32 bits; other elements skipped). Another kind of member, or of "certified_blocks", is passed over.
void readCertifiedBlocks(const rapidjson::Value* blocks, CertifiedBlocks& certified);

// The chip's CPU1_SECCFG, CPU2_SECCFG and CPU3_SECCFG regions, in that order, that are exactly one security
// configuration long.
std::vector<std::string> chipSeccfgBlockNames(ChipDef& chip);
// The order certified blocks go out in: HSM, CPU1 and CPU3 first, then the others in key order; the
// security configurations travel in their own chunk, so names holding "_SECCFG" are left out.
std::vector<std::string> certifiedBlockOrder(const std::set<std::string>& names);
std::vector<std::string> certifiedBlockOrder(const CertifiedBlocks& blocks);
// "CPU1+CPU3": the first four characters of each name.
std::string regionLabel(const std::vector<std::string>& names);

// What the preparation reads, and the two settings it may change (the HSM runtime buffer address becomes
// 0x200E0000 when security configurations are assembled into it; their sectors leave the erase mask).
struct PreparationSettings
{
    std::int32_t mode;
    std::uint32_t hsmRtBaseAddr;
    std::uint32_t& hsmRtBufAddr;
    std::uint64_t& sectorMask;
    const CertifiedBlocks& certifiedBlocks;
};

// Prepares `image` (changed in place) into `payload`, which must be empty but for its flash bank mode.
// False with the reason in `message`.
bool prepareImage(ProgData& image, ChipDef& chip, const PreparationSettings& settings, Payload& payload,
                  std::string& message);

// What the parameters of both loaders set alike; each loader's own settings extend it.
struct LoaderParameters
{
    std::int32_t targetAddress = 1;
    std::uint64_t sectorMask = 0;
    std::uint64_t imageErasableSectorMask = 0;
    std::int32_t mode = Kinds::ModeApp;
    bool dryRun = false;
    CertifiedBlocks certifiedBlocks;
    std::set<std::string> activeDomains;
    std::int32_t topMode = Kinds::ModeApp;
    std::uint32_t hsmRtBaseAddr = 0;
    std::uint32_t hsmRtBufAddr = 0;
    std::uint32_t minRevId = 0;
    std::uint32_t hsmrtSwrv = 0;
    bool finalStage = false;
    // "hsm_rt_buf_align": key data written into the kernel's program buffer through a probe are padded to a
    // multiple of it.
    std::uint32_t bufferAlignment = 2;
};

// readGlobal into the loader's parameters.
bool readGlobal(const std::string& value, LoaderParameters& parameters, std::string& message);

// A loader's setProgData: keeps `image` in `held`, empties `payload` (its flash bank mode kept) and prepares
// the image into it. False with the reason in `message`; never throws.
bool takeImage(boost::shared_ptr<ProgData> image, boost::shared_ptr<ProgData>& held, ChipDef& chip,
               LoaderParameters& parameters, Payload& payload, std::string& message);

} // namespace xblc29
