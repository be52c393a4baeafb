#pragma once

#include "emu/EmuAdapterHandle.h"
#include "loaders/loader/LoaderRun.h"
#include "loaders/loader/xbl_protocol/XblParameters.h"
#include "target_access/TargetAccess.h"
#include "torvex/targets/ChipDef.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One stage of a programming job on a C2000 device whose RAM runs the XBL flash kernel, reached through a
// debug probe: commands and replies travel through a mailbox in the device's RAM that the emulator serial
// adapter polls (under the RA packet framing), and with a kernel program buffer each block goes straight
// into RAM through the probe while that adapter stands passive. Stages: mailbox set-up, ping, program
// buffer query, unlock, chip ID, flash API, erase, program, and a finish that leaves the adapter passive
// and resets the device through the chip's target script. Every step runs on the network adapter's
// io_context and starts the next from its handler; the run ends in exactly one final report.
class XblEmuLoader final : public LoaderRun
{
public:
    using Words = std::vector<std::uint16_t>;
    using BlockMap = xbl::ProgramBlocks;

    // "settings"/"mode".
    enum SecurityMode : int
    {
        SecurityLegacy = 0,
        SecurityDcsm = 1,
    };

    // What the job's parameters set.
    struct Parameters
    {
        int targetAddress = 1;
        std::uint64_t sectorMask = 0;
        std::uint64_t imageErasableSectorMask = 0;
        std::uint16_t otpSectorMask = 0;
        int securityMode = SecurityDcsm;
        // "emubuf": the two numbers handed to the emulator serial adapter as its mailbox.
        std::vector<std::uint32_t> emulatorBuffer;
    };

    XblEmuLoader();
    ~XblEmuLoader() override;

    bool setParameter(const std::string& name, const std::string& value) override;
    bool setProgData(boost::shared_ptr<ProgData> image) override;
    void start(ProgressCallback callback) override;

    const Parameters& parameters() const { return mParams; }
    const BlockMap& blocks() const { return mBlocks; }
    const EmuAdapterHandle& emulator() const { return mEmulator; }
    bool hasTargetAccess() const { return bool(mTargetAccess); }

    // The mailbox's mode message: "active" or "passive".
    static std::string modeMessage(const char* mode);
    // CRC-16/CCITT-FALSE over a block's bytes as its words carry them (an odd last byte is not carried).
    static std::uint16_t blockCrc(const std::vector<std::uint8_t>& block);

private:
    // Every command but the erase waits this long; a block inside its command has two tries.
    static constexpr unsigned kCommandTimeoutMs = 1000;
    static constexpr unsigned kProgramAttempts = 2;

    bool setGlobal(const std::string& value);
    bool setSettings(const std::string& value);
    bool setEmulator(const std::string& value);
    unsigned char targetAddress() const;

    // The mailbox set-up: step 0 its location, step 1 the mode "active", then the ping.
    void configureAdapter(int step);
    // One command through the mailbox: a negative acknowledge ends the run, units that answer no command are
    // passed over until the deadline, a time-out is sent again while `attempts` are left.
    void sendCommand(const Unit& request, unsigned timeoutMs, unsigned attempts, const Failures& failures,
                     std::function<void(const Words& reply)> onReply);
    void sendCommand(Words words, unsigned timeoutMs, unsigned attempts, const Failures& failures,
                     std::function<void(const Words& reply)> onReply);

    // The stages.
    void ping();
    void getProgramBufferInfo();
    void accessSecurity();
    void unlock();
    void getChipId();
    void getFlashApi();
    void eraseNextSector(unsigned sector, std::uint64_t remaining);
    void programBlock(BlockMap::const_iterator block, unsigned timeoutMs, unsigned attempts);
    // The block through the kernel's program buffer: passive, one probe write, active, then 0x25.
    void programThroughBuffer(BlockMap::const_iterator block, unsigned timeoutMs);
    void onProgramReply(BlockMap::const_iterator block, std::uint16_t replyCode, const Words& reply);
    void finishJob();

    boost::shared_ptr<TargetAccess> mTargetAccess;
    ChipDef mChip;
    boost::shared_ptr<ProgData> mImage;
    BlockMap mBlocks;
    Parameters mParams;
    std::uint64_t mBlocksProgrammed = 0;
    EmuAdapterHandle mEmulator;
    // From the kernel's buffer query: where blocks are written, and its size in bytes (0: the blocks travel
    // inside the program command).
    std::uint32_t mProgramBufferAddress = 0;
    std::uint16_t mProgramBufferSize = 0;
};
