#pragma once

#include <boost/chrono/system_clocks.hpp>
#include <cstdint>
#include <functional>

// Deadlines and slices of the bridges' operations. An operation waits inside the port in slices, so that a
// cancel, a released port or a passed deadline is noticed within one slice.

using BridgeDeadline = boost::chrono::steady_clock::time_point;

// Stands for "no deadline".
inline constexpr BridgeDeadline kNoBridgeDeadline = BridgeDeadline::max();

// The longest wait inside one port call.
inline constexpr std::int64_t kBridgeSliceMs = 10;

// The wait of one pass: 10 ms without a deadline or while more than 10,999,999 ns are left, else the whole
// milliseconds left, which is 0 or negative once less than 1 ms is left.
std::int64_t bridgeSliceMs(BridgeDeadline deadline, BridgeDeadline now);

// Where an operation takes the time of each pass from; the steady clock but in tests of the slice rule.
using BridgeClock = std::function<BridgeDeadline()>;
BridgeDeadline bridgeNow();

// A packet adapter's deadline for a time-out in milliseconds; 0 means none.
BridgeDeadline bridgeDeadlineAfter(unsigned int timeoutMs);
