#pragma once

#include "comm/bridge/BridgeDeadline.h"

#include <cstdint>

// One pass of an operation's loop: the slice it may wait inside the port, taken from the operation's clock,
// and when it began on the steady clock.
class BridgePass
{
public:
    BridgePass(BridgeDeadline deadline, const BridgeClock& now);

    std::int64_t sliceMs() const { return mSliceMs; }

    // Called after a port call that brought nothing: waits out what is left of the slice. A port that answers
    // at once (a closed channel answers false without waiting) is then asked once per slice, not in a busy
    // loop. A port that waited its whole time-out is asked again at once.
    void paceRest() const;

private:
    std::int64_t mSliceMs;
    BridgeDeadline mStarted;
};
