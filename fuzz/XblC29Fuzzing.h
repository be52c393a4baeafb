#pragma once

#include "loaders/loader/Loader.h"
#include "loaders/loader/LoaderEvent.h"

#include <boost/make_shared.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the harnesses of the two XBL-C29 loaders (over a serial line and through a debug probe) set up
// alike; each harness keeps its own parameters and transport.
namespace xblc29fuzz {

inline const char* const kModes[] = {"app", "hsmrt", "kp", "cp"};

// The parameters harnesses' chip: two banks; CPU1_SECCFG and CPU2_SECCFG regions of 2 KiB in the first.
inline const char* const kParametersChip =
    R"({"chip":{"architecture":{"type":"c29","data_width_bytes":1},"memory":{"flash":{"alignment":16,"block_size":16,)"
    R"("bank_mode":1,"banks":[{"tag":"B0","sectors":[{"tag":"O","range":[268435456,268437503],"otp":true},)"
    R"({"tag":"S0","range":[268439552,268443647]},{"tag":"S1","range":[268443648,268445695],"domain":"CPU1_SECCFG"},)"
    R"({"tag":"S2","range":[268445696,268447743],"domain":"CPU2_SECCFG"}]},)"
    R"({"tag":"B1","sectors":[{"tag":"T0","range":[269484032,269488127],"domain":"CPU2"}]}]}}}})";

// One parameters input: byte 0 picks the chip (0x20), the mode (bits 3-4) and which of `names` takes the
// rest of the input; `settingsExtra` goes into the settings after the mode. Then the image preparation.
template <class LoaderClass>
void fuzzParameters(const std::uint8_t* data, std::size_t size, const char* const (&names)[5],
                    const char* settingsExtra)
{
    if (size == 0)
        return;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto* loader = new LoaderClass();
    if ((data[0] & 0x20) != 0)
        loader->setParameter("chip", kParametersChip);
    loader->setParameter("settings",
                         std::string(R"({"settings":{"mode":")") + kModes[(data[0] >> 3) & 3] + "\"" + settingsExtra +
                             R"(,"hsm_rt_base_addr":536870912,"certified_blocks":{)"
                             R"("CPU1_SECCFG":[4096,64,268443648,2048],"CPU2_SECCFG":[4096,32,268445696,2048],)"
                             R"("HSM":[4096,16,4112,48]}}})");
    loader->setParameter(names[(data[0] & 7) % 5], text);
    auto image = boost::make_shared<ProgData>(true, 1);
    image->addSegment(0x1000, std::vector<uint8_t>(64, 0x5A));
    image->addSegment(0x10002000 - 16, std::vector<uint8_t>(2048 + 32, 0xA5));
    image->addSegment(0x10002810, std::vector<uint8_t>(2048, 0x3C));
    loader->setProgData(image);
    loader->getMessage();
    loader->destroy();
}

// The run harnesses' chip: bank 0 holds OTP, S0 (CPU1), S1 (CPU1_SECCFG, 2 KiB), S2 (CPU2_SECCFG, 2 KiB);
// bank mode 2.
inline const char* const kRunChip =
    R"({"chip":{"architecture":{"type":"c29","data_width_bytes":1},"memory":{"flash":{"alignment":16,)"
    R"("block_size":16,"bank_mode":2,"banks":[{"tag":"B0","sectors":[)"
    R"({"tag":"OTP0","range":[268435456,268437503],"domain":"CPU1","otp":true},)"
    R"({"tag":"S0","range":[268439552,268443647],"domain":"CPU1"},)"
    R"({"tag":"S1","range":[268443648,268445695],"domain":"CPU1_SECCFG"},)"
    R"({"tag":"S2","range":[268447744,268449791],"domain":"CPU2_SECCFG"}]}]}}}})";

// A run's "chip", "global", "settings" (`settingsHead` before the mode) and "final-stage" from the set-up
// byte: mode in bits 0-1, top mode in bits 2-3, final stage at 0x10.
template <class LoaderClass>
void setRunParameters(LoaderClass& loader, std::uint8_t setup, const char* settingsHead)
{
    const std::string mode = kModes[setup & 3];
    const std::string topMode = kModes[(setup >> 2) & 3];
    loader.setParameter("chip", kRunChip);
    loader.setParameter("global", R"({"global":{"sector_mask":[[true,false,true]],"top_mode":")" + topMode +
                                      R"(","active_domains":["CPU1_SECCFG","CPU2_SECCFG"]}})");
    loader.setParameter("settings", R"({"settings":{)" + std::string(settingsHead) + R"(,"mode":")" + mode +
                                        R"(","certified_blocks":{"HSM":[268439552,40,268439600,100]}}})");
    loader.setParameter("final-stage", (setup & 0x10) ? "1" : "0");
}

// A run's image: 200 bytes, and a 2 KiB block when the set-up byte has 0x40.
inline boost::shared_ptr<ProgData> runImage(std::uint8_t setup)
{
    auto image = boost::make_shared<ProgData>(true, 1);
    image->addSegment(0x10001000, std::vector<std::uint8_t>(200, 0x5A));
    if (setup & 0x40)
        image->addSegment(0x10002000, std::vector<std::uint8_t>(0x800, 0xA5));
    return image;
}

// Counts a run's final reports: at most one, and nothing after it.
struct FinalReports
{
    int finals = 0;
    bool afterFinal = false;

    Loader::ProgressCallback callback()
    {
        return [this](Loader::LoaderState state, double, boost::shared_ptr<LoaderEvent>)
        {
            if (finals > 0)
                afterFinal = true;
            finals += state != Loader::Running;
        };
    }
    bool broken() const { return afterFinal || finals > 1; }
};

} // namespace xblc29fuzz
