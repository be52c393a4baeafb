#pragma once

#include "comm/iso15765/Iso15765NetAdapterReceiveSession.h"
#include "comm/iso15765/Iso15765NetAdapterTransmitSession.h"
#include "comm/iso15765/Iso15765NetMessageSpec.h"
#include "comm/net/NetAdapter.h"
#include "comm/packet/LinkLog.h"
#include "comm/packet/PacketAdapter.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>

// The ISO 15765-2 network layer over a CAN packet adapter: a loader's message of up to 4095 bytes goes out
// as a single frame or as a first frame and consecutive frames under flow control, and frames from the
// peer are reassembled into whole messages. One transmit and one receive session per pair of addresses;
// finished messages wait in a queue until the loader asks.
//
// Every step runs on the packet adapter's io_context, which one thread runs; the layer takes no lock.
// Its steps hold the layer's plain address: destroy it only once that io_context has run dry.
class Iso15765NetAdapter : public NetAdapter, private boost::noncopyable
{
public:
    // Takes over the packet adapter; throws std::invalid_argument when there is none.
    explicit Iso15765NetAdapter(boost::shared_ptr<PacketAdapter> packetAdapter);
    ~Iso15765NetAdapter() override;

    void asyncPutRequest(const boost::shared_ptr<NetDataUnit>& request, NetHandler handler) override;
    void asyncGetIndication(unsigned int timeoutMs, NetHandler handler) override;
    void cancel() override;
    bool isCanceled() override;
    void getErrorCounters(int* first, int* second) override;
    boost::asio::io_context* getIoContext() override;
    void setLogHandler(boost::function<void(std::string)> handler, int level, int packetLevel) override;

private:
    using Packet = boost::shared_ptr<PacketDataUnit>;
    using Unit = boost::shared_ptr<NetDataUnit>;

    void doAsyncPutRequest(const Unit& request, NetHandler handler);
    void changeParameter(const Unit& request, NetHandler handler);
    void changeParameterEnd(const boost::system::error_code& code, const Packet& packet, const NetHandler& handler);
    void transmitSessionEnd(unsigned short key, const boost::system::error_code& code, const Unit& unit,
                            const NetHandler& handler);

    void startListening();
    void packetIndicationHandler(const boost::system::error_code& code, const Packet& frame);
    void routeFrame(const Packet& frame);
    boost::shared_ptr<Iso15765NetAdapterReceiveSession> receiveSessionFor(unsigned short key);
    void receiveSessionEnd(unsigned short key, const boost::system::error_code& code, const Unit& unit);

    void doAsyncGetIndication(unsigned int timeoutMs, NetHandler handler);
    void indicationDeadline(const boost::system::error_code& code, const NetHandler& handler);

    void doCancel();

    void post(NetHandler handler, const boost::system::error_code& code, Unit unit = Unit());
    void log(const std::string& message, int level) const;

    LinkLog mLog{"[NET15765-%1%]:%2%"};
    boost::shared_ptr<PacketAdapter> mPacketAdapter;
    boost::asio::io_context* mIoContext;
    std::deque<Unit> mIndications;
    // While present the io_context keeps running and the layer keeps a packet-level wait going.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mListening;
    boost::system::error_code mLastPacketError;
    boost::asio::steady_timer mIndicationTimer;
    std::map<unsigned short, boost::weak_ptr<Iso15765NetAdapterTransmitSession>> mTransmitSessions;
    std::map<unsigned short, boost::weak_ptr<Iso15765NetAdapterReceiveSession>> mReceiveSessions;
    std::shared_ptr<Iso15765NetMessageSpec> mMessageSpec;
};
