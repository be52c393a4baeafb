#pragma once

#include "comm/adapters/CanAdapter.h"
#include "comm/bridge/AsyncBridgeWrapper.h"
#include "comm/can_bridge/CanTransfers.h"

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>
#include <tuple>
#include <utility>

// The port calls of one CAN read, as the bridge's operation runs them.
struct CanReadRun
{
    using Result = std::tuple<boost::system::error_code, boost::shared_ptr<CanMessage>>;
    static Result aborted() { return {boost::asio::error::operation_aborted, {}}; }

    Result operator()(const boost::weak_ptr<CanAdapter>& port, const std::atomic<bool>& canceled) const
    {
        CanReadResult result = runCanRead(deadline, port, canceled);
        return {result.code, std::move(result.frame)};
    }

    CanDeadline deadline;
};

// The port calls of one CAN write: the frame and the wait for its confirmation.
struct CanWriteRun
{
    using Result = std::tuple<boost::system::error_code>;
    static Result aborted() { return {boost::asio::error::operation_aborted}; }

    Result operator()(const boost::weak_ptr<CanAdapter>& port, const std::atomic<bool>& canceled) const
    {
        return {runCanWrite(frame, deadline, port, canceled)};
    }

    boost::shared_ptr<CanMessage> frame;
    CanDeadline deadline;
};

// The CAN bridge's implementation (the shared core in comm/bridge/AsyncBridgeWrapper.h).
//
// Read handlers are called as handler(const boost::system::error_code&, boost::shared_ptr<CanMessage>),
// write handlers as handler(const boost::system::error_code&).
//
// Writes run one after another: a port confirms its frames in sending order from one queue, so two writes
// waiting at once could each take the other's confirmation. A read runs beside them on the other thread.
class CanAsyncWrapper : public AsyncBridgeWrapper<CanAdapter>
{
public:
    template <typename Handler> using ReadOperation = BridgeOperation<CanAdapter, CanReadRun, Handler>;
    template <typename Handler> using WriteOperation = BridgeOperation<CanAdapter, CanWriteRun, Handler>;

    using AsyncBridgeWrapper::AsyncBridgeWrapper;

    // One received frame; the frame is empty unless the code is success.
    template <typename Handler> void asyncRead(CanDeadline deadline, Handler&& handler)
    {
        startRead(CanReadRun{deadline}, std::forward<Handler>(handler));
    }

    // Sends the frame and waits for the port's confirmation of it; no frame ends as a missing port does.
    template <typename Handler>
    void asyncWrite(boost::shared_ptr<CanMessage> frame, CanDeadline deadline, Handler&& handler)
    {
        if (!frame)
        {
            completeAtOnce(CanWriteRun::aborted(), std::forward<Handler>(handler));
            return;
        }
        startWrite(CanWriteRun{std::move(frame), deadline}, std::forward<Handler>(handler));
    }
};
