#include "kxserial/serial/socket_serial/AsyncSocket.h"

#include "image/LogFile.h"
#include "utils/ThreadName.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <system_error>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Pause between failed connect attempts: a refusing peer on loopback answers at once, and retrying
// without a pause would keep a core busy for as long as the server stays away.
constexpr std::chrono::milliseconds kRetryPause(10);

} // namespace

class AsyncSocketImpl
{
public:
    AsyncSocketImpl(int connectTimeoutMs, LogFile& log) : connectTimeoutMs(connectTimeoutMs), log(log) {}

    void open(const std::string& host, unsigned int port, const std::string& listenAddress);
    void close();
    bool write(const std::vector<char>& data);
    void resumeReading();
    void cancelConnect();
    void trace(const char* text);
    void withLog(const std::function<void(LogFile&)>& change);
    void setReadCallback(AsyncSocket::ReadCallback callback);

    std::atomic<bool> reconnect{true};

private:
    void openServer(unsigned int port, const std::string& listenAddress);
    void openClient(const std::string& host, unsigned int port);
    void startIoThread();
    void abandonFailedOpen();
    void doAccept();
    void acceptEnd(const error_code& error);
    void doConnect();
    void connectEnd(const error_code& error);
    void openDeadline(const error_code& error);
    void connected();
    void doRead();
    void readEnd(unsigned int readConnection, const error_code& error, std::size_t length);
    void offer(std::size_t from, std::size_t length);
    void dropHeld();
    void doWrite();
    void startWrite();
    void writeEnd(unsigned int writeConnection, const error_code& error);
    void connectionLost();
    void doDisconnect();
    void doClose();
    void notifyClosed();
    std::size_t deliver(const char* data, std::size_t length);

    const int connectTimeoutMs;
    LogFile& log;
    std::mutex logMutex;

    asio::io_context ioContext;
    tcp::socket socket{ioContext};
    tcp::acceptor acceptor{ioContext};
    tcp::resolver::results_type endpoints;
    std::thread ioThread;
    bool isServer = false;
    std::atomic<bool> isRunning{false};
    std::atomic<bool> isConnected{false};
    bool deadlinePassed = false;
    bool deadlineArmed = false;
    asio::steady_timer openTimer{ioContext};
    asio::steady_timer retryTimer{ioContext};
    // Counts connections, so that the read and the write of one lost connection end it only once.
    unsigned int connection = 0;

    std::mutex writeMutex;
    // The connected socket's descriptor for writes sent straight from the writer's thread; -1 while none.
    // Set and cleared under writeMutex, and cleared before the socket closes, so it is never a closed or
    // reused descriptor.
    int directDescriptor = -1;
    std::vector<char> writeQueue;
    std::shared_ptr<std::vector<char>> writeBuffer; // the write in flight; empty when none

    std::array<char, 512> readBuffer{};
    // The bytes of readBuffer the callback left, from heldFrom on; while there are any, no read is under way,
    // and heldWork keeps the I/O thread for the resumption. Touched on the I/O thread only.
    std::size_t heldFrom = 0;
    std::size_t heldLength = 0;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> heldWork;
    std::mutex callbackMutex;
    AsyncSocket::ReadCallback readCallback;
};

void AsyncSocketImpl::trace(const char* text)
{
    std::lock_guard<std::mutex> lock(logMutex);
    if (log.hasSink())
        log.debugStream() << text << std::endl;
}

void AsyncSocketImpl::withLog(const std::function<void(LogFile&)>& change)
{
    std::lock_guard<std::mutex> lock(logMutex);
    change(log);
}

void AsyncSocketImpl::setReadCallback(AsyncSocket::ReadCallback callback)
{
    std::lock_guard<std::mutex> lock(callbackMutex);
    readCallback.swap(callback);
}

void AsyncSocketImpl::open(const std::string& host, unsigned int port, const std::string& listenAddress)
{
    if (isRunning)
        close();
    const std::string upper = boost::algorithm::to_upper_copy(host);
    isServer = upper == "SERVER" || upper.empty();
    isConnected = false;
    if (isServer)
        openServer(port, listenAddress);
    else
        openClient(host, port);
    startIoThread();
}

