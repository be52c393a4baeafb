#pragma once

#include "comm/bridge/AsyncBridgeWrapper.h"
#include "comm/can_bridge/CanTransfers.h"

#include <boost/shared_ptr.hpp>
#include <utility>

// The CAN bridge's implementation: the CAN operations on the shared core.
class CanAsyncWrapper : public AsyncBridgeWrapper<CanAdapter>
{
public:
    using AsyncBridgeWrapper::AsyncBridgeWrapper;

    // One received frame: handler(const boost::system::error_code&, boost::shared_ptr<CanMessage>), the frame
    // empty unless the code is success.
    template <typename Handler> void asyncRead(CanDeadline deadline, Handler&& handler)
    {
        startRead(CanReadRun(deadline), std::forward<Handler>(handler));
    }

    // Sends the frame and waits for the port's confirmation of it: handler(const boost::system::error_code&).
    // No frame ends as a missing port does. Writes run one after another, as the core runs them: a port
    // confirms its frames in sending order from one queue, so two writes waiting at once could each take
    // the other's confirmation.
    template <typename Handler>
    void asyncWrite(boost::shared_ptr<CanMessage> frame, CanDeadline deadline, Handler&& handler)
    {
        if (!frame)
        {
            completeAtOnce(aborted<CanWriteRun::Result>(), std::forward<Handler>(handler));
            return;
        }
        startWrite(CanWriteRun(std::move(frame), deadline), std::forward<Handler>(handler));
    }

    template <typename Handler> using ReadOperation = BridgeOperation<CanAdapter, CanReadRun, Handler>;
    template <typename Handler> using WriteOperation = BridgeOperation<CanAdapter, CanWriteRun, Handler>;
};
