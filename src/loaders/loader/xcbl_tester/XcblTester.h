#pragma once

#include "loaders/loader/LoaderRun.h"
#include "loaders/loader/xcbl_tester/XcblDevice.h"
#include "target_access/TargetAccess.h"
#include "torvex/targets/ChipDef.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

// Plays a device's UDS boot loader for the UDS loader: it sets up its CAN packet adapter as the loader does
// (bit rate, the identifier of each direction, bus on), then answers every request on its network adapter
// with what XcblDevice says, until it is cancelled or an error ends the serving. It never ends by itself
// and reports only failures and cancels. Every step runs on the network adapter's io_context; the next
// wait starts only from the completion of the answer before.
//
// The key that unlocks it is what the target-access module named in its own "global" computes from
// XcblDevice::kSeed; without a module no key unlocks it.
class XcblTester final : public LoaderRun
{
public:
    XcblTester();
    ~XcblTester() override;

    bool setParameter(const std::string& name, const std::string& value) override;
    bool setProgData(boost::shared_ptr<ProgData> image) override;
    void start(ProgressCallback callback) override;

private:
    using Bytes = XcblDevice::Bytes;

    bool setGlobal(const std::string& value);
    bool setSettings(const std::string& value);

    // Adapter configuration, steps 0 to 3, then serving.
    void configureAdapter(int step);

    // Serving.
    void waitForRequest();
    void handleRequest(const Bytes& request);
    // Sends `answer`, then runs `next`; a failed send ends serving with "Transmission error.".
    void answer(Bytes answer, std::function<void()> next);

    // Answers go from address 0 to address 1, the pair the CAN packet adapter maps to the transmit
    // identifier.
    static constexpr unsigned char kAnswerTarget = 1;
    static constexpr unsigned char kAnswerSource = 0;

    ChipDef mChip;
    boost::shared_ptr<ProgData> mImage;
    boost::shared_ptr<TargetAccess> mTargetAccess;
    std::vector<std::uint32_t> mBaudRates;
    std::uint32_t mReceiveId = 0;
    bool mReceiveExtended = false;
    std::uint32_t mTransmitId = 0;
    bool mTransmitExtended = false;
    XcblDevice mDevice;
};
