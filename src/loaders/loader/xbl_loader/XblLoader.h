#pragma once

#include "loaders/loader/xbl_protocol/XblSequence.h"

#include <cstdint>
#include <string>
#include <vector>

// One stage of a programming job on a C2000 device running the XBL kernel over a serial link: adapter
// set-up, ping, baud change, unlock, identification, erase, program, verify and start, chosen by the
// mode. The steps it shares with the XBL loader through a debug probe are XblSequence's; every step runs
// on the network adapter's io_context and starts the next from its handler.
class XblLoader final : public XblSequence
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
    const Parameters& parameters() const override { return mParams; }

private:
    using LoaderRun::finish;

    // Parameters.
    bool setGlobal(const std::string& value);
    bool setChip(const std::string& value);
    bool setSettings(const std::string& value);
    bool setRunMode(const std::string& value);

    // The final report of a run that reached its end.
    void finish();

    // Job steps, chained with XblSequence's by the mode.
    void stepAdapterSetUp();
    void stepStartBaudRate();
    void stepPing();
    void stepBaudChange();
    void afterLink();
    void stepSecurity();
    void afterSecurity();
    void afterChipId();
    void stepProgramSize();
    void afterProgramming();
    void stepVerify();
    void stepReset();
    void stepBranch();
    void runModePing();

    Parameters mParams;
    unsigned mMode = ModeXbl;
    std::vector<std::uint32_t> mBaudRates;
    bool mUnlock = false;
    bool mHasImageStart = false;
    std::uint32_t mImageStart = 0;
    unsigned mRunMode = 0;
    std::uint32_t mPingSpacingMs = 250;
    unsigned mPingWindowMs = 10000;
};
