#include "comm/serial_bridge/SerialTransfers.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/shared_ptr.hpp>

namespace
{
constexpr std::int64_t kNanosecondsPerMs = 1000000;

unsigned short receiveCount(const SerialReadRequest& request, std::size_t held)
{
    if (request.kind != SerialReadKind::Exact)
        return 1;
    return static_cast<unsigned short>(std::min<unsigned long>(request.count - held, kMaxSerialReceiveCount));
}

bool isComplete(const SerialReadRequest& request, const std::vector<char>& held, const std::vector<char>& arrived)
{
    switch (request.kind)
    {
    case SerialReadKind::Exact:
        return held.size() >= request.count;
    case SerialReadKind::UntilDelimiter:
        return std::find(arrived.begin(), arrived.end(), request.delimiter) != arrived.end();
    case SerialReadKind::Collecting:
        return request.count != 0 && held.size() >= request.count;
    }
    return false;
}

SerialReadResult finish(const SerialReadRequest& request, boost::system::error_code code, std::vector<char>& held)
{
    // An exact read hands over its bytes only when it has them all.
    if (code && request.kind == SerialReadKind::Exact)
        return {code, {}};
    return {code, std::move(held)};
}
} // namespace

SerialDeadline serialNow()
{
    return boost::chrono::steady_clock::now();
}

std::int64_t serialSliceMs(SerialDeadline deadline, SerialDeadline now)
{
    if (deadline == kNoSerialDeadline)
        return kSerialSliceMs;
    const std::int64_t left = boost::chrono::duration_cast<boost::chrono::nanoseconds>(deadline - now).count();
    if (left > (kSerialSliceMs + 1) * kNanosecondsPerMs - 1)
        return kSerialSliceMs;
    return left / kNanosecondsPerMs;
}

SerialReadResult runSerialRead(const SerialReadRequest& request, const boost::weak_ptr<SerialAdapter>& port,
                               const std::atomic<bool>& canceled, const SerialClock& now)
{
    std::vector<char> held;
    if (request.kind == SerialReadKind::Exact)
        held.reserve(std::min(request.count, kMaxSerialReceiveCount));

    for (;;)
    {
        const std::int64_t slice = serialSliceMs(request.deadline, now());
        const boost::shared_ptr<SerialAdapter> locked = port.lock();
        if (!locked || canceled.load())
            return finish(request, boost::asio::error::operation_aborted, held);
        if (slice < 1)
        {
            if (request.kind == SerialReadKind::Collecting && !held.empty())
                return finish(request, {}, held);
            return finish(request, boost::asio::error::timed_out, held);
        }

        std::vector<char> arrived;
        if (!locked->getReceived(arrived, receiveCount(request, held.size()), static_cast<unsigned int>(slice)))
            continue;
        // Data reported without any byte in it: the channel has gone away.
        if (arrived.empty())
            return finish(request, boost::asio::error::connection_reset, held);
        held.insert(held.end(), arrived.begin(), arrived.end());
        if (isComplete(request, held, arrived))
            return finish(request, {}, held);
    }
}

boost::system::error_code runSerialWrite(const std::vector<char>& data, const boost::weak_ptr<SerialAdapter>& port)
{
    const boost::shared_ptr<SerialAdapter> locked = port.lock();
    if (!locked)
        return boost::asio::error::operation_aborted;
    locked->send(data);
    return {};
}
