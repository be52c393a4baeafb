#pragma once

#include "loaders/loader/LoaderRun.h"
#include "target_access/TargetAccess.h"
#include "torvex/targets/ChipDef.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Programs a C2000 device whose XBL boot loader listens on a Modbus link, every XBL request and reply in
// a PDU of a user-defined function code: adapter set-up, broadcast wake-up pings, ping, unlock by
// challenge and response, identification, erase, program, verify and the broadcast start. In run mode 1
// it only sends wake-up pings, until cancelled. Every step runs on the network adapter's io_context and
// starts the next from its handler.
class ModbusLoader final : public LoaderRun
{
public:
    ModbusLoader();
    ~ModbusLoader() override;

    bool setParameter(const std::string& name, const std::string& value) override;
    bool setProgData(boost::shared_ptr<ProgData> image) override;
    void start(ProgressCallback callback) override;

private:
    using Words = std::vector<std::uint16_t>;
    using Bytes = std::vector<unsigned char>;
    using BlockMap = std::map<unsigned int, std::vector<std::uint8_t>>;

    // Parameters.
    bool setSettings(const std::string& value);
    bool setRunMode(const std::string& value);

    // Sending: one command and its reply, with its resends; the reply handler gets the unwrapped reply.
    void exchange(const Bytes& pdu, unsigned timeoutMs, unsigned attempts, const Failures& failures,
                  std::function<void(const Words&, const Bytes&)> onReply);
    void exchange(const Words& words, unsigned timeoutMs, const Failures& failures,
                  std::function<void(const Words&)> onReply);
    boost::shared_ptr<NetDataUnit> requestUnit(Bytes pdu, unsigned char target) const;
    unsigned char targetAddress() const;

    // Job steps.
    void stepParameters();
    void stepBaudRate();
    void stepWakeUp(unsigned sent);
    void stepPing(unsigned attemptsLeft);
    void stepSecurity();
    void sendKey(const Bytes& challenge);
    void stepChipId();
    void stepFlashApi();
    void stepErase(std::uint64_t remaining, unsigned sector);
    void stepProgram(BlockMap::const_iterator block, std::size_t index);
    void stepVerify();
    void stepLaunch();

    boost::shared_ptr<TargetAccess> mTargetAccess;
    std::uint32_t mTargetAddress = 1;
    ChipDef mChip;
    boost::shared_ptr<ProgData> mImage;
    BlockMap mBlocks;
    std::uint64_t mSectorMask = 0;
    std::uint64_t mImageErasableSectorMask = 0;
    std::uint16_t mImageOtpSectorMask = 0;
    std::vector<std::uint32_t> mBaudRates;
    unsigned mRunMode = 0;
    std::uint32_t mPingSpacingMs = 250;
    unsigned mPingWindowMs = 10000;
    std::uint8_t mFunctionCode = 0x64;
};
