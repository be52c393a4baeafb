#pragma once

#include "comm/can_bridge/CanAsyncIoObject.h"
#include "comm/can_bridge/CanAsyncService.h"
#include "comm/can_bridge/CanAsyncWrapper.h"

// The CAN bridge as the CAN packet adapter and the engine use it.
using CanBridge = CanAsyncIoObject<CanAsyncService<CanAsyncWrapper>>;

// A packet adapter's deadline for a time-out in milliseconds; 0 means none.
inline CanDeadline canDeadlineAfter(unsigned int timeoutMs)
{
    return bridgeDeadlineAfter(timeoutMs);
}
