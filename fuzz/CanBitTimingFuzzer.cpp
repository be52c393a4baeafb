// CAN bit-rate texts, short and JSON form. What parses is written again and must read back the same.
#include "kxcan/can/CanBitTiming.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CanBitTiming timing;
    if (!timing.parse(std::string(reinterpret_cast<const char*>(data), size)))
        return 0;
    const std::string written = timing.toString();
    CanBitTiming again;
    if (!again.parse(written) || again.toString() != written)
        abort();
    CanBitTimingSegments segments;
    const CanBitTimingLimits limits{1024, 256, 128, 128};
    timing.computeSegments(80000000, limits, false, segments);
    if (timing.isFd())
        timing.computeSegments(80000000, limits, true, segments);
    return 0;
}