void AsyncSocketImpl::openServer(unsigned int port, const std::string& listenAddress)
{
    try
    {
        const auto address = asio::ip::make_address_v4(listenAddress);
        acceptor.open(tcp::v4());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(tcp::endpoint(address, static_cast<unsigned short>(port)));
        acceptor.listen(4096);
    }
    catch (...)
    {
        error_code ignored;
        acceptor.close(ignored);
        throw;
    }
    isRunning = true;
    doAccept();
}

void AsyncSocketImpl::openClient(const std::string& host, unsigned int port)
{
    tcp::resolver resolver(ioContext);
    endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::address_configured);
    isRunning = true;
    deadlinePassed = false;
    deadlineArmed = true;
    openTimer.expires_after(std::chrono::milliseconds(connectTimeoutMs));
    openTimer.async_wait([this](const error_code& error) { openDeadline(error); });
    doConnect();
    while (!isConnected && isRunning && !deadlinePassed)
    {
        if (ioContext.run_one() == 0)
            break;
    }
    if (isConnected)
        return;
    trace("AsyncSocket: Unable to connect client.");
    abandonFailedOpen();
    throw boost::system::system_error(make_error_code(boost::system::errc::timed_out), "Unable to connect");
}

void AsyncSocketImpl::abandonFailedOpen()
{
    isRunning = false;
    deadlineArmed = false;
    openTimer.cancel();
    retryTimer.cancel();
    error_code ignored;
    socket.close(ignored);
    ioContext.poll(); // the aborted waits and connects end here
    ioContext.restart();
}

void AsyncSocketImpl::startIoThread()
{
    // Longer than the system's 15 characters: refused, and the refusal is of no consequence.
    asio::post(ioContext, [] { nameCurrentThread("AsyncSocket IoService", LongThreadName::Offered); });
    if (ioThread.joinable())
        ioThread.detach();
    ioThread = std::thread([this] {
        for (;;)
        {
            try
            {
                ioContext.run();
                return;
            }
            catch (const std::exception&)
            {
                // A throwing read callback must not end the process; the stream goes on.
                trace("AsyncSocket: exception on the I/O thread.");
            }
        }
    });
}

void AsyncSocketImpl::doAccept()
{
    acceptor.async_accept(socket, [this](const error_code& error) { acceptEnd(error); });
}

void AsyncSocketImpl::acceptEnd(const error_code& error)
{
    if (error || !isRunning)
        return;
    trace("AsyncSocket: Connection established.");
    connected();
}

void AsyncSocketImpl::doConnect()
{
    if (!isRunning)
        return;
    asio::async_connect(socket, endpoints,
                        [this](const error_code& error, const tcp::endpoint&) { connectEnd(error); });
}

void AsyncSocketImpl::connectEnd(const error_code& error)
{
    if (!isRunning)
        return;
    if (error)
    {
        if (deadlineArmed && deadlinePassed)
            return; // the deadline ends the open
        retryTimer.expires_after(kRetryPause);
        retryTimer.async_wait([this](const error_code& waitError) {
            if (!waitError)
                doConnect();
        });
        return;
    }
    trace("AsyncSocket: ConnectEnd - OK.");
    if (deadlineArmed)
    {
        // Reconnections later go on without a deadline.
        deadlineArmed = false;
        openTimer.cancel();
    }
    connected();
}

void AsyncSocketImpl::openDeadline(const error_code& error)
{
    if (error)
    {
        trace("AsyncSocket: openDeadline error.");
        return;
    }
    if (!deadlineArmed)
        return;
    trace("AsyncSocket: openDeadline expired.");
    deadlinePassed = true;
    error_code ignored;
    socket.close(ignored);
}

void AsyncSocketImpl::connected()
{
    // Request/reply traffic of small frames: nothing waits for more bytes to fill a segment.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        writeQueue.clear();
        writeBuffer.reset();
        directDescriptor = socket.native_handle();
    }
    dropHeld();
    ++connection;
    isConnected = true;
    asio::post(ioContext, [this] {
        if (isRunning)
            doRead();
    });
}

