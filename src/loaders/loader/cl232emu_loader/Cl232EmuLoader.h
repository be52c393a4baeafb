#pragma once

#include "emu/EmuAdapterHandle.h"
#include "loaders/loader/LoaderRun.h"
#include "loaders/loader/cl232_protocol/Cl232Commands.h"
#include "loaders/loader/cl232_protocol/Cl232Parameters.h"
#include "target_access/TargetAccess.h"
#include "torvex/targets/ChipDef.h"

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// One stage of a programming job on a device whose RAM runs the CL232 flash kernel, reached through a
// debug probe: the commands travel through a mailbox in the device's RAM (the emulator serial adapter
// under the RA packet adapter), and with a kernel program buffer each block goes straight into RAM
// through the probe, announced by one short command. Steps by mode: ping, program buffer info, then
// identification and unlock ("sbl", "bl"), flash API and erase ("mbl", "bl"), and program. Every step
// runs on the network adapter's io_context and starts the next from its handler; the run ends in exactly
// one final report.
class Cl232EmuLoader final : public LoaderRun
{
public:
    Cl232EmuLoader();
    ~Cl232EmuLoader() override;

    bool setParameter(const std::string& name, const std::string& value) override;
    bool setProgData(boost::shared_ptr<ProgData> image) override;
    void start(ProgressCallback callback) override;
    // Also keeps a buffered block that the cancel met in the probe's write from being announced.
    void cancel() override;

private:
    using Words = cl232::Words;
    using BlockMap = std::map<unsigned int, std::vector<std::uint8_t>>;

    bool applySettings(const std::string& value);
    bool takeEmulator(const std::string& value);

    // Mailbox set-up: its location, then the link active, then the ping.
    void stepMailbox();
    void stepActive();
    // A CL232 command and its reply, with the command's own time-out, tries and texts.
    void command(cl232::Command code, const Unit& request, std::function<void(const Words&)> onReply);
    void command(const Words& words, std::function<void(const Words&)> onReply);
    // The link mode message, "active" or "passive".
    static std::string modeMessage(const char* mode);

    void stepPing();
    void stepProgramBufInfo();
    void stepChipId();
    void stepSecurity();
    void stepFlashApi();
    void stepErase(unsigned sector, std::uint32_t remaining);
    void stepProgram(BlockMap::const_iterator block);
    // The block inside its program command (0xD2, 0xD5).
    void programInline(BlockMap::const_iterator block);
    // The block through the program buffer: passive, written by the probe, active, then 0xDB.
    void programThroughBuffer(BlockMap::const_iterator block);
    void writeBuffer(BlockMap::const_iterator block);
    void blockProgrammed(BlockMap::const_iterator block);
    void stepFinish();

    boost::shared_ptr<TargetAccess> mTargetAccess;
    ChipDef mChip;
    boost::shared_ptr<ProgData> mImage;
    BlockMap mBlocks;
    unsigned mBlocksProgrammed = 0;
    std::uint32_t mSectorMask = 0;
    int mMode = cl232::ModeSbl;
    // "emubuf": the two stepped mailbox word addresses [host-to-target, target-to-host].
    std::vector<std::uint32_t> mMailbox;
    EmuAdapterHandle mEmulator;
    std::uint32_t mBufferAddress = 0;
    std::uint16_t mBufferWords = 0;
    // The network layer learns of a cancel only at its next turn on the io_context: until then a send
    // would still go out.
    std::atomic<bool> mCancelRequested{false};
};
