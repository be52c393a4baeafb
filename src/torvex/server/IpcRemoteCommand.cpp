/*
 * Serves requests over a serial adapter as a chain of completions: a read up to a newline leads to
 * the handler, then to the reply's write, and the finished write starts the next read. The handler
 * travels along this chain instead of being stored in the object. A failed read or write breaks
 * the chain by closing the channel.
 */
#include "torvex/server/IpcRemoteCommand.h"
#include "torvex/server/ServerReport.h"

#include "comm/adapters/SerialAdapterFactory.h"
#include "utils/ReservedStdout.h"

#include <boost/asio/dispatch.hpp>
#include <boost/format.hpp>

namespace {

constexpr auto kIpcAdapterType = SerialAdapter::SerialAdapterType(8);

} // namespace

IpcRemoteCommand::IpcRemoteCommand(boost::asio::io_context& eventLoop)
    : mEventLoop(eventLoop), mIo(boost::make_shared<IoObject>(eventLoop))
{
}

IpcRemoteCommand::~IpcRemoteCommand()
{
    // Ends a read that waits for data; the I/O object joins its workers when it goes.
    mIo->cancel();
}

bool IpcRemoteCommand::open(const std::string& channel, RequestHandler handler)
{
    boost::shared_ptr<SerialAdapter> adapter = SerialAdapterFactory::getInstance(kIpcAdapterType, channel);
    if (!adapter->open())
    {
        std::string description;
        int extra = 0;
        adapter->getErrorDescription(adapter->getErrorCode(), description, &extra);
        mLastError = (boost::format("Unable to open IPC port as client. %1%") % description).str();
        return false;
    }
    server::writeReportLine(reportStream(), "IPC port opened as client. ");
    // Set before the first read starts, because closeChannel does nothing while the flag is false.
    mConnected = true;
    mIo->setAdapter(adapter);
    readRequest(std::move(handler));
    return true;
}

void IpcRemoteCommand::close()
{
    // dispatch runs closeChannel at once when the caller is already on the event loop, and queues
    // it otherwise.
    if (mConnected)
        boost::asio::dispatch(mEventLoop, [this] { closeChannel(); });
}

// Reached from close, from a failed read and from a failed write; the flag turns a repeated call
// into a no-op.
void IpcRemoteCommand::closeChannel()
{
    if (!mConnected)
        return;
    mIo->cancel(); // drops the adapter and raises the abort flag
    mConnected = false;
}

void IpcRemoteCommand::readRequest(RequestHandler handler)
{
    mIo->asyncReadUntilDelimiter('\n', kNoSerialDeadline,
        [this, handler](const boost::system::error_code& error, std::vector<char> bytes) {
            receive(error, bytes, handler);
        });
}

void IpcRemoteCommand::receive(const boost::system::error_code& error, const std::vector<char>& bytes,
    RequestHandler handler)
{
    if (error)
    {
        std::string what;
        if (error == boost::asio::error::timed_out)
            what = "timeout";
        else if (error == boost::asio::error::connection_reset)
            what = "connection_reset";
        else if (error == boost::asio::error::operation_aborted)
            what = "operation_aborted";
        else
            what = error.message();
        server::writeReportLine(reportStream(), "TorvexServer::receive() = " + what);
        closeChannel();
        return;
    }
    // Strips one line end: "abc\r\n" and "abc\n" both become "abc". A blank line becomes an empty
    // request, which still goes to the handler and is answered.
    std::string request(bytes.begin(), bytes.end());
    if (!request.empty() && request.back() == '\n')
        request.pop_back();
    if (!request.empty() && request.back() == '\r')
        request.pop_back();
    std::string reply;
    handler(request, reply);
    reply += "\r\n";
    mIo->asyncWrite(std::vector<char>(reply.begin(), reply.end()),
        [this, handler](const boost::system::error_code& writeError) { onSent(writeError, handler); });
}

// The next read starts only here, after the reply is out, which keeps replies in the order of the
// requests.
void IpcRemoteCommand::onSent(const boost::system::error_code& error, RequestHandler handler)
{
    if (error)
    {
        closeChannel();
        return;
    }
    readRequest(std::move(handler));
}
