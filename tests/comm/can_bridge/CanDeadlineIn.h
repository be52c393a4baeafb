#pragma once

#include "comm/can_bridge/CanTransfers.h"

#include <chrono>

// The CAN bridge deadline `after` from now.
inline CanDeadline deadlineIn(std::chrono::milliseconds after)
{
    return canNow() + boost::chrono::milliseconds(after.count());
}
