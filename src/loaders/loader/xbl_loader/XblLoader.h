#pragma once

#include "loaders/loader/xbl_protocol/XblJobLoader.h"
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
class XblLoader final : public XblJobLoader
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

    // The failure texts of one command.
    struct Texts
    {
        const char* noResponse;
        bool noResponseIsLink;
        const char* otherError;
        bool otherErrorIsLink;
    };

    // One exchange with its resends.
    struct Exchange
    {
        boost::shared_ptr<NetDataUnit> request;
        unsigned timeoutMs;
        unsigned attempts;
        Texts texts;
        std::function<void(const boost::shared_ptr<NetDataUnit>&)> onReply;
    };

    // Parameters.
    bool setGlobal(const std::string& value);
    bool setChip(const std::string& value);
    bool setSettings(const std::string& value);
    bool setRunMode(const std::string& value);
    bool refuse(const char* text);

    // The final report of a run that reached its end.
    void finish();

    // Sending.
    void exchange(Exchange job);
    void exchange(Words words, unsigned timeoutMs, unsigned attempts, Texts texts,
                  std::function<void(const Words&)> onReply);
    // A parameter message; `onRefused` gets the error or the confirmation that was not 0.
    void sendParameter(const std::string& json, std::function<void(const boost::system::error_code&)> onRefused,
                       std::function<void()> onTaken);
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

    unsigned mTargetAddress = 1;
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
    unsigned mPingSpacingMs = 250;
    unsigned mPingWindowMs = 10000;
    boost::shared_ptr<TargetAccess> mTargetAccess;
};
