#include "gdb/GdbOverSocketServerPrivate.h"

#include <boost/make_shared.hpp>

#include <vector>

GdbOverSocketServer_p::GdbOverSocketServer_p() : acceptor(ioContext), packets(1024) {}

GdbOverSocketServer_p::~GdbOverSocketServer_p()
{
    if (ioThread.joinable())
        ioThread.detach();
}

void GdbOverSocketServer_p::doAccept()
{
    auto session = boost::make_shared<GdbOverSocketSession>(ioContext);
    {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        sessions[session->id()] = session;
    }
    acceptor.async_accept(session->socket(), [this, session](const boost::system::error_code& error)
                          { acceptEnd(error, session); });
}

void GdbOverSocketServer_p::acceptEnd(const boost::system::error_code& error,
                                      const boost::shared_ptr<GdbOverSocketSession>& session)
{
    // A failed accept ends the loop (closing cancels it). A connection accepted just before the server closed
    // is not served: its read would keep the I/O thread waiting.
    if (error || !openFlag)
    {
        boost::system::error_code ignored;
        session->socket().close(ignored);
        forgetSession(session->id());
        return;
    }
    session->start([this](std::string packet, boost::shared_ptr<GdbOverSocketSession> from)
                   { readPacketEnd(std::move(packet), from); });
    doAccept();
}

void GdbOverSocketServer_p::readPacketEnd(std::string packet, const boost::shared_ptr<GdbOverSocketSession>& session)
{
    // The entry goes before the end is queued, so a consumer that sees the end no longer finds the session.
    const bool ended = packet.empty();
    if (ended)
        forgetSession(session->id());
    // A full queue drops the packet; the client's acknowledgement has already gone out.
    packets.push(GdbTransaction::getSharedInstance(std::move(packet), session, session->id()), 0);
}

void GdbOverSocketServer_p::doDisconnect()
{
    std::vector<boost::shared_ptr<GdbOverSocketSession>> live;
    {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        for (const auto& entry : sessions)
            if (auto session = entry.second.lock())
                live.push_back(std::move(session));
    }
    // Each connected session's read now fails, and the session reports its end through readPacketEnd.
    boost::system::error_code ignored;
    for (const auto& session : live)
        session->socket().close(ignored);
    acceptor.cancel(ignored);
    acceptor.close(ignored);
}

void GdbOverSocketServer_p::doClose()
{
    openFlag = false;
    doDisconnect();
}

void GdbOverSocketServer_p::forgetSession(const std::string& id)
{
    std::lock_guard<std::mutex> lock(sessionsMutex);
    sessions.erase(id);
}
