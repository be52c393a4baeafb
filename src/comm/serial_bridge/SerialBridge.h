#pragma once

#include "comm/serial_bridge/SerialAsyncIoObject.h"
#include "comm/serial_bridge/SerialAsyncService.h"
#include "comm/serial_bridge/SerialAsyncWrapper.h"

// The serial bridge as the packet adapters and the engine use it.
using SerialBridge = SerialAsyncIoObject<SerialAsyncService<SerialAsyncWrapper>>;

// A packet adapter's deadline for a time-out in milliseconds; 0 means none.
inline SerialDeadline serialDeadlineAfter(unsigned int timeoutMs)
{
    return bridgeDeadlineAfter(timeoutMs);
}
