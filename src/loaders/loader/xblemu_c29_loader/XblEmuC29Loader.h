#pragma once

#include "emu/EmuAdapterHandle.h"
#include "loaders/loader/LoaderRun.h"
#include "loaders/loader/xbl_c29_loader/XblC29Preparation.h"
#include "torvex/targets/ChipDef.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>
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
    struct Parameters
    {
        std::int32_t targetAddress = 1;
        std::uint64_t sectorMask = 0;
        std::uint64_t imageErasableSectorMask = 0;
        std::int32_t mode = ModeApp;
        bool dryRun = false;
        CertifiedBlocks certifiedBlocks;
        std::set<std::string> activeDomains;
        std::int32_t topMode = ModeApp;
        std::uint32_t hsmRtBaseAddr = 0;
        std::uint32_t hsmRtBufAddr = 0;
        std::uint32_t bufferAlignment = 2;
        std::uint32_t minRevId = 0;
        std::uint32_t hsmrtSwrv = 0;
        bool finalStage = false;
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
    // `failures`. The cancel ends the wait without a report.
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

    // The command stages.
    void ping(unsigned timeoutMs, unsigned attempts);
    void onPing(const Words& reply);

    ChipDef mChip;
    boost::shared_ptr<ProgData> mImage;
    Parameters mParams;
    Payload mPayload;
    EmuAdapterHandle mEmulator;
    // From the kernel's buffer query: where program blocks are written, and its size in bytes (0: the blocks
    // travel inside the program command).
    std::uint32_t mProgramBufferAddress = 0;
    std::uint16_t mProgramBufferSize = 0;
};
