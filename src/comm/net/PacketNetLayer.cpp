/*
 * Moves a loader's requests, indication waits and cancels from the calling thread onto the packet
 * adapter's io_context and sorts them there. Requests pass through putOnIoContext, which answers
 * or forwards parameter changes itself and hands the rest to the derived layer's sendRequest;
 * waits go straight to the derived waitForIndication. Results come back through the loader's
 * handler, called from a posted step or from a packet adapter completion. The cancel state, the
 * error counters and the log handler bypass that queue and are reached directly from the caller.
 */
#include "comm/net/PacketNetLayer.h"

#include "comm/bridge/OwnerSteps.h"

#include <boost/asio/error.hpp>
#include <boost/format.hpp>
#include <chrono>
#include <stdexcept>

namespace
{
// Runs inside the constructor's initialiser list, so a missing adapter or io_context throws before
// any step can be posted, and the other methods use both pointers unchecked.
boost::asio::io_context* ioContextOf(const boost::shared_ptr<PacketAdapter>& packetAdapter, const char* layerName)
{
    if (!packetAdapter || packetAdapter->getIoContext() == nullptr)
    {
        throw std::invalid_argument(std::string(layerName) + " needs a packet adapter with an io_context");
    }
    return packetAdapter->getIoContext();
}
} // namespace

// The io_context is looked up through the member mPacketAdapter, because the parameter has been
// moved from by then. This relies on mPacketAdapter being declared before mIoContext in the class.
PacketNetLayer::PacketNetLayer(boost::shared_ptr<PacketAdapter> packetAdapter, const char* layerName,
                               std::string logFormat)
    : mLog(std::move(logFormat)), mPacketAdapter(std::move(packetAdapter)),
      mIoContext(ioContextOf(mPacketAdapter, layerName))
{
}

PacketNetLayer::~PacketNetLayer()
{
    // The work guard refers to the adapter's io_context, so it goes before the reference to the
    // adapter does.
    mListening.reset();
    mPacketAdapter.reset();
    mLog.releaseLogHandler();
}

void PacketNetLayer::asyncPutRequest(const boost::shared_ptr<NetDataUnit>& request, NetHandler handler)
{
    // The closure is mutable so that the handler can be moved out of it when the step runs.
    postOwnerStep(*mIoContext, [this, request, handler = std::move(handler)]() mutable
                  { putOnIoContext(request, std::move(handler)); });
}

void PacketNetLayer::asyncGetIndication(unsigned int timeoutMs, NetHandler handler)
{
    postOwnerStep(*mIoContext, [this, timeoutMs, handler = std::move(handler)]() mutable
                  { waitForIndication(timeoutMs, std::move(handler)); });
}

void PacketNetLayer::cancel()
{
    // A second cancel made before the first one's step has run can still pass this check, so
    // cancelLayer must stand being called twice.
    if (mPacketAdapter->isCanceled())
    {
        return;
    }
    postOwnerStep(*mIoContext, [this]() { cancelOnIoContext(); });
    log("Cancel has been scheduled", 1);
}

bool PacketNetLayer::isCanceled()
{
    return mPacketAdapter->isCanceled();
}

void PacketNetLayer::getErrorCounters(int* first, int* second)
{
    mPacketAdapter->getErrorCounters(first, second);
}

boost::asio::io_context* PacketNetLayer::getIoContext()
{
    return mIoContext;
}

void PacketNetLayer::setLogHandler(boost::function<void(std::string)> handler, int level, int packetLevel)
{
    mLog.setLogHandler(handler, level);
    mPacketAdapter->setLogHandler(handler, packetLevel);
}

void PacketNetLayer::putOnIoContext(const Unit& request, NetHandler handler)
{
    // Tested when the step runs, not when the request was put, so a request still queued when the
    // cancel takes effect is dropped too. Coming first, it also leaves a null request unanswered
    // after a cancel.
    if (mPacketAdapter->isCanceled())
    {
        return; // discarded: the handler is released uncalled
    }
    if (!request)
    {
        post(std::move(handler), boost::asio::error::invalid_argument);
        return;
    }
    if (request->mType == NetDataUnit::ChangeParameterRequest)
    {
        changeParameter(request, std::move(handler));
        return;
    }
    sendRequest(request, std::move(handler));
}

