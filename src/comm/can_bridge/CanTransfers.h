#pragma once

#include "comm/adapters/CanAdapter.h"
#include "comm/bridge/BridgeDeadline.h"
#include "comm/bridge/BridgeOperation.h"

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>
#include <tuple>

// The blocking halves of the CAN bridge's operations. They run on a bridge worker thread and wait inside the
// port in slices (comm/bridge/BridgeDeadline.h).

using CanDeadline = BridgeDeadline;

// Stands for "no deadline".
inline constexpr CanDeadline kNoCanDeadline = kNoBridgeDeadline;

using CanClock = BridgeClock;
inline CanDeadline canNow()
{
    return bridgeNow();
}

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

// The same as the bridge's operations run them, with the completion's arguments as the result.
std::tuple<boost::system::error_code, boost::shared_ptr<CanMessage>>
canReadForBridge(const CanDeadline& deadline, const boost::weak_ptr<CanAdapter>& port, const std::atomic<bool>& canceled);
std::tuple<boost::system::error_code> canWriteForBridge(const boost::shared_ptr<CanMessage>& frame,
                                                        const CanDeadline& deadline,
                                                        const boost::weak_ptr<CanAdapter>& port,
                                                        const std::atomic<bool>& canceled);

using CanReadRun = BridgeRun<CanAdapter, &canReadForBridge, CanDeadline>;
using CanWriteRun = BridgeRun<CanAdapter, &canWriteForBridge, boost::shared_ptr<CanMessage>, CanDeadline>;
