#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <string>

class GdbOverSocketSession;

// One packet in flight between a client's session and the command processor, with the reply that goes back.
// The session is held weakly, so a transaction still waiting never keeps a closed connection alive.
struct GdbTransaction
{
    // request: the unescaped payload; "\x03" for an interrupt; empty when the connection has ended.
    static boost::shared_ptr<GdbTransaction> getSharedInstance(std::string request,
                                                               const boost::shared_ptr<GdbOverSocketSession>& session,
                                                               std::string sessionId);

    boost::weak_ptr<GdbOverSocketSession> session;
    std::string request;
    std::string sessionId;
    // Written by the command processor before the transaction is handed back.
    std::string reply;

private:
    GdbTransaction() = default;
};
