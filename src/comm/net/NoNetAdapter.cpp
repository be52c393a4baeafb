#include "comm/net/NoNetAdapter.h"

#include "comm/bridge/OwnerSteps.h"

#include <boost/asio/error.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <sstream>

namespace
{
// Lets each step know its packet; a success without one is a broken packet adapter, not a unit.
boost::system::error_code checkedCode(const boost::system::error_code& code,
                                      const boost::shared_ptr<PacketDataUnit>& packet)
{
    if (!code && !packet)
    {
        return boost::asio::error::fault;
    }
    return code;
}

NetDataUnit::NetDataUnitResult resultOf(const PacketDataUnit& packet)
{
    return packet.mResult != PacketDataUnit::Ok ? NetDataUnit::Error : NetDataUnit::Ok;
}

template <class Unit> std::string textOf(const boost::shared_ptr<Unit>& unit)
{
    std::ostringstream text;
    text << unit;
    return text.str();
}
} // namespace

NoNetAdapter::NoNetAdapter(boost::shared_ptr<PacketAdapter> packetAdapter)
    : PacketNetLayer(std::move(packetAdapter), "NoNetAdapter", "[NONET%1%]:%2%"), mIndicationDeadline(*mIoContext),
      mHalfDuplex(!mPacketAdapter->isFullDuplex())
{
}

NoNetAdapter::~NoNetAdapter()
{
    // Handlers of requests held only here are released uncalled.
    mTransmitSessions.clear();
    mWait.reset();
    disarmDeadline();
    mListening.reset();
    mIndicationBuffer.clear();
}

void NoNetAdapter::waitForIndication(unsigned int timeoutMs, NetHandler handler)
{
    if (mHalfDuplex)
    {
        waitHalfDuplex(timeoutMs, std::move(handler));
    }
    else
    {
        waitFullDuplex(timeoutMs, std::move(handler));
    }
}

void NoNetAdapter::sendRequest(const Unit& request, NetHandler handler)
{
    if (request->mData.size() > mPacketAdapter->getMaxPacketSize())
    {
        log("Excessive packet size.", 1);
        post(std::move(handler), boost::asio::error::message_size);
        return;
    }
    const auto key = static_cast<unsigned short>(request->mTA + 256 * request->mSA);
    if (mLog.admits(1))
        log((boost::format("New transmit session created: %1%.") % key).str(), 1);
    if (mTransmitSessions.count(key) != 0)
    {
        log("Transmit for this already pending.", 1);
        post(std::move(handler), boost::asio::error::try_again);
        return;
    }
    auto session = boost::make_shared<NoNetAdapterTransmitSession>(key, std::move(handler));
    mTransmitSessions[key] = session;
    // Whatever the loader's unit type, the packet is a request.
    session->mTransmitBuffer.push_back(
        PacketDataUnit::getSharedInstance(PacketDataUnit::Request, request->mData, request->mTA, request->mSA));
    log("Pushed request into transmit buffer.", 1);
    postOwnerStep(*mIoContext, [this, session]() { doTransmitSessionSendPacket(session); });
}

void NoNetAdapter::doTransmitSessionSendPacket(const Session& session)
{
    if (session->mTransmitBuffer.empty())
    {
        log("doTransmitSessionSendPacket - nothing to send.", 1);
        return;
    }
    Packet packet = session->mTransmitBuffer.front();
    session->mTransmitBuffer.pop_front();
    log("Popped request from transmit buffer.", 1);
    if (!packet)
    {
        log("doTransmitSessionSendPacket - nothing to send.", 1);
        return;
    }
    if (mLog.level() > 1)
    {
        log(textOf(packet), 2);
    }
    mPacketAdapter->asyncPutRequest(packet, [this, session](const boost::system::error_code& code, Packet answer)
                                    { packetConfirmationHandler(code, answer, session); });
    log("Transmission requested.", 1);
}

