#pragma once

#include "comm/net/NoNetAdapterTransmitSession.h"
#include "comm/net/PacketNetLayer.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

// The pass-through network layer: one request becomes one packet and one received packet one indication.
// It keeps one request under way per pair of addresses, answers parameter changes addressed to itself, and
// on a full-duplex packet adapter listens continuously, buffering indications until the loader asks, with
// a deadline per wait. The rest is PacketNetLayer's.
class NoNetAdapter : public PacketNetLayer
{
public:
    // Takes over the packet adapter; throws std::invalid_argument when there is none.
    explicit NoNetAdapter(boost::shared_ptr<PacketAdapter> packetAdapter);
    ~NoNetAdapter() override;

private:
    using Session = boost::shared_ptr<NoNetAdapterTransmitSession>;

    void sendRequest(const Unit& request, NetHandler handler) override;
    void waitForIndication(unsigned int timeoutMs, NetHandler handler) override;
    void cancelLayer() override;

    void doTransmitSessionSendPacket(const Session& session);
    void packetConfirmationHandler(const boost::system::error_code& code, const Packet& packet, const Session& session);

    void waitHalfDuplex(unsigned int timeoutMs, NetHandler handler);
    void packetIndicationHandler(const boost::system::error_code& code, const Packet& packet,
                                 const NetHandler& handler);

    void waitFullDuplex(unsigned int timeoutMs, NetHandler handler);
    void listenForIndication();
    void packetIndicationHandler(const boost::system::error_code& code, const Packet& packet);
    void indicationDeadline(const NetHandler& handler);
    // Ends the full-duplex wait under way, if any: its deadline step runs after the step under way.
    void endWait();
    // The timer waits for the earliest deadline it must see. A wait whose deadline is later than the one
    // the timer waits for leaves it as it is, and the timer, firing early, is set for the wait due then:
    // a loader's stream of waits of one time-out each costs one timer setting per time-out, not per wait.
    void armDeadline();
    void deadlineFired(std::uint64_t generation);
    // Lets go of the timer, so that it holds the io_context no longer.
    void disarmDeadline();

    std::string packetLine(const char* what, const Packet& packet);

    std::deque<boost::shared_ptr<NetDataUnit>> mIndicationBuffer;
    boost::system::error_code mIndicationError;
    // Set once listening met a lost connection; every full-duplex wait then ends with it.
    boost::system::error_code mConnectionLost;
    // Listening ended on a failure; the next wait listens again and keeps the units buffered so far.
    bool mListenFailed = false;
    // The full-duplex wait under way: its handler and the moment it ends (time_point::max(): never).
    struct Wait
    {
        NetHandler handler;
        boost::asio::steady_timer::time_point deadline;
    };
    std::optional<Wait> mWait;
    boost::asio::steady_timer mIndicationDeadline;
    bool mDeadlineArmed = false;
    boost::asio::steady_timer::time_point mArmedFor;
    // Tells the timer's completions apart, so that one overtaken by a later setting does nothing.
    std::uint64_t mArmGeneration = 0;
    std::map<unsigned short, Session> mTransmitSessions;
    bool mHalfDuplex;
};
