#pragma once

#include "loaders/loader/LoaderRun.h"
#include "torvex/targets/ChipDef.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

// One stage of a programming job on a C29 device whose RAM runs the XBL flasher kernel. The mode decides
// what the stage sends: the application image with its security configurations (app), the HSM runtime
// (hsmrt), key data (kp), or certificates, certified data and security configurations (cp).
class XblC29Loader final : public LoaderRun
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

    enum KeyWriterModes : std::uint16_t
    {
        DryRun = 0,
        Commit = 1,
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

    const Parameters& parameters() const { return mParams; }
    const Payload& payload() const { return mPayload; }
    LoaderState state() const { return mRunStatus; }
    std::uint16_t packetLength() const { return mPacketLength; }

    // The chip's CPU1_SECCFG, CPU2_SECCFG and CPU3_SECCFG regions, in that order, that are exactly one
    // security configuration long.
    static std::vector<std::string> defaultSeccfgBlockNames(ChipDef& chip);
    // The order certified blocks go out in: HSM, CPU1 and CPU3 first, then the others in key order; the
    // security configurations travel in their own chunk, so names holding "_SECCFG" are left out.
    static std::vector<std::string> seccfgBlockNames(const std::set<std::string>& names);
    static std::vector<std::string> seccfgBlockNames(const CertifiedBlocks& blocks);

private:
    using Words = std::vector<std::uint16_t>;

    bool refuse(std::string text);
    static std::string regionLabel(const std::vector<std::string>& names);

    // Parameters.
    bool setGlobal(const std::string& value);
    bool setSettings(const std::string& value);
    bool setRunMode(const std::string& value);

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
    void info(const std::string& text) { report(LoaderEvent::makeInfo(text)); }

    // Ends the run unless `reply` is the good-status reply of the 0x3D chunk command `subCode`; true when it
    // ended it: with `invalid` for a reply of another shape, else with the status text after `failed`.
    bool failsChunkReply(const Words& reply, std::uint16_t subCode, const char* invalid, const char* failed);
    unsigned char targetAddress() const;

    // One command and its reply; no response and other errors end the run with `failures`.
    void sendRequest(Words words, unsigned timeoutMs, const Failures& failures,
                     std::function<void(const Words& reply)> onReply, unsigned attempts = 1);

    // Link set-up.
    void setLinkParameter(int step);
    void setAdapterBaudrate(std::uint32_t rate);
    void onInitialBaudrateSet();
    void sendActivationPing();
    void sendPing(unsigned timeoutMs, unsigned attempts);
    void onPingResponse(const Words& reply);
    void sendChangeBaudrate(std::uint32_t rate);
    void onChangeBaudrateResponse(const Words& reply);

    // The kernel sequence.
    void sendGetLongProgramSize(unsigned timeoutMs);
    void onGetLongProgramSizeResponse(const Words& reply);
    void sendGetChipId(unsigned timeoutMs);
    void onGetChipIdResponse(const Words& reply);
    void sendGetChipConfig(unsigned timeoutMs);
    void onGetChipConfigResponse(const Words& reply);
    void decideAfterChipConfig(int deviceBankMode, std::uint16_t securityState);
    void sendSetFlashBankMode(unsigned timeoutMs);
    void onSetFlashBankModeResponse(const Words& reply);
    void sendCommitFlashBankMode(unsigned timeoutMs);
    void onCommitFlashBankModeResponse(const Words& reply);
    void sendGetFlashApi(unsigned timeoutMs);
    void onGetFlashApiResponse(const Words& reply);
    void eraseNextSector(std::uint16_t index, std::uint64_t mask, unsigned timeoutMs);
    void onEraseResponse(const Words& reply, std::uint16_t index, std::uint64_t mask);
    void downloadHsmRuntime();
    void programFirstBlock();
    void programNextBlock(BlockMap::const_iterator block, unsigned timeoutMs);
    void onProgramResponse(const Words& reply, BlockMap::const_iterator block);
    void afterProgramming();
    void sendActivateHsmRuntime(unsigned timeoutMs);
    void onActivateHsmRuntimeResponse(const Words& reply);
    void sendWriteKeys(unsigned timeoutMs, KeyWriterModes mode);
    void onWriteKeysResponse(const Words& reply);
    void finish();
    void resetTarget();

    // Secure provisioning.
    void startSecureProvisioning();
    void loadNextChunkSegment(std::size_t chunk, std::size_t offset);
    void onChunkSegmentResponse(const Words& reply, std::size_t chunk, std::size_t nextOffset);
    void sendChunkCommand(std::size_t chunk);
    void onCertificateResponse(const Words& reply, std::size_t chunk);
    void onDataResponse(const Words& reply, std::size_t chunk);
    void sendVerify(std::size_t nextChunk);
    void onVerifyResponse(const Words& reply, std::size_t nextChunk);
    void onSecurityConfigResponse(const Words& reply, std::size_t chunk);
    void chunkDone(std::size_t chunk);

    using LoaderRun::finish;

    ChipDef mChip;
    boost::shared_ptr<ProgData> mImage;
    Parameters mParams;
    Payload mPayload;

    std::uint16_t mPacketLength = 16;
    std::uint64_t mProgrammedBlocks = 0;
    bool mBankModeChangePending = false;
};
