/*
 * Pairs outgoing messages and incoming frames with sessions and hands the results to the loader.
 * sendRequest starts a transmit session and, if need be, the listening loop, where
 * packetIndicationHandler passes a frame to routeFrame and then asks for the next. A transmit
 * session waiting for flow control has first claim on a frame; otherwise it goes to the pair's
 * receive session. What receive sessions finish is queued in mIndications, and waitForIndication
 * delivers it through the indication timer. The session maps hold weak pointers, so a session is
 * kept alive by its pending handlers and not by this class.
 */
#include "comm/iso15765/Iso15765NetAdapter.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

namespace
{
// The fill byte of every frame this layer sends.
constexpr unsigned char kPaddingByte = 0xFF;

// Sessions are found by local address (high byte) and peer address (low byte).
unsigned short transmitKey(const NetDataUnit& unit)
{
    // With local address 0xF1 and peer 0x10 a request gives 0xF1 * 256 + 0x10 = 0xF110.
    return static_cast<unsigned short>(unit.mSA * 256 + unit.mTA);
}

unsigned short receiveKey(const PacketDataUnit& frame)
{
    // The peer's answer carries the addresses the other way round, mTA 0xF1 and mSA 0x10, so this
    // order gives 0xF110 again and finds the request's session.
    return static_cast<unsigned short>(frame.mTA * 256 + frame.mSA);
}
} // namespace

Iso15765NetAdapter::Iso15765NetAdapter(boost::shared_ptr<PacketAdapter> packetAdapter)
    : PacketNetLayer(std::move(packetAdapter), "Iso15765NetAdapter", "[NET15765-%1%]:%2%"),
      mIndicationTimer(*mIoContext),
      mMessageSpec(std::make_shared<Iso15765NetMessageSpec>(
          mPacketAdapter->getMaxPacketSize(), std::vector<unsigned char>(), std::vector<unsigned char>{kPaddingByte}))
{
}

Iso15765NetAdapter::~Iso15765NetAdapter()
{
    mTransmitSessions.clear();
    mReceiveSessions.clear();
    mIndicationTimer.cancel();
    mListening.reset();
    mIndications.clear();
}

void Iso15765NetAdapter::sendRequest(const Unit& request, NetHandler handler)
{
    // A first frame has 12 bits for the length, so nothing longer could be announced to the peer.
    if (request->mData.size() > iso15765::kMaxMessageLength)
    {
        log("Excessive packet size.", 1);
        post(std::move(handler), boost::asio::error::message_size);
        return;
    }
    if (request->mData.empty())
    {
        // A single frame of length 0 is one that every receiver refuses: sending it could only be reported
        // as a success that never was.
        log("Empty message refused.", 1);
        post(std::move(handler), boost::asio::error::invalid_argument);
        return;
    }
    log("NDU: " + unitText(request), 1);
    const unsigned short key = transmitKey(*request);
    log((boost::format("New transmit session created: %1%.") % key).str(), 3);
    // One message per address pair at a time: with two, a flow control from the peer could not be
    // matched to its message.
    if (mTransmitSessions.count(key) != 0)
    {
        log("Transmit for this already pending.", 1);
        post(std::move(handler), boost::asio::error::try_again);
        return;
    }
    auto session = boost::make_shared<Iso15765NetAdapterTransmitSession>(
        key, mMessageSpec, mPacketAdapter,
        [this, handler = std::move(handler)](unsigned short sessionKey, const boost::system::error_code& code,
                                             Unit unit) { transmitSessionEnd(sessionKey, code, unit, handler); });
    session->setLogFunction([this](const std::string& text, int level) { log(text, level); });
    // Stored before start, and weakly: the step that start posts owns the session once this
    // function's pointer is gone.
    mTransmitSessions[key] = session;
    session->start(request);
    // A segmented message needs the peer's flow control, so frames must be read even if the loader
    // has not asked for an indication.
    if (!mListening)
    {
        startListening();
    }
}

void Iso15765NetAdapter::transmitSessionEnd(unsigned short key, const boost::system::error_code& code, const Unit& unit,
                                            const NetHandler& handler)
{
    log("NDU: " + unitText(unit), 1);
    // Freed before the handler runs, so that it may send the next message for the same pair at once.
    mTransmitSessions.erase(key);
    handler(code, unit);
}

void Iso15765NetAdapter::startListening()
{
    // Doubles as the flag that reading is under way; both callers test it first, so that a second
    // loop is not started beside the first.
    mListening.emplace(mIoContext->get_executor());
    mPacketAdapter->asyncGetIndication(0, [this](const boost::system::error_code& code, Packet frame)
                                       { packetIndicationHandler(code, frame); });
}

void Iso15765NetAdapter::packetIndicationHandler(const boost::system::error_code& code, const Packet& frame)
{
    if (code)
    {
        // Kept for indicationDeadline: cancelling the timer wakes a waiting loader, which gets
        // this code if no message is queued. With mListening reset, the next send or wait starts
        // reading again.
        mLastPacketError = code;
        logIndicationFailure(code, "Unknown error.");
        mIndicationTimer.cancel();
        mListening.reset();
        return;
    }
    if (!frame)
    {
        log("Empty PDU.", 2);
    }
    else
    {
        if (mLog.admits(2))
        {
            log("[" + mPacketAdapter->getAdapterName() + "] PDU: " + unitText(frame), 2);
        }
        routeFrame(frame);
    }
    if (mListening)
    {
        log("Waiting for next packet indications.", 3);
        mPacketAdapter->asyncGetIndication(0, [this](const boost::system::error_code& nextCode, Packet next)
                                           { packetIndicationHandler(nextCode, next); });
    }
}

