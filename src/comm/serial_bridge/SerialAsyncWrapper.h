#pragma once

#include "comm/adapters/SerialAdapter.h"
#include "comm/bridge/AsyncBridgeWrapper.h"
#include "comm/serial_bridge/SerialTransfers.h"

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>
#include <tuple>
#include <utility>
#include <vector>

// The port calls of one serial read, as the bridge's operation runs them.
struct SerialReadRun
{
    using Result = std::tuple<boost::system::error_code, std::vector<char>>;
    static Result aborted() { return {boost::asio::error::operation_aborted, {}}; }

    Result operator()(const boost::weak_ptr<SerialAdapter>& port, const std::atomic<bool>& canceled) const
    {
        SerialReadResult result = runSerialRead(request, port, canceled);
        return {result.code, std::move(result.data)};
    }

    SerialReadRequest request;
};

// The port call of one serial write; it looks at neither a deadline nor the canceled flag.
struct SerialWriteRun
{
    using Result = std::tuple<boost::system::error_code>;
    static Result aborted() { return {boost::asio::error::operation_aborted}; }

    Result operator()(const boost::weak_ptr<SerialAdapter>& port, const std::atomic<bool>&) const
    {
        return {runSerialWrite(data, port)};
    }

    std::vector<char> data;
};

// The serial bridge's implementation (the shared core in comm/bridge/AsyncBridgeWrapper.h).
//
// Read handlers are called as handler(const boost::system::error_code&, std::vector<char>), write handlers
// as handler(const boost::system::error_code&). Writes reach the port in the order they were started.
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
        startRead(SerialReadRun{{SerialReadKind::Exact, count, 0, deadline}}, std::forward<Handler>(handler));
    }

    // Byte by byte up to and including the first `delimiter`.
    template <typename Handler> void asyncReadUntilDelimiter(char delimiter, SerialDeadline deadline, Handler&& handler)
    {
        startRead(SerialReadRun{{SerialReadKind::UntilDelimiter, 0, delimiter, deadline}},
                  std::forward<Handler>(handler));
    }

    // Whatever arrives up to `count` bytes (0: no limit) until the deadline, and what is waiting then; it
    // succeeds with the bytes it holds, and times out only when it holds none.
    template <typename Handler> void asyncCollect(unsigned long count, SerialDeadline deadline, Handler&& handler)
    {
        startRead(SerialReadRun{{SerialReadKind::Collecting, count, 0, deadline}}, std::forward<Handler>(handler));
    }

    template <typename Handler> void asyncWrite(std::vector<char> data, Handler&& handler)
    {
        startWrite(SerialWriteRun{std::move(data)}, std::forward<Handler>(handler));
    }
};
