/*
 * Runs the listener's life cycle and passes transactions between the I/O thread and the callers'
 * threads. open binds on the calling thread, queues the first accept and then starts the thread
 * that runs the io_context. Received packets land in d->packets, where getPacket takes them, and
 * putPacket finds the way back through the transaction's weak session pointer. close posts the
 * shutdown to the I/O thread, joins it and makes the context ready for another open.
 */
#include "gdb/GdbOverSocketServer.h"

#include "gdb/GdbOverSocketServerPrivate.h"
#include "utils/ThreadName.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/format.hpp>
#include <boost/system/system_error.hpp>

#include <limits>

namespace
{
constexpr int kListenBacklog = 4096;
const char* const kDefaultAddress = "127.0.0.1";
const char* const kIoThreadName = "GdbOverSocketServer IoService";

void listen(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address, unsigned int port)
{
    // Checked before the cast below, which would wrap: 65537 would silently become port 1.
    if (port > std::numeric_limits<unsigned short>::max())
        throw boost::system::system_error(make_error_code(boost::system::errc::invalid_argument));
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(address.empty() ? kDefaultAddress
                                                                                                : address),
                                                  static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol());
    // Has to be set before bind to have an effect on it.
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(kListenBacklog);
}
} // namespace

GdbOverSocketServer::GdbOverSocketServer() : d(std::make_unique<GdbOverSocketServer_p>()) {}

GdbOverSocketServer::~GdbOverSocketServer()
{
    // An exception leaving a destructor would end the program, so a failing close is swallowed.
    try
    {
        close();
    }
    catch (...)
    {
    }
}

bool GdbOverSocketServer::open(const std::string& address, unsigned int port)
{
    close();
    d->packets.clear();
    bool listening = false;
    try
    {
        listen(d->acceptor, address, port);
        listening = true;
    }
    catch (const boost::system::system_error& error)
    {
        mErrorString = (boost::format("Unable to listen on port %1%: %2%.") % port % error.code().message()).str();
    }
    catch (const std::exception& error)
    {
        mErrorString = error.what();
    }
    if (!listening)
    {
        boost::system::error_code ignored;
        // A failure after acceptor.open, such as a port in use, leaves the acceptor open. close()
        // would skip it because openFlag is still false, and the next open would then fail.
        d->acceptor.close(ignored);
        return false;
    }
    auto* server = d.get();
    // Queued before the thread starts, since run() returns at once when the context has no work.
    boost::asio::post(server->ioContext, [server] { server->doAccept(); });
    // Set before the I/O thread starts: acceptEnd drops the connection and ends the accept loop
    // when it finds the flag false.
    server->openFlag = true;
    // The system keeps only the first 15 characters of the name.
    boost::asio::post(server->ioContext, [] { nameCurrentThread(kIoThreadName, LongThreadName::Shortened); });
    server->ioThread = boost::thread([server] { server->ioContext.run(); });
    return server->openFlag;
}

void GdbOverSocketServer::close()
{
    if (!d->openFlag)
        return;
    auto* server = d.get();
    // Posted, so that the sockets and the acceptor are closed on the thread that uses them.
    boost::asio::post(server->ioContext, [server] { server->doClose(); });
    // The thread ends once the closing step and the operations it cancelled have run: nothing is left to do.
    server->ioThread.join();
    // A context whose run() ended for lack of work stays stopped; without this the next open's
    // thread would end at once.
    server->ioContext.restart();
}

bool GdbOverSocketServer::isOpen() const
{
    return d->openFlag;
}

bool GdbOverSocketServer::getPacket(boost::shared_ptr<GdbTransaction>& transaction, unsigned int timeoutMs)
{
    // Transactions still queued when the server closes can no longer be fetched, and the next open
    // clears them.
    if (!d->openFlag)
        return false;
    return d->packets.pop(transaction, timeoutMs);
}

bool GdbOverSocketServer::waitForPacket(unsigned int timeoutMs)
{
    if (!d->openFlag)
        return false;
    return d->packets.waitForItem(timeoutMs);
}

bool GdbOverSocketServer::putPacket(boost::shared_ptr<GdbTransaction> transaction, unsigned int timeoutMs)
{
    if (!d->openFlag || !transaction)
        return false;
    // The locked pointer keeps the session alive through the call, even if its connection ends
    // meanwhile.
    const auto session = transaction->session.lock();
    if (!session)
        return false;
    return session->putPacket(std::move(transaction), timeoutMs);
}

std::size_t GdbOverSocketServer::sessionCount() const
{
    std::lock_guard<std::mutex> lock(d->sessionsMutex);
    return d->sessions.size();
}
