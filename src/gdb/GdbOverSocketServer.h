#pragma once

#include "gdb/GdbTransaction.h"

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <memory>
#include <string>

class GdbOverSocketServer_p;

// The TCP side of the GDB server: listens on one address and port, serves any number of clients at once,
// each through its own GdbOverSocketSession, and collects the packets of all of them in one bounded queue
// in arrival order. Each answered transaction goes back to the session that sent it. All network work runs
// on one I/O thread of the server's own.
class GdbOverSocketServer : private boost::noncopyable
{
public:
    static constexpr unsigned long kPacketCapacity = 1024;

    GdbOverSocketServer();
    virtual ~GdbOverSocketServer();

    // Listens on address:port (an empty address is 127.0.0.1; IPv6 addresses may carry a "%scope"). An open
    // server is closed first, and transactions left from an earlier run are dropped. On false errorString()
    // says why. Not on the server's I/O thread.
    bool open(const std::string& address, unsigned int port);
    // Disconnects every client, stops listening and waits for the I/O thread to end. Nothing happens on a
    // closed server. Not on the server's I/O thread.
    void close();
    bool isOpen() const;

    // The next received transaction, waiting at most timeoutMs; false at once while the server is closed.
    // An empty request reports the end of the session named by sessionId; "\x03" is an interrupt.
    bool getPacket(boost::shared_ptr<GdbTransaction>& transaction, unsigned int timeoutMs);
    // Waits at most timeoutMs until a transaction is queued, taking none; false at once while the server is
    // closed, and false when none came.
    bool waitForPacket(unsigned int timeoutMs);
    // Hands an answered transaction to its session. False, and nothing sent, while the server is closed, when
    // the session has gone, or when 1024 replies already wait there.
    bool putPacket(boost::shared_ptr<GdbTransaction> transaction, unsigned int timeoutMs);

    // The text of the last failed open.
    const std::string& errorString() const { return mErrorString; }
    // The sessions the server keeps track of: every connected client, and while open the one that waits for
    // the next connection.
    std::size_t sessionCount() const;

private:
    std::string mErrorString;
    std::unique_ptr<GdbOverSocketServer_p> d;
};
