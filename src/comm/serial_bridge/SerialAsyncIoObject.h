/*
 * Forwards each serial operation with its arguments to the implementation behind the bridge
 * object; no state is kept here.
 */
#pragma once

#include "comm/bridge/AsyncBridgeIoObject.h"
#include "comm/serial_bridge/SerialTransfers.h"

#include <utility>
#include <vector>

// The serial bridge object a packet adapter holds (the shared part in comm/bridge/AsyncBridgeIoObject.h).
template <typename Service> class SerialAsyncIoObject : public AsyncBridgeIoObject<Service>
{
public:
    using AsyncBridgeIoObject<Service>::AsyncBridgeIoObject;

    template <typename Handler> void asyncRead(unsigned long count, SerialDeadline deadline, Handler&& handler)
    {
        this->getImplementation()->asyncRead(count, deadline, std::forward<Handler>(handler));
    }

    // Without a limit the bytes held keep growing until the delimiter, the deadline or a failure
    // ends the read.
    template <typename Handler> void asyncReadUntilDelimiter(char delimiter, SerialDeadline deadline, Handler&& handler)
    {
        this->getImplementation()->asyncReadUntilDelimiter(delimiter, deadline, std::forward<Handler>(handler));
    }

    // With a limit of 64, a delimiter as the 64th byte still succeeds; any other 64th byte ends
    // the read.
    template <typename Handler>
    void asyncReadUntilDelimiter(char delimiter, unsigned long limit, SerialDeadline deadline, Handler&& handler)
    {
        this->getImplementation()->asyncReadUntilDelimiter(delimiter, limit, deadline, std::forward<Handler>(handler));
    }

    // With a count of 0 and no deadline, only a failure or a cancel ends this read.
    template <typename Handler> void asyncCollect(unsigned long count, SerialDeadline deadline, Handler&& handler)
    {
        this->getImplementation()->asyncCollect(count, deadline, std::forward<Handler>(handler));
    }

    // Taken by value and moved on, so the bytes don't depend on the caller's buffer.
    template <typename Handler> void asyncWrite(std::vector<char> data, Handler&& handler)
    {
        this->getImplementation()->asyncWrite(std::move(data), std::forward<Handler>(handler));
    }
};
