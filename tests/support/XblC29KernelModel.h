#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace emu_test {

// The XBL-C29 flasher kernel as a device model: it answers each command's words as the kernel would, from
// its flash, its bank mode and security state and its HSM, and reads the RAM buffers the host writes
// through the probe with `readRam` (one byte per 16-bit unit). It answers the commands of both loaders: the
// probe's (program buffer, program from buffer) and the serial one's (long program size, program inline).
// A test changes its answers per command with an override. Thread-safe: the probe's thread asks, the test
// reads.
class XblC29KernelModel
{
public:
    using Words = std::vector<std::uint16_t>;
    using ReadRam = std::function<std::uint16_t(std::uint32_t address)>;

    // What an override makes of one command; nothing: the model's own answer.
    struct Override
    {
        std::vector<Words> replies;
        // The replies go out with the next command's, after its deadline has passed.
        bool late = false;
    };
    // The command and how many times a command of that code (and 0x3D sub-code) came before.
    using OverrideFunction = std::function<std::optional<Override>(const Words& command, int earlier)>;

    // A program, key or chunk command as the model took it.
    struct Received
    {
        Words command;
        std::vector<std::uint8_t> bytes; // what it read from RAM for it
    };

    explicit XblC29KernelModel(ReadRam readRam);

    std::vector<Words> respond(const Words& command);

    void setOverride(OverrideFunction function);
    // Silence for the first `times` commands of `code` (and `subCode` for 0x3D).
    void silence(std::uint16_t code, int times, int subCode = -1);

    // The device's state, set before the run.
    void setProgramBuffer(std::uint32_t address, std::uint16_t word3);
    void setChipId(Words reply);
    void setBankModeCode(std::uint16_t code);
    void setSecurityState(std::uint16_t state);
    void setActivationReply(Words reply);
    // The data words of an inline program command that the serial loader is told to send.
    void setLongProgramSize(std::uint16_t words);
    // Where the HSM places the 2048-byte blocks of a security-configuration chunk (0x3D 9) in flash, in the
    // chunk's order; none: the chunk reaches no flash.
    void setSecurityConfigurationBlocks(std::vector<std::uint32_t> addresses);

    // What the run left.
    std::map<std::uint32_t, std::uint8_t> flash();
    std::vector<std::uint16_t> erasedSectors();
    std::uint16_t bankModeCode();
    std::vector<Received> received();
    int crcErrors();

private:
    std::vector<Words> answer(const Words& command);
    std::vector<std::uint8_t> readBytes(std::uint32_t address, std::size_t count);

    ReadRam mReadRam;
    std::mutex mMutex;
    OverrideFunction mOverride;
    std::map<std::uint32_t, int> mSeen;
    std::vector<Words> mLate;
    std::uint32_t mBufferAddress = 0x20001000;
    std::uint16_t mBufferWord3 = 0;
    std::uint16_t mLongProgramSize = 64;
    std::vector<std::uint32_t> mSeccfgBlocks;
    Words mChipId{0x44, 0, 0, 0x1234, 0x5678, 0, 5};
    std::uint16_t mBankModeCode = 9;   // bank mode 2
    std::uint16_t mSecurityState = 10; // HS-FS
    std::uint16_t mPendingBankModeCode = 9;
    // F29H85x, HS-FS, HSM_V1, STANDARD, version 1.2.3, API 4, committed bank mode 2 (established).
    Words mActivation{0x7D, 4, 0, 0x0302, 0x0104, 0x0555, 0x0100, 9, 1, 0};
    std::map<std::uint32_t, std::uint8_t> mFlash;
    std::vector<std::uint16_t> mErased;
    std::vector<Received> mReceived;
    int mCrcErrors = 0;
};

// CRC-16 with polynomial 0x1021 from 0xFFFF, bit by bit.
std::uint16_t crcCcittFalse(const std::vector<std::uint8_t>& bytes);

} // namespace emu_test
