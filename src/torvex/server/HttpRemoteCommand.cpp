/*
 * Serves HTTP requests one connection at a time on an event loop the caller owns and runs. Each
 * connection goes through accept, read, answer and write, and its deadline timer's completion,
 * whether expired or cancelled, closes the socket and accepts the next one. The socket, buffer,
 * request and response are single members shared by successive connections, so no new accept may
 * start before that point. Pending handlers hold a shared pointer to the implementation, which can
 * therefore outlive the public object.
 */
#include "torvex/server/HttpRemoteCommand.h"

#include "torvex/server/HttpRequestAnswer.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>

#include <atomic>

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

// Must be owned by a shared_ptr before start is called, because the handlers take their reference
// through shared_from_this.
class HttpRemoteCommandImpl : public std::enable_shared_from_this<HttpRemoteCommandImpl>
{
public:
    HttpRemoteCommandImpl(boost::asio::io_context& eventLoop, const std::string& bindAddress,
        std::chrono::steady_clock::duration connectionDeadline)
        : mBindAddress(bindAddress), mConnectionDeadline(connectionDeadline), mEventLoop(eventLoop),
          mAcceptor(eventLoop), mSocket(eventLoop), mDeadline(eventLoop), mReadBuffer(kHttpRequestLimit)
    {
    }

    bool start(const std::string& portText, RemoteCommand::RequestHandler handler);
    void close();

    std::string lastError;
    // Atomic because close and stop on the public object use these flags on the caller's thread
    // while the loop's handlers use them too.
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};
    boost::asio::io_context& eventLoop() { return mEventLoop; }

private:
    void accept(RemoteCommand::RequestHandler handler);
    void onAccept(const boost::system::error_code& error, RemoteCommand::RequestHandler handler);
    void onRead(const boost::system::error_code& error, RemoteCommand::RequestHandler handler);
    void onWrite();
    void onDeadline(RemoteCommand::RequestHandler handler);

    const std::string mBindAddress;
    const std::chrono::steady_clock::duration mConnectionDeadline;
    bool mLoopbackBind = false;
    boost::asio::io_context& mEventLoop;
    tcp::acceptor mAcceptor;
    tcp::socket mSocket;
    boost::asio::steady_timer mDeadline;
    // True from the arming of the timer until its handler runs, so it tells whether a cancel will
    // still lead to onDeadline.
    bool mDeadlinePending = false;
    boost::beast::flat_buffer mReadBuffer;
    HttpRequest mRequest;
    HttpResponse mResponse;
};

bool HttpRemoteCommandImpl::start(const std::string& portText, RemoteCommand::RequestHandler handler)
{
    unsigned short port = 0;
    // Text that is no number, or one too large for a port such as "70000", is refused here.
    if (!boost::conversion::try_lexical_convert(portText, port))
    {
        lastError = "Invalid port number.";
        return false;
    }
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(mBindAddress, error);
    if (error)
    {
        lastError = (boost::format("Invalid bind address '%1%'.") % mBindAddress).str();
        return false;
    }
    mLoopbackBind = address.is_loopback();
    const tcp::endpoint endpoint(address, port);
    mAcceptor.open(endpoint.protocol(), error);
    if (error)
    {
        lastError = (boost::format("%1%.") % error.message()).str();
        return false;
    }
    // Has to be set before bind; it lets a restarted server take the port while old connections
    // linger.
    mAcceptor.set_option(tcp::acceptor::reuse_address(true));
    mAcceptor.bind(endpoint, error);
    if (!error)
        mAcceptor.listen(4096, error);
    if (error)
    {
        lastError = (boost::format("%1%.") % error.message()).str();
        // Closing overwrites the error, so the message is taken first. A closed acceptor can be
        // opened again by a later start.
        mAcceptor.close(error);
        return false;
    }
    stopRequested = false;
    running = true;
    accept(std::move(handler));
    return true;
}

void HttpRemoteCommandImpl::accept(RemoteCommand::RequestHandler handler)
{
    mAcceptor.async_accept(mSocket,
        [self = shared_from_this(), handler](const boost::system::error_code& error) { self->onAccept(error, handler); });
}

