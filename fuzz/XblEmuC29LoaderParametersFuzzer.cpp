// The parameters of the XBL-C29 loader through a debug probe ("global", "chip", "settings", "final-stage")
// from packages and jobs, then the image preparation that they steer. "emu_adapter_ptr" is left out: its
// text is the address of the engine's handle in this process, which only the engine writes.
#include "XblC29Fuzzing.h"
#include "loaders/loader/xblemu_c29_loader/XblEmuC29Loader.h"

#include <cstddef>
#include <cstdint>

namespace
{

const char* const kXblEmuC29ParameterNames[] = {"global", "chip", "settings", "final-stage", "runmode"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    xblc29fuzz::fuzzParameters<XblEmuC29Loader>(data, size, kXblEmuC29ParameterNames, R"(,"emubuf":[536870912,256])");
    return 0;
}
