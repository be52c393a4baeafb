#pragma once

#include "loaders/loader/LoaderRun.h"
#include "loaders/loader/xbl_c29_loader/XblC29Preparation.h"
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
class XblC29Loader final : public LoaderRun, public xblc29::Kinds
{
public:
    // What the job's parameters set.
    struct Parameters : xblc29::LoaderParameters
    {
        std::vector<std::uint32_t> baudRates;
        std::int32_t runMode = 0;
        std::int32_t pingSpacingMs = 250;
        std::int32_t pingWindowMs = 10000;
        std::uint32_t kernelSwrv = 0;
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

    // xblc29::chipSeccfgBlockNames and xblc29::certifiedBlockOrder under this loader's names.
    static std::vector<std::string> defaultSeccfgBlockNames(ChipDef& chip) { return xblc29::chipSeccfgBlockNames(chip); }
    static std::vector<std::string> seccfgBlockNames(const std::set<std::string>& names)
    {
        return xblc29::certifiedBlockOrder(names);
    }
    static std::vector<std::string> seccfgBlockNames(const CertifiedBlocks& blocks)
    {
        return xblc29::certifiedBlockOrder(blocks);
    }

private:
    using Words = std::vector<std::uint16_t>;

    bool refuse(std::string text);

    // Parameters.
    bool setGlobal(const std::string& value);
    bool setSettings(const std::string& value);
    bool setRunMode(const std::string& value);

    void log(const std::string& text, int level) const { commLog(level, text); }
    void info(const std::string& text) { report(LoaderEvent::makeInfo(text)); }

    // Ends the run unless `reply` is the good-status reply of the 0x3D chunk command `subCode`; true when it
    // ended it, with that command's own text.
    bool failsChunkReply(const Words& reply, std::uint16_t subCode);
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
    void onChunkCommandResponse(const Words& reply, std::size_t chunk, std::uint16_t subCode);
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