void AsyncSocketImpl::doRead()
{
    const unsigned int current = connection;
    socket.async_read_some(asio::buffer(readBuffer), [this, current](const error_code& error, std::size_t length) {
        readEnd(current, error, length);
    });
}

std::size_t AsyncSocketImpl::deliver(const char* data, std::size_t length)
{
    std::lock_guard<std::mutex> lock(callbackMutex);
    if (readCallback)
        return std::min(readCallback(data, length), length);
    if (length > 0)
        trace("AsyncSocket: No callback active.");
    return length;
}

void AsyncSocketImpl::readEnd(unsigned int readConnection, const error_code& error, std::size_t length)
{
    if (!error)
    {
        if (readConnection != connection)
            return;
        offer(0, length);
        return;
    }
    trace("AsyncSocket: readEnd Error.");
    if (!isRunning || readConnection != connection || !isConnected)
        return; // closed, or this connection's loss was already handled
    if (isServer)
        trace("AsyncSocket: Disconnect after read.");
    connectionLost();
}

// Hands the bytes of readBuffer to the callback; reads on once it took them all, else holds the rest.
void AsyncSocketImpl::offer(std::size_t from, std::size_t length)
{
    const std::size_t taken = deliver(readBuffer.data() + from, length);
    heldFrom = from + taken;
    heldLength = length - taken;
    if (heldLength != 0)
    {
        if (!heldWork)
            heldWork.emplace(ioContext.get_executor());
        return;
    }
    heldWork.reset();
    if (isRunning)
        doRead();
}

void AsyncSocketImpl::dropHeld()
{
    heldLength = 0;
    heldWork.reset();
}

void AsyncSocketImpl::resumeReading()
{
    asio::post(ioContext, [this] {
        if (heldLength != 0 && isRunning && isConnected)
            offer(heldFrom, heldLength);
    });
}

// One lost data connection: a server waits for its next client, a client reconnects or tells its owner.
void AsyncSocketImpl::connectionLost()
{
    isConnected = false;
    // What the lost connection's reader left goes with it, as a reset peer's unread bytes do.
    dropHeld();
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        directDescriptor = -1;
        writeQueue.clear();
        writeBuffer.reset();
    }
    error_code ignored;
    socket.close(ignored);
    if (isServer)
    {
        notifyClosed();
        trace("AsyncSocket: Getting ready for new connection.");
        doAccept();
        return;
    }
    if (reconnect)
    {
        trace("AsyncSocket: Trying to restore connection to server.");
        doConnect();
        return;
    }
    trace("AsyncSocket: Connection to server lost.");
    notifyClosed();
}

void AsyncSocketImpl::notifyClosed()
{
    deliver(readBuffer.data(), 0);
}

bool AsyncSocketImpl::write(const std::vector<char>& data)
{
    if (!isConnected)
        return false;
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        // With no write in flight or queued, the bytes go out from this thread as far as the socket takes
        // them without waiting; only the rest waits for the I/O thread. A failed send leaves the bytes to
        // the queued write, whose error ends the connection as before.
        std::size_t sent = 0;
        if (directDescriptor >= 0 && !writeBuffer && writeQueue.empty() && !data.empty())
        {
            trace("AsyncSocket: doWrite.");
            const ssize_t result = ::send(directDescriptor, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (result > 0)
                sent = static_cast<std::size_t>(result);
            if (sent == data.size())
            {
                trace("AsyncSocket: writEnd OK.");
                return true;
            }
        }
        writeQueue.insert(writeQueue.end(), data.begin() + static_cast<std::ptrdiff_t>(sent), data.end());
    }
    asio::post(ioContext, [this] { doWrite(); });
    return true;
}

void AsyncSocketImpl::doWrite()
{
    if (!isRunning)
        return;
    trace("AsyncSocket: doWrite.");
    std::lock_guard<std::mutex> lock(writeMutex);
    if (writeBuffer || writeQueue.empty() || !isConnected)
        return;
    startWrite();
}

