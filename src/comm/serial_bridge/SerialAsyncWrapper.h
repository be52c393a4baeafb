#pragma once

#include "comm/bridge/AsyncBridgeWrapper.h"
#include "comm/serial_bridge/SerialTransfers.h"

#include <utility>
#include <vector>

// The serial bridge's implementation: the serial operations on the shared core. Read handlers are called as
// handler(const boost::system::error_code&, std::vector<char>), write handlers as
// handler(const boost::system::error_code&).
class SerialAsyncWrapper : public AsyncBridgeWrapper<SerialAdapter>
{
public:
    template <typename Handler> using ReadOperation = BridgeOperation<SerialAdapter, SerialReadRun, Handler>;
    template <typename Handler> using WriteOperation = BridgeOperation<SerialAdapter, SerialWriteRun, Handler>;

    using AsyncBridgeWrapper::AsyncBridgeWrapper;

    // Exactly `count` bytes; a count of 0 succeeds at once with no bytes. Counts above 65535 are read in
    // several port calls.
    template <typename Handler> void asyncRead(unsigned long count, SerialDeadline deadline, Handler&& handler)
    {
        if (count == 0 && getAdapter())
        {
            completeAtOnce(SerialReadRun::Result(), std::forward<Handler>(handler));
            return;
        }
        startSerialRead({SerialReadKind::Exact, count, 0, deadline, {}}, std::forward<Handler>(handler));
    }

    // Byte by byte up to and including the first `delimiter`.
    template <typename Handler> void asyncReadUntilDelimiter(char delimiter, SerialDeadline deadline, Handler&& handler)
    {
        startSerialRead({SerialReadKind::UntilDelimiter, 0, delimiter, deadline, {}}, std::forward<Handler>(handler));
    }

    // The same, ending with message_size once `limit` bytes came without the delimiter (0: no limit).
    template <typename Handler>
    void asyncReadUntilDelimiter(char delimiter, unsigned long limit, SerialDeadline deadline, Handler&& handler)
    {
        startSerialRead({SerialReadKind::UntilDelimiter, limit, delimiter, deadline, {}},
                        std::forward<Handler>(handler));
    }

    // Whatever arrives up to `count` bytes (0: no limit) until the deadline, and what is waiting then; it
    // succeeds with the bytes it holds, and times out only when it holds none.
    template <typename Handler> void asyncCollect(unsigned long count, SerialDeadline deadline, Handler&& handler)
    {
        startSerialRead({SerialReadKind::Collecting, count, 0, deadline, {}}, std::forward<Handler>(handler));
    }

    // Writes reach the port in the order they were started.
    template <typename Handler> void asyncWrite(std::vector<char> data, Handler&& handler)
    {
        startWrite(SerialWriteRun(std::move(data)), std::forward<Handler>(handler));
    }

private:
    // A read that the bytes already received complete ends without a worker: the handler is posted to the
    // owner at once. Else it goes on in a worker from the bytes it took.
    template <typename Handler> void startSerialRead(SerialReadRequest request, Handler&& handler)
    {
        const boost::shared_ptr<SerialAdapter>& port = getAdapter();
        SerialReadResult done;
        if (port && !isCanceled() && !readsUnderWay() && takeBufferedSerialRead(request, *port, done))
        {
            completeAtOnce(SerialReadRun::Result(done.code, std::move(done.data)), std::forward<Handler>(handler));
            return;
        }
        startRead(SerialReadRun(std::move(request)), std::forward<Handler>(handler));
    }
};
