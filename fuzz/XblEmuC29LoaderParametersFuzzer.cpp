// The parameters of the XBL-C29 loader through a debug probe ("global", "chip", "settings", "final-stage")
// from packages and jobs, then the image preparation that they steer. "emu_adapter_ptr" is left out: its
// text is the address of the engine's handle in this process, which only the engine writes.
#include "loaders/loader/xblemu_c29_loader/XblEmuC29Loader.h"

#include <boost/make_shared.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

// Two banks; CPU1_SECCFG and CPU2_SECCFG regions of 2 KiB in the first.
const char* const kChip =
    R"({"chip":{"architecture":{"type":"c29","data_width_bytes":1},"memory":{"flash":{"alignment":16,"block_size":16,)"
    R"("bank_mode":1,"banks":[{"tag":"B0","sectors":[{"tag":"O","range":[268435456,268437503],"otp":true},)"
    R"({"tag":"S0","range":[268439552,268443647]},{"tag":"S1","range":[268443648,268445695],"domain":"CPU1_SECCFG"},)"
    R"({"tag":"S2","range":[268445696,268447743],"domain":"CPU2_SECCFG"}]},)"
    R"({"tag":"B1","sectors":[{"tag":"T0","range":[269484032,269488127],"domain":"CPU2"}]}]}}}})";

const char* const kModes[] = {"app", "hsmrt", "kp", "cp"};
const char* const kNames[] = {"global", "chip", "settings", "final-stage", "runmode"};

boost::shared_ptr<ProgData> sampleImage()
{
    auto image = boost::make_shared<ProgData>(true, 1);
    image->addSegment(0x1000, std::vector<uint8_t>(64, 0x5A));
    image->addSegment(0x10002000 - 16, std::vector<uint8_t>(2048 + 32, 0xA5));
    image->addSegment(0x10002810, std::vector<uint8_t>(2048, 0x3C));
    return image;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto* loader = new XblEmuC29Loader();
    if ((data[0] & 0x20) != 0)
        loader->setParameter("chip", kChip);
    loader->setParameter("settings",
                         std::string(R"({"settings":{"mode":")") + kModes[(data[0] >> 3) & 3] +
                             R"(","emubuf":[536870912,256],"hsm_rt_base_addr":536870912,"certified_blocks":{)"
                             R"("CPU1_SECCFG":[4096,64,268443648,2048],"CPU2_SECCFG":[4096,32,268445696,2048],)"
                             R"("HSM":[4096,16,4112,48]}}})");
    loader->setParameter(kNames[(data[0] & 7) % 5], text);
    loader->setProgData(sampleImage());
    loader->getMessage();
    loader->destroy();
    return 0;
}