void PacketNetLayer::changeParameter(const Unit& request, NetHandler handler)
{
    // A request with mTA 14 ends here with a success code but an Error result, so the loader has
    // to look at the unit as well as the code.
    if (request->mTA == kNetLayerAddress)
    {
        // This layer has no parameters of its own, whatever the request names.
        post(std::move(handler), boost::system::error_code(),
             NetDataUnit::getSharedInstance(NetDataUnit::ChangeParameterConfirmation, NetDataUnit::Error, request->mTA,
                                            request->mSA));
        return;
    }
    auto packet = PacketDataUnit::getSharedInstance(PacketDataUnit::ChangeParameterRequest, request->mData,
                                                    request->mTA, request->mSA);
    mPacketAdapter->asyncPutRequest(
        packet, [this, handler = std::move(handler)](const boost::system::error_code& code, Packet answer)
        { parameterChanged(code, answer, handler); });
}

void PacketNetLayer::parameterChanged(const boost::system::error_code& code, const Packet& packet,
                                      const NetHandler& handler)
{
    // A success without a unit is a broken packet adapter, not an answer.
    const boost::system::error_code checked = !code && !packet ? boost::asio::error::fault : code;
    // Stays empty on a failure code, as NetHandler promises.
    Unit unit;
    if (!checked)
    {
        const auto result = packet->mResult != PacketDataUnit::Ok ? NetDataUnit::Error : NetDataUnit::Ok;
        unit =
            NetDataUnit::getSharedInstance(NetDataUnit::ChangeParameterConfirmation, result, packet->mTA, packet->mSA);
    }
    if (checked == boost::asio::error::operation_aborted)
    {
        log("Operation aborted.", 1);
    }
    handler(checked, unit);
}

void PacketNetLayer::cancelOnIoContext()
{
    // Released before cancelLayer, because a layer may test mListening there: NoNetAdapter's
    // endWait lets its timer go only when the guard is absent.
    mListening.reset();
    cancelLayer();
    // The packet adapter ends its operations under way with its own code; their completions end what the
    // layer has left.
    mPacketAdapter->cancel();
    log("Canceled", 1);
}

void PacketNetLayer::post(NetHandler handler, const boost::system::error_code& code, Unit unit)
{
    // The step owns handler, code and unit, since the caller's references may be gone when it
    // runs.
    postOwnerStep(*mIoContext, [handler = std::move(handler), code, unit = std::move(unit)]() { handler(code, unit); });
}

void PacketNetLayer::log(const std::string& message, int level) const
{
    mLog.log(message, level);
}

void PacketNetLayer::log(const char* message, int level) const
{
    mLog.log(message, level);
}

void PacketNetLayer::logIndicationFailure(const boost::system::error_code& code, const std::string& otherText) const
{
    // A timed_out code has no branch of its own and is logged with otherText.
    if (code == boost::asio::error::connection_reset)
    {
        log("packetIndicationHandler: Connection reset.", 1);
    }
    else if (code == boost::asio::error::operation_aborted)
    {
        log("packetIndicationHandler: Operation aborted.", 1);
    }
    else if (code == boost::asio::error::try_again)
    {
        log("packetIndicationHandler: Try again.", 1);
    }
    else
    {
        log("packetIndicationHandler: " + otherText, 1);
    }
}

void PacketNetLayer::setIndicationDeadline(boost::asio::steady_timer& deadline, unsigned int timeoutMs, int level) const
{
    // Setting the expiry ends a wait still pending; its deadline step runs before the next one's.
    logIndicationDeadline(timeoutMs, level);
    // Zero needs its own branch: an expiry of now plus 0 ms would end the wait at once instead of
    // never. Only the expiry is set here; starting the timer's wait is left to the caller.
    if (timeoutMs != 0)
    {
        deadline.expires_after(std::chrono::milliseconds(timeoutMs));
    }
    else
    {
        deadline.expires_at(boost::asio::steady_timer::time_point::max());
    }
}

void PacketNetLayer::logIndicationDeadline(unsigned int timeoutMs, int level) const
{
    // Asked first so that the line is not formatted for a level that would be dropped.
    if (!mLog.admits(level))
    {
        return;
    }
    if (timeoutMs != 0)
    {
        log((boost::format("Indication wait time set to %1% ms.") % timeoutMs).str(), level);
    }
    else
    {
        log("Indication wait time set to inf.", level);
    }
}
