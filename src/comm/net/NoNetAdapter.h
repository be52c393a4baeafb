#pragma once

#include "comm/net/NetAdapter.h"
#include "comm/net/NoNetAdapterTransmitSession.h"
#include "comm/packet/LinkLog.h"
#include "comm/packet/PacketAdapter.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <deque>
#include <map>
#include <optional>

// The pass-through network layer: one request becomes one packet and one received packet one indication.
// It keeps one request under way per pair of addresses, answers parameter changes addressed to itself, and
// on a full-duplex packet adapter listens continuously, buffering indications until the loader asks, with
// a deadline per wait.
//
// Every step runs on the packet adapter's io_context, which one thread runs; the layer takes no lock.
// Its steps hold the layer's plain address: destroy it only once that io_context has run dry.
class NoNetAdapter : public NetAdapter, private boost::noncopyable
{
public:
    // Takes over the packet adapter; throws std::invalid_argument when there is none.
    explicit NoNetAdapter(boost::shared_ptr<PacketAdapter> packetAdapter);
    ~NoNetAdapter() override;

    void asyncPutRequest(const boost::shared_ptr<NetDataUnit>& request, NetHandler handler) override;
    void asyncGetIndication(unsigned int timeoutMs, NetHandler handler) override;
    void cancel() override;
    bool isCanceled() override;
    void getErrorCounters(int* first, int* second) override;
    boost::asio::io_context* getIoContext() override;
    void setLogHandler(boost::function<void(std::string)> handler, int level, int packetLevel) override;

private:
    using Session = boost::shared_ptr<NoNetAdapterTransmitSession>;
    using Packet = boost::shared_ptr<PacketDataUnit>;

    void sendRequest(const boost::shared_ptr<NetDataUnit>& request, NetHandler handler);
    void doTransmitSessionSendPacket(const Session& session);
    void packetConfirmationHandler(const boost::system::error_code& code, const Packet& packet, const Session& session);
    void parameterConfirmationHandler(const boost::system::error_code& code, const Packet& packet,
                                      const NetHandler& handler);

    void waitHalfDuplex(unsigned int timeoutMs, NetHandler handler);
    void packetIndicationHandler(const boost::system::error_code& code, const Packet& packet,
                                 const NetHandler& handler);

    void waitFullDuplex(unsigned int timeoutMs, NetHandler handler);
    void listenForIndication();
    void packetIndicationHandler(const boost::system::error_code& code, const Packet& packet);
    void indicationDeadline(const NetHandler& handler);

    void doCancel();

    void post(NetHandler handler, const boost::system::error_code& code,
              boost::shared_ptr<NetDataUnit> unit = boost::shared_ptr<NetDataUnit>());
    void log(const std::string& message, int level) const;
    std::string packetLine(const char* what, const Packet& packet);

    LinkLog mLog{"[NONET%1%]:%2%"};
    boost::shared_ptr<PacketAdapter> mPacketAdapter;
    boost::asio::io_context* mIoContext;
    std::deque<boost::shared_ptr<NetDataUnit>> mIndicationBuffer;
    // While present the io_context keeps running and, in full-duplex mode, the layer keeps listening.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mListening;
    boost::system::error_code mIndicationError;
    // Set once listening met a lost connection; every full-duplex wait then ends with it.
    boost::system::error_code mConnectionLost;
    // Listening ended on a failure; the next wait listens again and keeps the units buffered so far.
    bool mListenFailed = false;
    boost::asio::steady_timer mIndicationDeadline;
    std::map<unsigned short, Session> mTransmitSessions;
    bool mHalfDuplex;
};
