#pragma once

#include "loaders/loader/LoaderFrame.h"
#include "torvex/targets/ChipDef.h"

#include <boost/json/fwd.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// One stage of a programming job on a C29 device whose RAM runs the XBL flasher kernel. The mode decides
// what the stage sends: the application image with its security configurations (app), the HSM runtime
// (hsmrt), key data (kp), or certificates, certified data and security configurations (cp).
class XblC29Loader final : public LoaderFrame
{
public:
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

    using BlockMap = std::map<std::uint32_t, std::vector<std::uint8_t>>;
    // Block name -> certificate address, certificate length, data address, data length.
    using CertifiedBlocks = std::map<std::string, std::vector<std::uint32_t>>;

    // What the job's parameters set.
    struct Parameters
    {
        std::int32_t targetAddress = 1;
        std::uint64_t sectorMask = 0;
        std::uint64_t imageErasableSectorMask = 0;
        std::int32_t mode = ModeApp;
        std::vector<std::uint32_t> baudRates;
        std::int32_t runMode = 0;
        std::int32_t pingSpacingMs = 250;
        std::int32_t pingWindowMs = 10000;
        bool dryRun = false;
        CertifiedBlocks certifiedBlocks;
        std::set<std::string> activeDomains;
        std::int32_t topMode = ModeApp;
        std::uint32_t hsmRtBaseAddr = 0;
        std::uint32_t hsmRtBufAddr = 0;
        std::uint32_t minRevId = 0;
        std::uint32_t kernelSwrv = 0;
        std::uint32_t hsmrtSwrv = 0;
        bool finalStage = false;
    };

    // What setProgData prepares from the stage image. The three chunk sequences run in parallel.
    struct Payload
    {
        BlockMap blocks;
        std::vector<std::vector<std::uint8_t>> chunks;
        std::vector<PayloadChunkType> chunkTypes;
        std::vector<std::string> chunkNames;
        std::int32_t byteCount = 0;
        std::uint16_t flashBankMode = 0;
    };

    XblC29Loader();
    ~XblC29Loader() override;

    bool setParameter(const std::string& name, const std::string& value) override;
    bool setProgData(boost::shared_ptr<ProgData> image) override;
    void start(ProgressCallback callback) override;
    void cancel() override;

    const Parameters& parameters() const { return mParams; }
    const Payload& payload() const { return mPayload; }
    LoaderState state() const { return mRunStatus; }

    // The chip's CPU1_SECCFG, CPU2_SECCFG and CPU3_SECCFG regions, in that order, that are exactly one
    // security configuration long.
    static std::vector<std::string> defaultSeccfgBlockNames(ChipDef& chip);
    // The order certified blocks go out in: HSM, CPU1 and CPU3 first, then the others in key order; the
    // security configurations travel in their own chunk, so names holding "_SECCFG" are left out.
    static std::vector<std::string> seccfgBlockNames(const std::set<std::string>& names);
    static std::vector<std::string> seccfgBlockNames(const CertifiedBlocks& blocks);

private:
    bool refuse(std::string text);

    // Parameters.
    bool setGlobal(const std::string& value);
    bool setChip(const std::string& value);
    bool setSettings(const std::string& value);
    bool setRunMode(const std::string& value);
    bool readSectorMask(const boost::json::value& value, std::uint64_t& mask);

    // Image preparation.
    bool prepareImage();
    bool prepareSecurityConfigForApp();
    bool prepareSecureProvisioning();
    bool relocateImage(std::uint32_t address, bool keyData);
    bool cutRegionsOutOfImage(const std::vector<std::uint32_t>& regionStarts);
    bool clearRegionSectors(const std::vector<std::uint32_t>& regionStarts);
    bool appendChunk(std::vector<std::uint8_t> bytes, PayloadChunkType type, const std::string& name);
    bool addToByteCount(std::size_t bytes);

    void log(const std::string& text, int level) const { commLog(level, text); }

    ChipDef mChip;
    boost::shared_ptr<ProgData> mImage;
    Parameters mParams;
    Payload mPayload;
};
