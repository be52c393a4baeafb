#pragma once

#include "loaders/loader/LoaderMailbox.h"
#include "loaders/loader/xbl_c29_protocol/XblC29Sequence.h"

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One stage of a programming job on a C29 device whose RAM runs the XBL flasher kernel, reached through a
// debug probe: XblC29Sequence's steps over the mailbox transport (LoaderMailbox), so that commands and
// replies travel through a mailbox in the device's RAM that the emulator serial adapter polls, and large data
// go straight into the kernel's RAM buffers through the probe itself. The modes are those of the serial
// XBL-C29 loader.
class XblEmuC29Loader final : public XblC29Sequence
{
public:
    // What the job's parameters set.
    struct Parameters : xblc29::LoaderParameters, MailboxSettings
    {
        // "emuprotocol": 0 stepped, 1 continuous.
        std::int32_t emulatorProtocol = 0;
    };

    static constexpr std::int32_t kSteppedProtocol = 0;
    static constexpr std::int32_t kContinuousProtocol = 1;

    XblEmuC29Loader();
    ~XblEmuC29Loader() override;

    void start(ProgressCallback callback) override;

    const Parameters& parameters() const override { return mParams; }
    const EmuAdapterHandle& emulator() const { return mMailbox.emulator(); }

private:
    friend struct XblEmuC29LoaderTestAccess;

    // Parameters: "settings", and "emu_adapter_ptr" of this loader's own.
    xblc29::LoaderParameters& parametersToSet() override { return mParams; }
    bool setSettings(const std::string& value) override;
    bool setOwnParameter(const std::string& name, const std::string& value) override;

    // The adapter set-up from message `step` on: the mailbox, the mode "active" and the protocol, each a
    // parameter message; then `then` (the ping).
    void configureAdapter(int step, std::function<void()> then);
    void getProgramBufferInfo();
    // An application job without a reset ends with the mailbox left passive.
    void endApplication() override;
    // The device resets while the command may still be in transit: the job ends a moment later.
    void afterReset() override;

    LoaderMailbox& mMailbox;
    Parameters mParams;
    // The wait after the reset command; its handler leaves the loader alone once the timer is gone.
    std::unique_ptr<boost::asio::steady_timer> mResetTimer;
};
