#pragma once

#include "loaders/loader/LoaderRun.h"
#include "target_access/TargetAccess.h"
#include "torvex/targets/ChipDef.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One stage of a programming job on a C2000 device running the XBL kernel over a serial link: adapter
// set-up, ping, baud change, unlock, identification, erase, program, verify and start, chosen by the
// mode. Every step runs on the network adapter's io_context and starts the next from its handler.
class XblLoader final : public LoaderRun
{
public:
    enum Mode : unsigned
    {
        ModeXbl = 0,
        ModeSbl = 1,
        ModeSblDcsm = 2,
        ModeMbl = 3,
    };

    XblLoader();
    ~XblLoader() override;

    bool setParameter(const std::string& name, const std::string& value) override;
    bool setProgData(boost::shared_ptr<ProgData> image) override;
    void start(ProgressCallback callback) override;

private:
    using Words = std::vector<std::uint16_t>;
    using BlockMap = std::map<unsigned int, std::vector<std::uint8_t>>;

    using LoaderRun::finish;

    // Parameters.
    bool setGlobal(const std::string& value);
    bool setChip(const std::string& value);
    bool setSettings(const std::string& value);
    bool setRunMode(const std::string& value);

    // The final report of a run that reached its end.
    void finish();

    // One command and its reply, with its resends.
    void exchange(const Unit& request, unsigned timeoutMs, unsigned attempts, const Failures& failures,
                  std::function<void(const Unit&)> onReply);
    void exchange(Words words, unsigned timeoutMs, unsigned attempts, const Failures& failures,
                  std::function<void(const Words&)> onReply);
    unsigned char targetAddress() const;

    // Job steps.
    void stepAdapterSetUp();
    void stepStartBaudRate();
    void stepPing();
    void stepBaudChange();
    void afterLink();
    void stepSecurity();
    void sendChallengeRequest();
    void stepSecurityProbe();
    void sendDirectKey();
    void sendKey(std::vector<unsigned char> message);
    void afterSecurity();
    void stepChipId();
    void stepFlashApi();
    void stepErase(std::uint64_t remaining);
    void stepProgramSize();
    void stepProgram(BlockMap::const_iterator block);
    void afterProgramming();
    void stepVerify();
    void stepReset();
    void stepBranch();
    void runModePing();

    std::uint32_t mTargetAddress = 1;
    ChipDef mChip;
    boost::shared_ptr<ProgData> mImage;
    BlockMap mBlocks;
    std::uint64_t mSectorMask = 0;
    std::uint64_t mImageErasableSectorMask = 0;
    std::uint16_t mImageOtpSectorMask = 0;
    unsigned mMode = ModeXbl;
    std::vector<std::uint32_t> mBaudRates;
    bool mUnlock = false;
    unsigned mBlocksProgrammed = 0;
    bool mHasImageStart = false;
    std::uint32_t mImageStart = 0;
    unsigned mRunMode = 0;
    std::uint32_t mPingSpacingMs = 250;
    unsigned mPingWindowMs = 10000;
    boost::shared_ptr<TargetAccess> mTargetAccess;
};
