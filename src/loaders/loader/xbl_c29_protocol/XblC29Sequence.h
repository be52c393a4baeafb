#pragma once

#include "loaders/loader/LoaderRun.h"
#include "loaders/loader/xbl_c29_protocol/XblC29Preparation.h"
#include "torvex/targets/ChipDef.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The steps of a job on a C29 device whose RAM runs the XBL flasher kernel, as both XBL-C29 loaders take
// them, over the link and through a debug probe's mailbox (LoaderRun::transport): each command, its reply's
// judgment and its resends, and the order from the chip ID on: the chip configuration and the path it
// decides, the flash bank mode, the flash API with the erase, the programming of the blocks (inside their
// commands or, with a kernel program buffer, written into it by the probe), the HSM runtime's start, the
// keys, secure provisioning (each payload chunk in segments over the link, or written by the probe into the
// HSM runtime's buffer) and the end. Each plug-in derives from it, gives the rules it keeps of its own, and
// starts the steps after its link set-up, its ping and its buffer query.
class XblC29Sequence : public LoaderRun, public xblc29::Kinds
{
public:
    using Words = std::vector<std::uint16_t>;

    // The parameters both loaders read alike ("global", "chip", "final-stage"), "settings" as each reads it,
    // then the loader's own (setOwnParameter); other names are ignored. Nothing leaves the plug-in: an
    // exhausted allocation refuses with "JSON parse error.".
    bool setParameter(const std::string& name, const std::string& value) final;
    // Prepares the image into blocks and payload chunks (xblc29::takeImage).
    bool setProgData(boost::shared_ptr<ProgData> image) final;

    virtual const xblc29::LoaderParameters& parameters() const = 0;
    const Payload& payload() const { return mPayload; }
    LoaderState state() const { return mRunStatus; }

protected:
    // What the plug-in gives the steps: the rules where it differs from its twin.
    struct Rules
    {
        unsigned eraseTimeoutMs;
        // A block inside its command.
        unsigned programTimeoutMs;
        // A chip ID reply of a revision without identity fails the run; otherwise it is a warning.
        bool unsupportedRevisionFails;
        // The HSM runtime's launch report ends without a line break.
        bool trimsLaunchReport;
        // The failure of a certificate that authenticated but had the HSM erase nothing (1/65535).
        const char* certificateRefusal;
    };

    XblC29Sequence(std::string className, std::string logFormat, RunOptions options, const Rules& rules);
    ~XblC29Sequence() override;

    // The loader's parameters, as the parameter texts set them.
    virtual xblc29::LoaderParameters& parametersToSet() = 0;
    virtual bool setSettings(const std::string& value) = 0;
    // A parameter that only this loader reads: true when it is no such parameter.
    virtual bool setOwnParameter(const std::string& name, const std::string& value) = 0;
    bool refuse(std::string text);

    // One command and its reply; no response and other errors end the run with `failures`.
    void sendCommand(Words words, unsigned timeoutMs, const Failures& failures,
                     std::function<void(const Words& reply)> onReply, unsigned attempts = 1);
    unsigned char targetAddress() const;
    void info(const std::string& text) { report(LoaderEvent::makeInfo(text)); }

    // The steps a plug-in starts.
    void ping(unsigned timeoutMs, unsigned attempts, const Failure& noReply, std::function<void()> then);
    // The chip ID, the chip configuration, and what it decides.
    void identify();
    void programBlocks();
    void startSecureProvisioning();
    // After the keys or secure provisioning: the reset with a final stage, else done.
    void endJob();
    // The end of an application job without security configurations to program; endJob unless the plug-in
    // ends otherwise.
    virtual void endApplication() { endJob(); }
    // After the reset command is put; done at once unless the plug-in waits.
    virtual void afterReset();

    // Writes a program block into the kernel's program buffer through the probe; in kp mode padded with 0xFF
    // to the buffer alignment. `next` gets the units written and their CRC-16.
    void writeBlockToBuffer(const std::vector<std::uint8_t>& block,
                            std::function<void(std::uint16_t units, std::uint16_t crc)> next);
    // Writes payload chunk `chunk` into the HSM runtime buffer through the probe.
    void writeChunkToBuffer(std::size_t chunk, std::function<void()> next);

    ChipDef mChip;
    boost::shared_ptr<ProgData> mImage;
    Payload mPayload;
    // From the kernel's long program size over the link: the words a chunk segment carries.
    std::uint16_t mPacketLength = 16;
    // From the kernel's buffer query through a probe: where program blocks are written, and its size in bytes
    // (0: the blocks travel inside the program command).
    std::uint32_t mProgramBufferAddress = 0;
    std::uint16_t mProgramBufferSize = 0;

private:
    void getChipConfig();
    void onChipConfig(const Words& reply);
    void setFlashBankMode();
    void onFlashBankModeSet(const Words& reply);
    void commitFlashBankMode();
    void onFlashBankModeCommitted(const Words& reply);
    void getFlashApi();
    void eraseNextSector(std::uint16_t index, std::uint64_t mask);
    void downloadHsmRuntime(const std::string& text);
    void programBlock(BlockMap::const_iterator block);
    void onBlockProgrammed(const Words& reply, BlockMap::const_iterator block, std::uint16_t command);
    void afterProgramming();
    void activateHsmRuntime();
    void onHsmRuntimeActivated(const Words& reply);
    void writeKeys();
    void resetTarget();

    // Secure provisioning: each chunk into the HSM runtime buffer, then the command of its type.
    void loadChunk(std::size_t chunk);
    void loadChunkSegment(std::size_t chunk, std::size_t offset);
    void sendChunkCommand(std::size_t chunk);
    void onChunkCommandResponse(const Words& reply, std::size_t chunk, std::uint16_t subCode);
    void onCertificateProcessed(const Words& reply, std::size_t chunk);
    void onPayloadDataProgrammed(const Words& reply, std::size_t chunk);
    void verifyIntegrity(std::size_t nextChunk);
    // Ends the run unless `reply` is the good-status reply of the 0x3D chunk command `subCode`; true when it
    // ended it, with that command's own text.
    bool failsChunkReply(const Words& reply, std::uint16_t subCode);
    void chunkDone(std::size_t chunk);

    Rules mRules;
    std::uint64_t mProgrammedBlocks = 0;
    // Set when a key-provisioning job changes the bank mode before the HSM runtime download.
    bool mBankModeChangePending = false;
};
