#pragma once

#include "loaders/loader/LoaderRun.h"
#include "loaders/loader/xbl_protocol/XblParameters.h"
#include "target_access/TargetAccess.h"
#include "torvex/targets/ChipDef.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The steps of a job on a C2000 device running the XBL kernel, as both XBL loaders take them, over the link
// and through a debug probe's mailbox (LoaderRun::transport): each command, its reply's judgment and its
// resends, and the order they share: the unlock, the chip ID, the flash API with the erase of the sector
// mask, and the programming of the blocks, inside their commands or, when the kernel named a program
// buffer, written into it by the probe and announced by a short command. Each plug-in derives from it,
// gives the time-outs and the rules it keeps of its own, and chains the steps with what only it does.
class XblSequence : public LoaderRun
{
public:
    using Words = std::vector<std::uint16_t>;
    using BlockMap = xbl::ProgramBlocks;

    // What the job's parameters set that the steps read; each plug-in's parameters extend it.
    struct Parameters
    {
        std::uint32_t targetAddress = 1;
        std::uint64_t sectorMask = 0;
        std::uint64_t imageErasableSectorMask = 0;
        std::uint16_t otpSectorMask = 0;
    };

    virtual const Parameters& parameters() const = 0;

protected:
    // What the plug-in gives the steps: the rules where it differs from its twin.
    struct Rules
    {
        // The security probe, the challenge and the key.
        unsigned securityTimeoutMs;
        // The chip ID and the flash API.
        unsigned identifyTimeoutMs;
        unsigned eraseTimeoutMs;
        // A target-access module that gives no key fails the unlock with "Security access denied." instead of
        // having a zeroed key sent.
        bool refusesMissingKey;
        // A program reply's status is judged before its address.
        bool statusBeforeAddress;
        // As xbl::classifyReply.
        bool longSizeRefusalIsReply;
    };

    XblSequence(std::string className, std::string logFormat, RunOptions options, const Rules& rules);
    ~XblSequence() override;

    // One command and its reply, with its resends.
    void sendCommand(const Unit& request, unsigned timeoutMs, unsigned attempts, const Failures& failures,
                     std::function<void(const Words& reply)> onReply);
    void sendCommand(Words words, unsigned timeoutMs, unsigned attempts, const Failures& failures,
                     std::function<void(const Words& reply)> onReply);
    unsigned char targetAddress() const;

    // The steps; each calls `then` once it succeeded.
    void ping(unsigned timeoutMs, unsigned attempts, std::function<void()> then);
    // The unlock with the target-access module: its challenge answered when `challenge` and the module takes
    // one, else the security probe first when `probe`, then the key.
    void unlock(bool challenge, bool probe, std::function<void()> then);
    void identify(std::function<void()> then);
    // The flash API, then the erase of the sector mask.
    void eraseFlash(std::function<void()> then);
    // The blocks in address order, then the report that all are programmed.
    void program(std::function<void()> then);

    boost::shared_ptr<TargetAccess> mTargetAccess;
    ChipDef mChip;
    boost::shared_ptr<ProgData> mImage;
    BlockMap mBlocks;
    // From the kernel's buffer query through a probe: where blocks are written, and its size in bytes (0: the
    // blocks travel inside the program command).
    std::uint32_t mProgramBufferAddress = 0;
    std::uint16_t mProgramBufferSize = 0;

private:
    void sendChallengeRequest(std::function<void()> then);
    void securityProbe(std::function<void()> then);
    void sendDirectKey(std::function<void()> then);
    void sendKey(std::vector<unsigned char> message, std::function<void()> then);
    void eraseNextSector(unsigned sector, std::uint64_t remaining, std::function<void()> then);
    void programBlock(BlockMap::const_iterator block, std::function<void()> then);
    void programThroughBuffer(BlockMap::const_iterator block, std::function<void()> then);
    void onProgramReply(BlockMap::const_iterator block, std::uint16_t replyCode, const Words& reply,
                        std::function<void()> then);

    Rules mRules;
    std::uint64_t mBlocksProgrammed = 0;
};
