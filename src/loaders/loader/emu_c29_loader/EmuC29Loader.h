#pragma once

#include "loaders/loader/emu_kernel_loader/EmuKernelLoader.h"

#include <chrono>
#include <functional>
#include <string>
#include <utility>

// Starts a flasher in the RAM of a C29 device through a debug probe and the device's target script: sets
// the script's boot parameters, resets into a waiting boot ROM, writes the flasher (one byte per 16-bit
// unit), resets into RAM boot and lets CPU1 run. With "hsm_return" set it first returns a running HSM
// runtime to the HSM's boot ROM, since the flasher cannot be staged while one runs.
class EmuC29Loader final : public EmuKernelLoader
{
public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    EmuC29Loader();
    ~EmuC29Loader() override;

    bool setProgData(boost::shared_ptr<ProgData> image) override;

    // The waits of the HSM return (200 ms, then 10 ms polls); a real sleep unless replaced.
    void setSleep(Sleep sleep) { mSleep = std::move(sleep); }

    // (success, returned): on failure the message text holds the reason; returned tells whether the HSM was
    // reset into its boot ROM.
    std::pair<bool, bool> returnHsmToBootRom();

private:
    bool readSettings(const LoaderFields& settings) override;
    void runSequence() override;

    bool mHsmReturn = false;
    Sleep mSleep;
};
