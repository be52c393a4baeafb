#pragma once

#include "emu/EmuAdapterHandle.h"
#include "loaders/loader/LoaderMailbox.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"
#include "loaders/loader/xbl_protocol/XblSequence.h"

#include <cstdint>
#include <string>
#include <vector>

// One stage of a programming job on a C2000 device whose RAM runs the XBL flash kernel, reached through a
// debug probe: XblSequence's steps over the mailbox transport (LoaderMailbox), so that commands and replies
// travel through a mailbox in the device's RAM and, with a kernel program buffer, each block goes straight
// into RAM through the probe. Stages: mailbox set-up, ping, program buffer query, unlock, chip ID, flash
// API, erase, program, and a finish that leaves the adapter passive and resets the device through the
// chip's target script. Every step runs on the network adapter's io_context and starts the next from its
// handler; the run ends in exactly one final report.
class XblEmuLoader final : public XblSequence
{
public:
    // "settings"/"mode".
    enum SecurityMode : int
    {
        SecurityLegacy = 0,
        SecurityDcsm = 1,
    };

    // What the job's parameters set.
    struct Parameters : XblSequence::Parameters, MailboxSettings
    {
        int securityMode = SecurityDcsm;
    };

    XblEmuLoader();
    ~XblEmuLoader() override;

    bool setParameter(const std::string& name, const std::string& value) override;
    bool setProgData(boost::shared_ptr<ProgData> image) override;
    void start(ProgressCallback callback) override;

    const Parameters& parameters() const override { return mParams; }
    const BlockMap& blocks() const { return mBlocks; }
    const EmuAdapterHandle& emulator() const { return mMailbox.emulator(); }
    bool hasTargetAccess() const { return bool(mTargetAccess); }

    // The CRC of a block written into the kernel's program buffer (xbl::blockCrc).
    static std::uint16_t blockCrc(const std::vector<std::uint8_t>& block) { return xbl::blockCrc(block); }

private:
    bool setGlobal(const std::string& value);
    bool setSettings(const std::string& value);

    // The stages of this loader's own.
    void getProgramBufferInfo();
    void finishJob();

    LoaderMailbox& mMailbox;
    Parameters mParams;
};
