#pragma once

#include "comm/adapters/CanAdapter.h"

#include <atomic>
#include <boost/chrono/system_clocks.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <functional>

// The blocking halves of the CAN bridge's operations. They run on a bridge worker thread and wait inside
// the port in slices, so that a cancel, a released port or a passed deadline is noticed within one slice.

using CanDeadline = boost::chrono::steady_clock::time_point;

// Stands for "no deadline".
inline constexpr CanDeadline kNoCanDeadline = CanDeadline::max();

// The longest wait inside one port call.
inline constexpr std::int64_t kCanSliceMs = 10;

// The wait of one pass: 10 ms without a deadline or while more than 10,999,999 ns are left, else the whole
// milliseconds left, which is 0 or negative once less than 1 ms is left.
std::int64_t canSliceMs(CanDeadline deadline, CanDeadline now);

// Where an operation takes the time of each pass from; the steady clock but in tests of the slice rule.
using CanClock = std::function<CanDeadline()>;
CanDeadline canNow();

struct CanReadResult
{
    boost::system::error_code code;
    boost::shared_ptr<CanMessage> frame;
};

// Waits for one received frame. `port` is locked afresh in every pass, so a port released by the bridge is
// never kept alive beyond the call under way.
CanReadResult runCanRead(CanDeadline deadline, const boost::weak_ptr<CanAdapter>& port,
                         const std::atomic<bool>& canceled, const CanClock& now = canNow);

// Offers the frame to the port each pass until it is taken, then waits for its confirmation: success when
// the confirmed frame has the same identifier, fault when another one.
boost::system::error_code runCanWrite(const boost::shared_ptr<CanMessage>& frame, CanDeadline deadline,
                                      const boost::weak_ptr<CanAdapter>& port, const std::atomic<bool>& canceled,
                                      const CanClock& now = canNow);