void HttpRemoteCommandImpl::onAccept(const boost::system::error_code& error, RemoteCommand::RequestHandler handler)
{
    // The handler's reference is released here and no new accept is made.
    if (error)
        return; // also when the acceptor was closed: nothing stays pending
    // Bytes a previous client sent after its request belong to no one else.
    mReadBuffer.consume(mReadBuffer.size());
    mRequest = {};
    mResponse = {};
    http::async_read(mSocket, mReadBuffer, mRequest,
        [self = shared_from_this(), handler](const boost::system::error_code& readError, std::size_t) {
            self->onRead(readError, handler);
        });
    // The time runs from the accept and covers the read, the answer and the write together, so a
    // slow client cannot hold the single connection for longer.
    mDeadline.expires_after(mConnectionDeadline);
    mDeadlinePending = true;
    // The code is ignored because expiry and cancellation call for the same work: close this
    // connection and take the next.
    mDeadline.async_wait([self = shared_from_this(), handler](const boost::system::error_code&) {
        self->mDeadlinePending = false;
        self->onDeadline(handler);
    });
}

void HttpRemoteCommandImpl::onRead(const boost::system::error_code& error, RemoteCommand::RequestHandler handler)
{
    // If the deadline closed the socket, its handler has already run and accepted anew, so nothing
    // is left to do. Otherwise cancelling the timer brings that step forward.
    if (error)
    {
        // Malformed, over a limit, cut off or closed at the deadline: no response.
        if (mDeadlinePending)
            mDeadline.cancel();
        return;
    }
    HttpAnswer answer = answerHttpRequest(mRequest, mLoopbackBind, handler);
    // Kept in a member because the asynchronous write refers to it until onWrite.
    mResponse = std::move(answer.response);
    if (answer.stopsServer)
        stopRequested = true;
    http::async_write(mSocket, mResponse,
        [self = shared_from_this()](const boost::system::error_code&, std::size_t) { self->onWrite(); });
}

void HttpRemoteCommandImpl::onWrite()
{
    mResponse.body().clear();
    // A stop takes effect here, after the response has gone out, so the client that asked for it
    // still gets its answer.
    if (stopRequested)
        close();
    else if (mDeadlinePending)
        mDeadline.cancel(); // its completion ends the connection
}

void HttpRemoteCommandImpl::onDeadline(RemoteCommand::RequestHandler handler)
{
    boost::system::error_code ignored;
    // The socket must be closed before it is reused, as async_accept refuses one that is open.
    if (mSocket.is_open())
    {
        mSocket.shutdown(tcp::socket::shutdown_both, ignored);
        mSocket.close(ignored);
    }
    // After close this is false, so the chain ends with this handler.
    if (running)
        accept(std::move(handler));
}

void HttpRemoteCommandImpl::close()
{
    // Cleared first, so that the cancelled timer's handler finds it false and does not accept
    // again.
    running = false;
    if (mDeadlinePending)
        mDeadline.cancel();
    boost::system::error_code ignored;
    if (mSocket.is_open())
        mSocket.close(ignored);
    if (mAcceptor.is_open())
        mAcceptor.close(ignored);
}

HttpRemoteCommand::HttpRemoteCommand(boost::asio::io_context& eventLoop, const std::string& bindAddress,
    std::chrono::steady_clock::duration connectionDeadline)
    : mImpl(std::make_shared<HttpRemoteCommandImpl>(eventLoop, bindAddress, connectionDeadline))
{
}

// Gives up this object's reference without closing; handlers still pending keep the implementation
// alive.
HttpRemoteCommand::~HttpRemoteCommand() = default;

std::string HttpRemoteCommand::getErrorString() const
{
    return mImpl->lastError;
}

bool HttpRemoteCommand::open(const std::string& port, RequestHandler handler)
{
    return mImpl->start(port, std::move(handler));
}

void HttpRemoteCommand::close()
{
    // Sockets and timer belong to the loop's thread: dispatch runs the close at once when called
    // there and queues it otherwise. The copied pointer keeps the implementation alive until then.
    if (mImpl->running)
        boost::asio::dispatch(mImpl->eventLoop(), [impl = mImpl] { impl->close(); });
}

void HttpRemoteCommand::stop()
{
    // Sets the flag and wakes nothing: the server closes once the next response has been written.
    mImpl->stopRequested.exchange(true);
}
