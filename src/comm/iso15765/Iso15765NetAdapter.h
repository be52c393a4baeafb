#pragma once

#include "comm/iso15765/Iso15765NetAdapterReceiveSession.h"
#include "comm/iso15765/Iso15765NetAdapterTransmitSession.h"
#include "comm/iso15765/Iso15765NetMessageSpec.h"
#include "comm/net/PacketNetLayer.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <deque>
#include <map>
#include <memory>

// The ISO 15765-2 network layer over a CAN packet adapter: a loader's message of up to 4095 bytes goes out
// as a single frame or as a first frame and consecutive frames under flow control, and frames from the
// peer are reassembled into whole messages. One transmit and one receive session per pair of addresses;
// finished messages wait in a queue until the loader asks. The rest is PacketNetLayer's.
class Iso15765NetAdapter : public PacketNetLayer
{
public:
    // Takes over the packet adapter; throws std::invalid_argument when there is none.
    explicit Iso15765NetAdapter(boost::shared_ptr<PacketAdapter> packetAdapter);
    ~Iso15765NetAdapter() override;

private:
    void sendRequest(const Unit& request, NetHandler handler) override;
    void waitForIndication(unsigned int timeoutMs, NetHandler handler) override;
    void cancelLayer() override;

    void transmitSessionEnd(unsigned short key, const boost::system::error_code& code, const Unit& unit,
                            const NetHandler& handler);

    void startListening();
    void packetIndicationHandler(const boost::system::error_code& code, const Packet& frame);
    void routeFrame(const Packet& frame);
    boost::shared_ptr<Iso15765NetAdapterReceiveSession> receiveSessionFor(unsigned short key);
    void receiveSessionEnd(unsigned short key, const boost::system::error_code& code, const Unit& unit);

    void indicationDeadline(const boost::system::error_code& code, const NetHandler& handler);

    std::deque<Unit> mIndications;
    boost::system::error_code mLastPacketError;
    boost::asio::steady_timer mIndicationTimer;
    std::map<unsigned short, boost::weak_ptr<Iso15765NetAdapterTransmitSession>> mTransmitSessions;
    std::map<unsigned short, boost::weak_ptr<Iso15765NetAdapterReceiveSession>> mReceiveSessions;
    std::shared_ptr<Iso15765NetMessageSpec> mMessageSpec;
};
