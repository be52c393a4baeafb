// The XBL-C29 loader's parameters ("global", "chip", "settings", "runmode", "final-stage") from packages
// and jobs, then the image preparation that they steer.
#include "XblC29Fuzzing.h"
#include "loaders/loader/xbl_c29_loader/XblC29Loader.h"

#include <cstddef>
#include <cstdint>

namespace
{

const char* const kXblC29ParameterNames[] = {"global", "chip", "settings", "runmode", "final-stage"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    xblc29fuzz::fuzzParameters<XblC29Loader>(data, size, kXblC29ParameterNames, "");
    return 0;
}
