/*
 * Forwards each read and write to the implementation behind getImplementation(), passing the
 * handler on with its value category kept, so a move-only handler works as well.
 */
#pragma once

#include "comm/adapters/CanAdapter.h"
#include "comm/bridge/AsyncBridgeIoObject.h"
#include "comm/can_bridge/CanTransfers.h"

#include <boost/shared_ptr.hpp>
#include <utility>

// The CAN bridge object the CAN packet adapter holds (the shared part in comm/bridge/AsyncBridgeIoObject.h).
template <typename Service> class CanAsyncIoObject : public AsyncBridgeIoObject<Service>
{
public:
    using AsyncBridgeIoObject<Service>::AsyncBridgeIoObject;

    template <typename Handler> void asyncRead(CanDeadline deadline, Handler&& handler)
    {
        this->getImplementation()->asyncRead(deadline, std::forward<Handler>(handler));
    }

    template <typename Handler> void asyncWrite(boost::shared_ptr<CanMessage> frame, CanDeadline deadline, Handler&& handler)
    {
        // The caller's reference to the frame moves along; CanAsyncWrapper answers a null frame at
        // once, without starting a write.
        this->getImplementation()->asyncWrite(std::move(frame), deadline, std::forward<Handler>(handler));
    }
};
