#pragma once

#include "gdb/GdbOverSocketSession.h"
#include "gdb/GdbTransaction.h"
#include "utils/BlockingBufferWithTimeout.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

// The server's state. The steps run on the I/O thread; `packets` and `sessions` are also read elsewhere
// under their own locks, never both at once.
class GdbOverSocketServer_p
{
public:
    GdbOverSocketServer_p();
    ~GdbOverSocketServer_p();

    void doAccept();
    void acceptEnd(const boost::system::error_code& error, const boost::shared_ptr<GdbOverSocketSession>& session);
    void readPacketEnd(std::string packet, const boost::shared_ptr<GdbOverSocketSession>& session);
    void doDisconnect();
    void doClose();

    boost::asio::io_context ioContext;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::thread ioThread;
    std::atomic<bool> openFlag{false};
    BlockingBufferWithTimeout<boost::shared_ptr<GdbTransaction>, 1024> packets;
    mutable std::mutex sessionsMutex;
    // Weak, so the table never keeps a connection alive.
    std::map<std::string, boost::weak_ptr<GdbOverSocketSession>> sessions;

private:
    void forgetSession(const std::string& id);
};
