/*
 * Keeps each request and each indication wait in its own list until the test completes it, cancels
 * the adapter or makes it fail. Handlers run only from steps posted to the io_context, never
 * inside the call that completes them. After cancellation or failEverything, new operations skip
 * the lists and complete with the error straight away. No lock guards the lists, so calls must not
 * overlap with each other or with the io_context's steps.
 */
#include "comm/support/ScriptedPacketAdapter.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <iterator>

ScriptedPacketAdapter::ScriptedPacketAdapter(boost::asio::io_context& io, bool fullDuplex, std::size_t maxPacketSize,
                                             std::string portName)
    : mIo(io), mFullDuplex(fullDuplex), mMaxPacketSize(maxPacketSize), mPortName(std::move(portName))
{
}

// The call is counted now, but the flag changes in a posted step. Until that step runs,
// isCanceled() stays false and new operations are still queued, to be aborted by the step. The
// adapter must outlive it.
void ScriptedPacketAdapter::cancel()
{
    ++mCancelCalls;
    boost::asio::post(mIo,
                      [this]()
                      {
                          mCanceled = true;
                          failPending(boost::asio::error::operation_aborted);
                      });
}

bool ScriptedPacketAdapter::isCanceled()
{
    return mCanceled;
}

void ScriptedPacketAdapter::asyncPutRequest(const Packet& request, PacketHandler handler)
{
    mRequests.push_back(request);
    // The work guard keeps the io_context's run() from returning while the operation waits with no
    // handler posted.
    Pending pending{std::move(handler), boost::asio::make_work_guard(mIo)};
    // Cancellation is tested first, so operation_aborted wins over a failure code set earlier.
    if (mCanceled)
    {
        complete(std::move(pending), boost::asio::error::operation_aborted, Packet());
    }
    else if (mFailure)
    {
        complete(std::move(pending), *mFailure, Packet());
    }
    else
    {
        mPendingRequests.push_back(std::move(pending));
    }
}

void ScriptedPacketAdapter::asyncGetIndication(unsigned int timeoutMs, PacketHandler handler)
{
    // The timeout is only recorded and no timer starts; a wait lasts until indicate, a failure or
    // cancellation ends it.
    mIndicationWaits.push_back(timeoutMs);
    Pending pending{std::move(handler), boost::asio::make_work_guard(mIo)};
    if (mCanceled)
    {
        complete(std::move(pending), boost::asio::error::operation_aborted, Packet());
    }
    else if (mFailure)
    {
        complete(std::move(pending), *mFailure, Packet());
    }
    else
    {
        mPendingIndications.push_back(std::move(pending));
    }
}

void ScriptedPacketAdapter::getErrorCounters(int* first, int* second)
{
    writeErrorCounters(first, second, mReceiveErrors);
}

boost::asio::io_context* ScriptedPacketAdapter::getIoContext()
{
    return &mIo;
}

std::size_t ScriptedPacketAdapter::getMaxPacketSize()
{
    return mMaxPacketSize;
}

std::string ScriptedPacketAdapter::getAdapterName()
{
    // The port name is left out once the adapter is canceled.
    return packetAdapterName("Scripted", mCanceled ? std::nullopt : std::optional<std::string>(mPortName));
}

bool ScriptedPacketAdapter::isFullDuplex()
{
    return mFullDuplex;
}

void ScriptedPacketAdapter::setLogHandler(boost::function<void(std::string)> handler, int level)
{
    mLogHandler = std::move(handler);
    mLogLevel = level;
}

// The index counts requests still pending, so positions shift: with two pending, confirming index
// 0 makes the former index 1 the new 0. A higher index lets a test confirm out of order.
bool ScriptedPacketAdapter::confirm(const boost::system::error_code& code, Packet packet, std::size_t index)
{
    if (index >= mPendingRequests.size())
    {
        return false;
    }
    auto position = std::next(mPendingRequests.begin(), static_cast<std::ptrdiff_t>(index));
    Pending pending = std::move(*position);
    mPendingRequests.erase(position);
    complete(std::move(pending), code, std::move(packet));
    return true;
}

bool ScriptedPacketAdapter::indicate(const boost::system::error_code& code, Packet packet)
{
    if (mPendingIndications.empty())
    {
        return false;
    }
    Pending pending = std::move(mPendingIndications.front());
    mPendingIndications.pop_front();
    complete(std::move(pending), code, std::move(packet));
    return true;
}

void ScriptedPacketAdapter::failEverything(const boost::system::error_code& code)
{
    // Stays set, as nothing here resets it; handlers posted below already meet it if they start a
    // new operation.
    mFailure = code;
    failPending(code);
}

// Posting lets a handler start further operations without re-entering the caller. The lambda owns
// the pending entry, so its work guard lasts until the handler has run.
void ScriptedPacketAdapter::complete(Pending pending, const boost::system::error_code& code, Packet packet)
{
    boost::asio::post(mIo, [pending = std::move(pending), code, packet = std::move(packet)]()
                      { pending.handler(code, packet); });
}

void ScriptedPacketAdapter::failPending(const boost::system::error_code& code)
{
    // Swapping empties both member lists before any completion is posted. Requests end before
    // indications, each list oldest first.
    std::list<Pending> requests;
    std::list<Pending> indications;
    requests.swap(mPendingRequests);
    indications.swap(mPendingIndications);
    for (auto& pending : requests)
    {
        complete(std::move(pending), code, Packet());
    }
    for (auto& pending : indications)
    {
        complete(std::move(pending), code, Packet());
    }
}
