#pragma once

#include "emu/EmuAdapterHandle.h"
#include "loaders/loader/LoaderRun.h"
#include "loaders/loader/xbl_c29_loader/XblC29Preparation.h"
#include "torvex/targets/ChipDef.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <functional>
#include <set>
#include <string>
#include <vector>

// One stage of a programming job on a C29 device whose RAM runs the XBL flasher kernel, reached through a
// debug probe: commands and replies travel through a mailbox in the device's RAM that the emulator serial
// adapter polls, and large data go straight into the kernel's RAM buffers through the probe itself, while
// that adapter stands passive. The modes are those of the serial XBL-C29 loader.
class XblEmuC29Loader final : public LoaderRun, public xblc29::Kinds
{
public:
    using Words = std::vector<std::uint16_t>;

    // What the job's parameters set.
    struct Parameters : xblc29::LoaderParameters
    {
        // "hsm_rt_buf_align": key data in the program buffer are padded to a multiple of it.
        std::uint32_t bufferAlignment = 2;
        // "emubuf": the mailbox numbers handed to the emulator serial adapter.
        std::vector<std::uint32_t> emulatorBuffer;
        // "emuprotocol": 0 stepped, 1 continuous.
        std::int32_t emulatorProtocol = 0;
    };

    static constexpr std::int32_t kSteppedProtocol = 0;
    static constexpr std::int32_t kContinuousProtocol = 1;

    XblEmuC29Loader();
    ~XblEmuC29Loader() override;

    bool setParameter(const std::string& name, const std::string& value) override;
    bool setProgData(boost::shared_ptr<ProgData> image) override;
    void start(ProgressCallback callback) override;

    const Parameters& parameters() const { return mParams; }
    const Payload& payload() const { return mPayload; }
    LoaderState state() const { return mRunStatus; }
    const EmuAdapterHandle& emulator() const { return mEmulator; }

    // xblc29::chipSeccfgBlockNames and xblc29::certifiedBlockOrder under this loader's names.
    static std::vector<std::string> seccfgBlockNames(ChipDef& chip) { return xblc29::chipSeccfgBlockNames(chip); }
    static std::vector<std::string> certifiedBlockOrder(const CertifiedBlocks& blocks)
    {
        return xblc29::certifiedBlockOrder(blocks);
    }

private:
    friend struct XblEmuC29LoaderTestAccess;

    bool refuse(std::string text);
    bool setSettings(const std::string& value);
    bool setEmulator(const std::string& value);
    unsigned char targetAddress() const;
    // The parameter message that makes the emulator serial adapter "active" or "passive".
    static std::string modeMessage(const char* mode);

    // The adapter set-up: the mailbox, the mode "active" and the protocol, each a parameter message; then
    // `then` (the ping).
    void configureAdapter(int step, std::function<void()> then);

    // One command: its reply within `timeoutMs` of the send; a negative acknowledge ends the run, units that
    // answer no command are passed over until the deadline, and no reply or another error ends it with
    // `failures`. A cancel before the command is put ends the run as cancelled (or as `failures` say); the
    // cancel of the wait for the reply ends it without a report.
    void sendCommand(Words words, unsigned timeoutMs, const Failures& failures,
                     std::function<void(const Words& reply)> onReply, unsigned attempts = 1);

    // Writes a program block into the kernel's program buffer through the probe, the mailbox passive
    // meanwhile; in kp mode padded with 0xFF to the buffer alignment. `next` gets the units written and
    // their CRC-16.
    void writeBlockToBuffer(const std::vector<std::uint8_t>& block,
                            std::function<void(std::uint16_t units, std::uint16_t crc)> next);
    // Writes payload chunk `chunk` into the HSM runtime buffer through the probe, the mailbox passive
    // meanwhile.
    void writeChunkToBuffer(std::size_t chunk, std::function<void()> next);
    // The probe write of one buffer: one byte per 16-bit unit.
    bool writeUnits(std::uint32_t address, std::vector<std::uint16_t>& units);

    // The command stages, each started from the reply of the one before.
    void ping(unsigned timeoutMs, unsigned attempts);
    void onPing(const Words& reply);
    void getProgramBufferInfo();
    void onProgramBufferInfo(const Words& reply);
    void getChipId();
    void onChipId(const Words& reply);
    void getChipConfig();
    void onChipConfig(const Words& reply);
    void setFlashBankMode();
    void onFlashBankModeSet(const Words& reply);
    void commitFlashBankMode();
    void onFlashBankModeCommitted(const Words& reply);
    void getFlashApi();
    void onFlashApi(const Words& reply);
    void eraseNextSector(std::uint16_t index, std::uint64_t mask);
    void onSectorErased(const Words& reply, std::uint16_t index, std::uint64_t mask);
    void downloadHsmRuntime(const std::string& report);
    void programFirstBlock();
    void programBlock(BlockMap::const_iterator block);
    void onBlockProgrammed(const Words& reply, BlockMap::const_iterator block, std::uint16_t command);
    void afterProgramming();
    void activateHsmRuntime();
    void onHsmRuntimeActivated(const Words& reply);
    void writeKeys();
    void onKeysWritten(const Words& reply);
    // The end after keys or secure provisioning: the reset with a final stage, else done.
    void endJob();
    void resetTarget();
    // The end of an application job without a reset: the mailbox left passive.
    void goPassive();

    // Secure provisioning: each chunk into the HSM runtime buffer, then the command of its type.
    void startSecureProvisioning();
    void loadPayloadChunk(std::size_t chunk);
    void sendChunkCommand(std::size_t chunk);
    void onChunkCommandResponse(const Words& reply, std::size_t chunk, std::uint16_t subCode);
    void onCertificateProcessed(const Words& reply, std::size_t chunk);
    void onPayloadDataProgrammed(const Words& reply, std::size_t chunk);
    void verifyIntegrity(std::size_t nextChunk);
    void onIntegrityVerified(const Words& reply, std::size_t nextChunk);
    void onSecurityConfigurationProgrammed(const Words& reply, std::size_t chunk);
    void chunkDone(std::size_t chunk);
    void info(const std::string& text) { report(LoaderEvent::makeInfo(text)); }

    ChipDef mChip;
    boost::shared_ptr<ProgData> mImage;
    Parameters mParams;
    Payload mPayload;
    EmuAdapterHandle mEmulator;
    // From the kernel's buffer query: where program blocks are written, and its size in bytes (0: the blocks
    // travel inside the program command).
    std::uint32_t mProgramBufferAddress = 0;
    std::uint16_t mProgramBufferSize = 0;
    std::uint64_t mProgrammedBlocks = 0;
    // Set when a key-provisioning job changes the bank mode before the HSM runtime download.
    bool mBankModeChangePending = false;
    // The wait after the reset command; its handler leaves the loader alone once the timer is gone.
    std::unique_ptr<boost::asio::steady_timer> mResetTimer;
};
