#pragma once

#include "loaders/loader/LoaderRun.h"
#include "loaders/loader/cl232_protocol/Cl232Commands.h"
#include "loaders/loader/cl232_protocol/Cl232Parameters.h"
#include "loaders/loader/cl232_protocol/Cl232Protocol.h"
#include "target_access/TargetAccess.h"
#include "torvex/targets/ChipDef.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The steps of a job on a device running the CL232 flash kernel, as both CL232 loaders take them, over the
// link and through a debug probe's mailbox (LoaderRun::transport): each command with its time-out, tries
// and texts, and the order they share from the ping on: the chip ID and the unlock, then by the mode the
// flash API with the erase of the sector mask, and the programming of the blocks, inside their commands or,
// when the kernel named a program buffer, written into it by the probe and announced by one short command.
// Each plug-in derives from it, gives the rules it keeps of its own, and starts the steps after what only it
// does.
class Cl232Sequence : public LoaderRun
{
protected:
    using Words = cl232::Words;
    using BlockMap = std::map<unsigned int, std::vector<std::uint8_t>>;

    // What the plug-in gives the steps: the rules where it differs from its twin.
    struct Rules
    {
        // Each command's code goes to the communication log (level 2).
        bool logsCommands;
        // A target-access module that gives no answer fails the unlock with "Security access denied." instead
        // of having zeros sent as its answer.
        bool refusesMissingKey;
        // Program replies as a kernel behind a probe's mailbox gives them (cl232::checkMailboxProgram).
        bool mailboxProgramReplies;
    };

    Cl232Sequence(std::string className, std::string logFormat, RunOptions options, const Rules& rules);
    ~Cl232Sequence() override;

    // A CL232 command and its reply, with the command's own time-out, tries and texts.
    void command(cl232::Command code, const Unit& request, std::function<void(const Words&)> onReply);
    void command(const Words& words, std::function<void(const Words&)> onReply);

    // The ping, then `then`.
    void ping(std::function<void()> then);
    // The chip ID and the unlock, then programming in mode "sbl" and the flash API otherwise.
    void identify();
    // The flash API and the erase of the sector mask, then programming.
    void eraseFlash();
    // The blocks in address order; the job is done once the last is written.
    void program();

    boost::shared_ptr<TargetAccess> mTargetAccess;
    ChipDef mChip;
    boost::shared_ptr<ProgData> mImage;
    BlockMap mBlocks;
    std::uint32_t mSectorMask = 0;
    cl232::Settings mSettings;
    // From the kernel's buffer query through a probe: where blocks are written, and its size in words (0: the
    // blocks travel inside the program commands).
    std::uint32_t mBufferAddress = 0;
    std::uint16_t mBufferWords = 0;

private:
    void unlock();
    void eraseNextSector(unsigned sector, std::uint32_t remaining);
    void programBlock(BlockMap::const_iterator block);
    void programInline(BlockMap::const_iterator block);
    void programThroughBuffer(BlockMap::const_iterator block);
    void checkProgramReply(cl232::Command code, BlockMap::const_iterator block, const Words& reply);

    Rules mRules;
    unsigned mBlocksProgrammed = 0;
};