void Iso15765NetAdapter::routeFrame(const Packet& frame)
{
    const unsigned short key = receiveKey(*frame);
    const auto transmit = mTransmitSessions.find(key);
    if (transmit != mTransmitSessions.end())
    {
        if (auto session = transmit->second.lock())
        {
            // Refused unless consecutive frames still wait for flow control, so a message that the
            // peer starts during a single-frame send goes on to the receive session.
            if (session->forwardPdu(frame))
            {
                log("Forwarded PDU to transmit session.", 3);
                return;
            }
        }
        else
        {
            // A session whose transmission was aborted ends without calling transmitSessionEnd, so
            // its entry is dropped here.
            mTransmitSessions.erase(transmit);
        }
    }
    receiveSessionFor(key)->forwardPdu(frame);
}

// Returns an owning pointer because a new session has no pending handler yet: with the map's weak
// pointer alone it would be gone before the caller could use it.
boost::shared_ptr<Iso15765NetAdapterReceiveSession> Iso15765NetAdapter::receiveSessionFor(unsigned short key)
{
    const auto entry = mReceiveSessions.find(key);
    if (entry != mReceiveSessions.end())
    {
        if (auto session = entry->second.lock())
        {
            log("Forwarding PDU to active receive session.", 3);
            return session;
        }
        mReceiveSessions.erase(entry);
    }
    log("Forwarding to new receive session.", 3);
    auto session = boost::make_shared<Iso15765NetAdapterReceiveSession>(
        key, mMessageSpec, mPacketAdapter,
        [this](unsigned short sessionKey, const boost::system::error_code& code, Unit unit)
        { receiveSessionEnd(sessionKey, code, unit); });
    session->setLogFunction([this](const std::string& text, int level) { log(text, level); });
    mReceiveSessions[key] = session;
    return session;
}

void Iso15765NetAdapter::receiveSessionEnd(unsigned short key, const boost::system::error_code& code, const Unit& unit)
{
    // A time-out or a broken sequence comes here without a code, as a Confirmation with result
    // Error, and is queued like a message so that the loader learns of it.
    if (!code && unit)
    {
        log("Full message received. Issuing indication.", 1);
        mIndications.push_back(unit);
        mIndicationTimer.cancel();
    }
    std::deque<Packet> held;
    const auto entry = mReceiveSessions.find(key);
    if (entry != mReceiveSessions.end())
    {
        if (auto session = entry->second.lock())
        {
            held = session->takeHeldFrames();
        }
        // Erased before the held frames move on: receiveSessionFor would otherwise return the
        // ended session, which ignores frames.
        mReceiveSessions.erase(entry);
    }
    if (!held.empty())
    {
        // Frames held behind the ended message start the next one, in their order of arrival.
        receiveSessionFor(key)->adoptHeldFrames(std::move(held));
    }
}

void Iso15765NetAdapter::waitForIndication(unsigned int timeoutMs, NetHandler handler)
{
    if (!mListening)
    {
        // Messages left over from an earlier listening are dropped when a wait starts a new one.
        mIndications.clear();
        startListening();
        log("Triggered listening for indication.", 3);
    }
    setIndicationDeadline(mIndicationTimer, timeoutMs, 3);
    mIndicationTimer.async_wait([this, handler = std::move(handler)](const boost::system::error_code& code)
                                { indicationDeadline(code, handler); });
    // The wait is set up even when a message is ready, so that the handler runs later from the
    // io_context and not inside this call. The order matters: cancel ends waits that exist, not
    // ones started afterwards.
    if (!mIndications.empty())
    {
        log("Message already received. Indication deadline canceled.", 3);
        mIndicationTimer.cancel();
    }
}

void Iso15765NetAdapter::indicationDeadline(const boost::system::error_code& code, const NetHandler& handler)
{
    // Whatever ended the wait, its handler runs once here and the queue decides what it gets.
    log(code == boost::asio::error::operation_aborted ? "indicationDeadline canceled or rescheduled."
                                                      : "indicationDeadline expired.",
        3);
    // Queued messages go first, one per wait; a stored packet error is reported once and then
    // cleared. A wait cancelled with neither at hand ends as timed_out too.
    if (mIndications.empty())
    {
        if (mLastPacketError)
        {
            const boost::system::error_code stored = mLastPacketError;
            mLastPacketError = boost::system::error_code();
            handler(stored, Unit());
            return;
        }
        log("NDU indication deadline - no data.", 2);
        handler(boost::asio::error::timed_out, Unit());
        return;
    }
    Unit unit = mIndications.front();
    mIndications.pop_front();
    log("NDU: " + unitText(unit), 2);
    handler(boost::system::error_code(), unit);
}

void Iso15765NetAdapter::cancelLayer()
{
    // Timers are stopped so that no session reports a time-out for a message that is being
    // cancelled.
    mIndicationTimer.cancel();
    for (const auto& entry : mTransmitSessions)
    {
        if (auto session = entry.second.lock())
        {
            session->cancelTimers();
        }
    }
    for (const auto& entry : mReceiveSessions)
    {
        if (auto session = entry.second.lock())
        {
            session->cancelTimers();
        }
    }
    // The packet adapter's cancel that follows ends the frames in flight with operation_aborted; their
    // sessions end silently.
}
