/*
 * Converts time-outs to deadlines, and deadlines to the length of one wait.
 */
#include "comm/bridge/BridgeDeadline.h"

#include <boost/chrono/duration.hpp>

namespace
{
constexpr std::int64_t kNanosecondsPerMs = 1000000;
} // namespace

std::int64_t bridgeSliceMs(BridgeDeadline deadline, BridgeDeadline now)
{
    // Tested first, so the "no deadline" maximum never enters the subtraction.
    if (deadline == kNoBridgeDeadline)
        return kBridgeSliceMs;
    const std::int64_t left = boost::chrono::duration_cast<boost::chrono::nanoseconds>(deadline - now).count();
    if (left > (kBridgeSliceMs + 1) * kNanosecondsPerMs - 1)
        return kBridgeSliceMs;
    // Division drops the fraction: 7,900,000 ns left gives 7, 900,000 gives 0.
    return left / kNanosecondsPerMs;
}

BridgeDeadline bridgeNow()
{
    return boost::chrono::steady_clock::now();
}

BridgeDeadline bridgeDeadlineAfter(unsigned int timeoutMs)
{
    if (timeoutMs == 0)
        return kNoBridgeDeadline;
    return bridgeNow() + boost::chrono::milliseconds(timeoutMs);
}