void NoNetAdapter::packetConfirmationHandler(const boost::system::error_code& code, const Packet& packet,
                                             const Session& session)
{
    if (mLog.level() < 2)
    {
        log("Transmission confirmed.", 1);
    }
    else
    {
        log(packetLine("] Packet confirmation: ", packet), 2);
    }
    // Freed before the handler runs, so that it may send the next request for the same pair at once.
    mTransmitSessions.erase(session->mKey);
    const boost::system::error_code checked = checkedCode(code, packet);
    if (checked)
    {
        session->mHandler(checked, boost::shared_ptr<NetDataUnit>());
        return;
    }
    // The outcome travels in the result; a confirmation packet's payload never reaches the loader.
    session->mHandler(checked, NetDataUnit::getSharedInstance(NetDataUnit::Confirmation, resultOf(*packet), packet->mTA,
                                                              packet->mSA));
}

void NoNetAdapter::waitHalfDuplex(unsigned int timeoutMs, NetHandler handler)
{
    // A cancelled packet adapter answers at once; holding work for it would keep the io_context running.
    if (!mListening && !mPacketAdapter->isCanceled())
    {
        mListening.emplace(mIoContext->get_executor());
    }
    mPacketAdapter->asyncGetIndication(
        timeoutMs, [this, handler = std::move(handler)](const boost::system::error_code& code, Packet packet)
        { packetIndicationHandler(code, packet, handler); });
}

void NoNetAdapter::packetIndicationHandler(const boost::system::error_code& code, const Packet& packet,
                                           const NetHandler& handler)
{
    const boost::system::error_code checked = checkedCode(code, packet);
    if (checked)
    {
        logIndicationFailure(checked, checked.to_string());
        if (mPacketAdapter->isCanceled())
        {
            mListening.reset();
        }
        handler(checked, boost::shared_ptr<NetDataUnit>());
        return;
    }
    if (mLog.level() > 1)
    {
        log(packetLine("] Packet indication: ", packet), 2);
    }
    handler(checked, NetDataUnit::getSharedInstance(NetDataUnit::Indication, packet->mData, packet->mTA, packet->mSA));
}

void NoNetAdapter::waitFullDuplex(unsigned int timeoutMs, NetHandler handler)
{
    if (mPacketAdapter->isCanceled())
    {
        // Listening again would only collect the adapter's immediate aborts: end a wait still pending and
        // answer this one as a cancelled adapter does.
        mListening.reset();
        endWait();
        post(std::move(handler), boost::asio::error::operation_aborted);
        return;
    }
    if (!mListening && !mConnectionLost)
    {
        mListening.emplace(mIoContext->get_executor());
        // Units from before a cancel are stale; units from before a failed listen are still the device's.
        if (!mListenFailed)
        {
            mIndicationBuffer.clear();
        }
        mListenFailed = false;
        listenForIndication();
        log("Triggered listening for indication.", 1);
    }
    logIndicationDeadline(timeoutMs, 1);
    // A wait still pending ends first; its deadline step runs before this one's.
    endWait();
    mWait = Wait{std::move(handler), timeoutMs == 0 ? boost::asio::steady_timer::time_point::max()
                                                    : boost::asio::steady_timer::clock_type::now() +
                                                          std::chrono::milliseconds(timeoutMs)};
    if (!mIndicationBuffer.empty())
    {
        log("Message already received. Indication deadline canceled.", 1);
        endWait();
    }
    else if (mConnectionLost)
    {
        // Nothing more can arrive: the wait gets the lost connection's code now.
        endWait();
    }
    else
    {
        armDeadline();
    }
}

void NoNetAdapter::endWait()
{
    if (mWait)
    {
        NetHandler handler = std::move(mWait->handler);
        mWait.reset();
        postOwnerStep(*mIoContext, [this, handler = std::move(handler)]() { indicationDeadline(handler); });
    }
    if (!mListening)
    {
        disarmDeadline();
    }
}

void NoNetAdapter::armDeadline()
{
    const boost::asio::steady_timer::time_point deadline = mWait->deadline;
    if (deadline == boost::asio::steady_timer::time_point::max() || (mDeadlineArmed && mArmedFor <= deadline))
    {
        return;
    }
    mDeadlineArmed = true;
    mArmedFor = deadline;
    const std::uint64_t generation = ++mArmGeneration;
    mIndicationDeadline.expires_at(deadline);
    mIndicationDeadline.async_wait(
        [this, generation](const boost::system::error_code& code)
        {
            // A setting or a release came first (the layer may be gone by then): nothing is due.
            if (code != boost::asio::error::operation_aborted)
            {
                deadlineFired(generation);
            }
        });
}

