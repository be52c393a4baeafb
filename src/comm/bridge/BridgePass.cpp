#include "comm/bridge/BridgePass.h"

#include <boost/chrono/duration.hpp>
#include <boost/thread/thread.hpp>

BridgePass::BridgePass(BridgeDeadline deadline, const BridgeClock& now)
    : mSliceMs(bridgeSliceMs(deadline, now())), mStarted(bridgeNow())
{
}

void BridgePass::paceRest() const
{
    if (mSliceMs < 1)
        return;
    // Measured on the steady clock whatever clock the slices follow: the point is the real time spent.
    const BridgeDeadline end = mStarted + boost::chrono::milliseconds(mSliceMs);
    if (bridgeNow() < end)
        boost::this_thread::sleep_until(end);
}
