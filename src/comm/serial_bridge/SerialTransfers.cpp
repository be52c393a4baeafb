#include "comm/serial_bridge/SerialTransfers.h"

#include "comm/bridge/BridgePass.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/shared_ptr.hpp>

namespace
{
// What one port call brings, before it joins the read's bytes: one buffer per thread, kept between calls
// and reads, so that taking bytes from the port allocates nothing per call.
std::vector<char>& arrivalBuffer()
{
    thread_local std::vector<char> buffer;
    buffer.clear();
    return buffer;
}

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

// A bounded read up to a delimiter that holds its bound without the delimiter.
bool isOverLimit(const SerialReadRequest& request, const std::vector<char>& held)
{
    return request.kind == SerialReadKind::UntilDelimiter && request.count != 0 && held.size() >= request.count;
}

SerialReadResult finish(const SerialReadRequest& request, boost::system::error_code code, std::vector<char>& held)
{
    // An exact read hands over its bytes only when it has them all.
    if (code && request.kind == SerialReadKind::Exact)
        return {code, {}};
    return {code, std::move(held)};
}

// A collecting read past its deadline: a worker that started late must not leave behind bytes that arrived in
// time, so it takes what is waiting in the port, in one call that does not wait, and ends. Bytes still
// arriving are left to the next read: on a line that never runs dry the read still ends.
SerialReadResult finishCollecting(const SerialReadRequest& request, SerialAdapter& port, std::vector<char>& held)
{
    unsigned long wanted = std::min<unsigned long>(port.numReceivedCharsAvailable(), kMaxSerialReceiveCount);
    if (request.count != 0)
        wanted = std::min<unsigned long>(wanted, request.count - std::min<unsigned long>(request.count, held.size()));
    std::vector<char>& arrived = arrivalBuffer();
    if (wanted != 0 && port.getReceived(arrived, static_cast<unsigned short>(wanted), 0))
    {
        // Data reported without any byte in it: the channel has gone away.
        if (arrived.empty())
            return finish(request, boost::asio::error::connection_reset, held);
        held.insert(held.end(), arrived.begin(), arrived.end());
    }
    return finish(request, held.empty() ? boost::asio::error::timed_out : boost::system::error_code(), held);
}
} // namespace

SerialReadResult runSerialRead(const SerialReadRequest& request, const boost::weak_ptr<SerialAdapter>& port,
                               const std::atomic<bool>& canceled, const SerialClock& now)
{
    std::vector<char> held = request.prefix;
    if (request.kind == SerialReadKind::Exact)
        held.reserve(std::min(request.count, kMaxSerialReceiveCount));

    std::vector<char>& arrived = arrivalBuffer();
    for (;;)
    {
        const BridgePass pass(request.deadline, now);
        const boost::shared_ptr<SerialAdapter> locked = port.lock();
        if (!locked || canceled.load())
            return finish(request, boost::asio::error::operation_aborted, held);
        if (pass.sliceMs() < 1)
        {
            if (request.kind != SerialReadKind::Collecting)
                return finish(request, boost::asio::error::timed_out, held);
            return finishCollecting(request, *locked, held);
        }

        arrived.clear();
        if (!locked->getReceived(arrived, receiveCount(request, held.size()), static_cast<unsigned int>(pass.sliceMs())))
        {
            pass.paceRest();
            continue;
        }
        // Data reported without any byte in it: the channel has gone away.
        if (arrived.empty())
            return finish(request, boost::asio::error::connection_reset, held);
        held.insert(held.end(), arrived.begin(), arrived.end());
        if (isComplete(request, held, arrived))
            return finish(request, {}, held);
        if (isOverLimit(request, held))
            return finish(request, boost::asio::error::message_size, held);
    }
}

bool takeBufferedSerialRead(SerialReadRequest& request, SerialAdapter& port, SerialReadResult& result,
                            const SerialClock& now)
{
    if (request.kind == SerialReadKind::Collecting || bridgeSliceMs(request.deadline, now()) < 1)
        return false;
    std::vector<char>& held = request.prefix;
    std::vector<char>& arrived = arrivalBuffer();
    for (;;)
    {
        const unsigned int waiting = port.numReceivedCharsAvailable();
        if (waiting == 0)
            return false;
        arrived.clear();
        const auto count =
            static_cast<unsigned short>(std::min<unsigned long>(receiveCount(request, held.size()), waiting));
        if (!port.getReceived(arrived, count, 0))
            return false;
        if (arrived.empty())
        {
            result = finish(request, boost::asio::error::connection_reset, held);
            return true;
        }
        held.insert(held.end(), arrived.begin(), arrived.end());
        if (isComplete(request, held, arrived))
        {
            result = finish(request, {}, held);
            return true;
        }
        if (isOverLimit(request, held))
        {
            result = finish(request, boost::asio::error::message_size, held);
            return true;
        }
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

std::tuple<boost::system::error_code, std::vector<char>> serialReadForBridge(const SerialReadRequest& request,
                                                                             const boost::weak_ptr<SerialAdapter>& port,
                                                                             const std::atomic<bool>& canceled)
{
    SerialReadResult result = runSerialRead(request, port, canceled);
    return {result.code, std::move(result.data)};
}

std::tuple<boost::system::error_code> serialWriteForBridge(const std::vector<char>& data,
                                                           const boost::weak_ptr<SerialAdapter>& port,
                                                           const std::atomic<bool>&)
{
    return {runSerialWrite(data, port)};
}