void NoNetAdapter::deadlineFired(std::uint64_t generation)
{
    if (generation != mArmGeneration)
    {
        return;
    }
    mDeadlineArmed = false;
    if (!mWait)
    {
        return;
    }
    if (mWait->deadline > boost::asio::steady_timer::clock_type::now())
    {
        armDeadline();
        return;
    }
    NetHandler handler = std::move(mWait->handler);
    mWait.reset();
    indicationDeadline(handler);
}

void NoNetAdapter::disarmDeadline()
{
    if (!mDeadlineArmed)
    {
        return;
    }
    mDeadlineArmed = false;
    ++mArmGeneration;
    mIndicationDeadline.cancel();
}

void NoNetAdapter::listenForIndication()
{
    mPacketAdapter->asyncGetIndication(0, [this](const boost::system::error_code& code, Packet packet)
                                       { packetIndicationHandler(code, packet); });
}

void NoNetAdapter::packetIndicationHandler(const boost::system::error_code& code, const Packet& packet)
{
    const boost::system::error_code checked = checkedCode(code, packet);
    if (checked)
    {
        mIndicationError = checked;
        if (checked == boost::asio::error::connection_reset)
        {
            endWait();
        }
        logIndicationFailure(checked, "Unknown error.");
    }
    else
    {
        if (mLog.level() > 1)
        {
            log(packetLine("] Packet indication: ", packet), 2);
        }
        mIndicationBuffer.push_back(
            NetDataUnit::getSharedInstance(NetDataUnit::Indication, packet->mData, packet->mTA, packet->mSA));
        endWait();
        log("Message received. Indication deadline canceled.", 1);
    }
    if (checked == boost::asio::error::operation_aborted || mPacketAdapter->isCanceled())
    {
        // A cancelled adapter answers every wait at once: listening on would spin the io_context for ever.
        // A wait still pending gets the stored failure now.
        mListening.reset();
        endWait();
        return;
    }
    if (checked && checked != boost::asio::error::timed_out)
    {
        // A failure that is not the passing of time comes back at once when asked again; listening on would
        // spin and log a line per turn. A lost connection stays lost: this wait and every later one get its
        // code. After any other failure the next wait listens again.
        mListening.reset();
        if (checked == boost::asio::error::connection_reset)
        {
            mConnectionLost = checked;
        }
        else
        {
            mListenFailed = true;
        }
        // A wait still pending ends at its deadline; with none the timer is let go.
        if (!mWait)
        {
            disarmDeadline();
        }
        return;
    }
    if (mListening)
    {
        log("Waiting for next indications.", 1);
        listenForIndication();
    }
}

void NoNetAdapter::indicationDeadline(const NetHandler& handler)
{
    if (mIndicationBuffer.empty())
    {
        if (mConnectionLost)
        {
            handler(mConnectionLost, boost::shared_ptr<NetDataUnit>());
            return;
        }
        if (mIndicationError)
        {
            const boost::system::error_code stored = mIndicationError;
            mIndicationError = boost::system::error_code();
            handler(stored, boost::shared_ptr<NetDataUnit>());
            return;
        }
        log("Indication deadline - no data.", 1);
        handler(boost::asio::error::timed_out, boost::shared_ptr<NetDataUnit>());
        return;
    }
    boost::shared_ptr<NetDataUnit> unit = mIndicationBuffer.front();
    mIndicationBuffer.pop_front();
    if (mLog.level() == 2)
    {
        log("Ndu received (at indication deadline) " + textOf(unit), 2);
    }
    else
    {
        log("Ndu received (at indication deadline).", 1);
    }
    handler(boost::system::error_code(), unit);
}

void NoNetAdapter::cancelLayer()
{
    // The packet adapter's cancel that follows ends the transmit sessions left here.
    endWait();
    disarmDeadline();
}

std::string NoNetAdapter::packetLine(const char* what, const Packet& packet)
{
    return "[" + mPacketAdapter->getAdapterName() + what + textOf(packet);
}