// Under writeMutex: the whole queue leaves in one write.
void AsyncSocketImpl::startWrite()
{
    writeBuffer = std::make_shared<std::vector<char>>(std::move(writeQueue));
    writeQueue.clear();
    const auto buffer = writeBuffer;
    const unsigned int current = connection;
    asio::async_write(socket, asio::buffer(*buffer), [this, current, buffer](const error_code& error, std::size_t) {
        writeEnd(current, error);
    });
}

void AsyncSocketImpl::writeEnd(unsigned int writeConnection, const error_code& error)
{
    if (!error)
    {
        trace("AsyncSocket: writEnd OK.");
        std::lock_guard<std::mutex> lock(writeMutex);
        if (writeQueue.empty())
            writeBuffer.reset();
        else
            startWrite();
        return;
    }
    trace("AsyncSocket: writEnd Error.");
    if (!isRunning || writeConnection != connection || !isConnected)
        return;
    if (isServer)
        trace("AsyncSocket: Disconnect after write.");
    connectionLost();
}

void AsyncSocketImpl::doDisconnect()
{
    isConnected = false;
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        directDescriptor = -1;
    }
    error_code ignored;
    socket.close(ignored);
    if (isServer)
        acceptor.close(ignored);
}

void AsyncSocketImpl::doClose()
{
    isRunning = false;
    trace(isServer ? "AsyncSocket: Server Disconnect after doClose."
                   : "AsyncSocket : Client Disconnect after doClose.");
    deadlineArmed = false;
    openTimer.cancel();
    retryTimer.cancel();
    dropHeld();
    doDisconnect();
}

void AsyncSocketImpl::close()
{
    trace("AsyncSocket: close().");
    if (ioThread.joinable() && ioThread.get_id() == std::this_thread::get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "AsyncSocket: close() on its own I/O thread");
    asio::post(ioContext, [this] { doClose(); });
    if (ioThread.joinable())
        ioThread.join();
    // A client that lost its server for good has no work left, so its thread may have ended before the
    // close step ran: what is left runs here.
    ioContext.restart();
    ioContext.poll();
    ioContext.restart();
}

void AsyncSocketImpl::cancelConnect()
{
    asio::post(ioContext, [this] {
        if (isConnected)
            return; // too late: the connect is done
        isRunning = false;
        error_code ignored;
        socket.close(ignored);
    });
}

AsyncSocket::AsyncSocket(int connectTimeoutMs, LogFile& log)
    : mImpl(std::make_shared<AsyncSocketImpl>(connectTimeoutMs, log))
{
}

AsyncSocket::~AsyncSocket()
{
    mImpl->trace("AsyncSocket: ~() - A");
    try
    {
        mImpl->close();
    }
    catch (...)
    {
    }
    mImpl->trace("AsyncSocket: ~() - A");
}

void AsyncSocket::open(const std::string& host, unsigned int port, const std::string& listenAddress)
{
    mImpl->open(host, port, listenAddress);
}

void AsyncSocket::close()
{
    mImpl->close();
}

bool AsyncSocket::write(const std::vector<char>& data)
{
    return mImpl->write(data);
}

void AsyncSocket::resumeReading()
{
    mImpl->resumeReading();
}

void AsyncSocket::setReconnect(bool reconnect)
{
    mImpl->reconnect = reconnect;
}

void AsyncSocket::cancelConnect()
{
    mImpl->cancelConnect();
}

void AsyncSocket::withLog(const std::function<void(LogFile&)>& change)
{
    mImpl->withLog(change);
}

void AsyncSocket::setReadCallback(ReadCallback callback)
{
    mImpl->setReadCallback(std::move(callback));
}

void AsyncSocket::clearReadCallback()
{
    mImpl->setReadCallback(ReadCallback());
}

CallbackAsyncSocket::~CallbackAsyncSocket()
{
    clearCallback();
}

void CallbackAsyncSocket::setCallback(ReadCallback callback)
{
    setReadCallback(std::move(callback));
}

void CallbackAsyncSocket::clearCallback()
{
    clearReadCallback();
}
