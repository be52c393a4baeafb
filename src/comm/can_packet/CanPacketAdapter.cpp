/*
 * Turns packet requests into CAN frames, and sent or received frames into confirmations and
 * indications. A public asynchronous call posts a step to the owner io_context; the step starts a
 * bridge operation, whose completion enters sendEnd or receiveEnd, and a successful result leaves
 * through deliver, which may hold it on a timer. Both hops go through guarded, so an adapter that
 * has been destroyed is not touched. Parameter requests branch off before the bridge and change
 * the identifier table, the delays or the port; an address pair must be registered by "canid"
 * before a request can use it.
 */
#include "comm/can_packet/CanPacketAdapter.h"

#include "comm/bridge/OwnerSteps.h"
#include "comm/packet/ParameterMessage.h"
#include "image/JsonParse.h"

#include <boost/asio/error.hpp>
#include <chrono>
#include <iostream>
#include <sstream>

namespace
{
const boost::system::error_code kAborted = boost::asio::error::operation_aborted;

// Keeps a step from running on an adapter that is gone; the handler then learns of the abort.
template <typename Step> auto guarded(boost::weak_ptr<PacketAdapter> self, PacketHandler handler, Step step)
{
    // Captures the adapter weakly, so pending work does not keep it alive. The call moves the
    // handler out, so the returned callable is good for one call only.
    return [self = std::move(self), handler = std::move(handler), step = std::move(step)](auto&&... args) mutable
    {
        // Held until the step returns, so the adapter cannot be destroyed in the middle of it.
        const boost::shared_ptr<PacketAdapter> locked = self.lock();
        if (!locked)
        {
            handler(kAborted, boost::shared_ptr<PacketDataUnit>());
            return;
        }
        // The downcast holds because each user of guarded passes the weak_from_this() of a
        // CanPacketAdapter.
        step(static_cast<CanPacketAdapter&>(*locked), std::move(handler), std::forward<decltype(args)>(args)...);
    };
}

// Standard error: a program's standard output carries its progress records.
void reportMissingAddress(const char* what, unsigned char address)
{
    std::cerr << what << static_cast<char>(address) << std::endl;
}
} // namespace

// Needs a non-null bridge. mIoContext is declared before mCanIo and so is initialised first, while
// canIo has not yet been moved from; swapping the two members would break this.
CanPacketAdapter::CanPacketAdapter(boost::shared_ptr<CanBridge> canIo, std::size_t maxPacketSize)
    : mLog("[CAN-%1%]:%2%"), mIoContext(canIo->getIoContext()), mCanIo(std::move(canIo)),
      mDeliveries(std::make_shared<DeliveryTimers>()), mMaxPacketSize(maxPacketSize)
{
}

CanPacketAdapter::~CanPacketAdapter()
{
    // Delayed handlers still run later, with operation_aborted; they hold no pointer to the
    // adapter, only a weak one to the timer list.
    abortDeliveries();
}

void CanPacketAdapter::cancel()
{
    // Posted because doCancel works on the timer list, which the owner's steps use without a lock.
    // There is no handler to inform, so a vanished adapter simply makes the step do nothing.
    postOwnerStep(mIoContext,
                  [self = weak_from_this()]
                  {
                      if (const boost::shared_ptr<PacketAdapter> locked = self.lock())
                          static_cast<CanPacketAdapter&>(*locked).doCancel();
                  });
    mLog.log("Cancel has been scheduled", 1);
}

bool CanPacketAdapter::isCanceled()
{
    // Asks the bridge, which is cancelled only when the posted step runs, so this may still be
    // false just after cancel() returns.
    return mCanIo->isCanceled();
}

void CanPacketAdapter::asyncPutRequest(const boost::shared_ptr<PacketDataUnit>& request, PacketHandler handler)
{
    // The step shares the request and does not copy it, so the caller must leave it unchanged
    // until the handler runs.
    postOwnerStep(mIoContext, guarded(weak_from_this(), std::move(handler),
                                      [request](CanPacketAdapter& self, PacketHandler h)
                                      { self.doAsyncPutRequest(request, std::move(h)); }));
}

void CanPacketAdapter::asyncGetIndication(unsigned int timeoutMs, PacketHandler handler)
{
    // Only the time-out travels with the step; the deadline is computed when the step runs, so
    // time spent in the queue does not count against it.
    postOwnerStep(mIoContext, guarded(weak_from_this(), std::move(handler),
                                      [timeoutMs](CanPacketAdapter& self, PacketHandler h)
                                      { self.doAsyncGetIndication(timeoutMs, std::move(h)); }));
}

void CanPacketAdapter::getErrorCounters(int* first, int* second)
{
    writeErrorCounters(first, second, 0);
}

boost::asio::io_context* CanPacketAdapter::getIoContext()
{
    return &mIoContext;
}

std::size_t CanPacketAdapter::getMaxPacketSize()
{
    return mMaxPacketSize;
}

std::string CanPacketAdapter::getAdapterName()
{
    // The local reference keeps the port alive during getName() even if the bridge lets go of it
    // meanwhile.
    const boost::shared_ptr<CanAdapter> port = mCanIo->getAdapter();
    return port ? port->getName() : std::string(kCanceledAdapterName);
}

bool CanPacketAdapter::isFullDuplex()
{
    return true;
}

void CanPacketAdapter::setLogHandler(boost::function<void(std::string)> handler, int level)
{
    mLog.setLogHandler(std::move(handler), level);
}

void CanPacketAdapter::doAsyncPutRequest(const Unit& request, PacketHandler handler)
{
    if (!request)
    {
        postOwnerStep(mIoContext, [handler] { handler(boost::asio::error::invalid_argument, Unit()); });
        return;
    }
    if (request->mType == PacketDataUnit::ChangeParameterRequest)
    {
        changeParameter(request, std::move(handler));
        return;
    }

    const std::optional<CanIdentifierTable::Identifier> identifier =
        mLookup.findIdentifier(request->mSA, request->mTA);
    // A payload that no frame of this channel holds is refused like a pair without an identifier.
    const bool fits = request->mData.size() <= mMaxPacketSize && request->mData.size() <= CanMessage::kMaxLength;
    // With a maximum of 8, a payload of 8 bytes passes and one of 9 is refused, even for a known
    // pair.
    if (!identifier || !fits)
    {
        // Names the source when no pair starts from it, the target when only that is unknown; a
        // payload that is merely too long prints neither.
        if (!mLookup.hasSource(request->mSA))
            reportMissingAddress("No SA in CAN lookup ", request->mSA);
        else if (!identifier)
            reportMissingAddress("No TA in CAN lookup ", request->mTA);
        postOwnerStep(mIoContext, [handler] { handler(boost::asio::error::invalid_argument, Unit()); });
        return;
    }

    const boost::shared_ptr<CanMessage> frame = CanMessage::getSharedInstance(
        identifier->id, static_cast<unsigned int>(request->mData.size()), identifier->extended);
    // The size test above is what limits this copy to kMaxLength bytes.
    std::copy(request->mData.begin(), request->mData.end(), frame->mData);
    logFrame("Request: ", frame);
    mLog.log("Calling CAN async write.", 3);
    // One deadline covers both taking and confirming the frame. The completion keeps its own
    // reference to the frame, since sendEnd finds the address pair through its identifier.
    mCanIo->asyncWrite(frame, canDeadlineAfter(kWriteTimeoutMs),
                       guarded(weak_from_this(), std::move(handler),
                               [frame](CanPacketAdapter& self, PacketHandler h, const boost::system::error_code& code)
                               { self.sendEnd(code, frame, std::move(h)); }));
}

void CanPacketAdapter::changeParameter(const Unit& request, PacketHandler handler)
{
    const std::string payload = request->getDataAsString();
    if (mLog.admits(1))
        mLog.log("Parameter change requests: " + payload, 1);
    // The parameter is applied while the arguments are evaluated, so its effect is in place before
    // the confirmation is posted.
    postParameterConfirmation(mIoContext, *request, applyParameter(payload), std::move(handler));
}

bool CanPacketAdapter::applyParameter(const std::string& payload)
{
    // Tells "not a canid message" from "canid refused"; both return false, but only the first may
    // go on to the rules below.
    bool wasCanId = false;
    const bool canIdAccepted = applyCanId(payload, wasCanId);
    if (wasCanId)
        return canIdAccepted;

    const auto delaySetter = [](std::uint32_t& delay)
    {
        // The reference captured is to the member passed in, not to this lambda's own parameter,
        // so the setter stays valid after the return.
        return [&delay](const rapidjson::Value& value)
        {
            // Negative delays would be stored as weeks-long waits.
            if (!value.IsInt() || value.GetInt() < 0)
                return false;
            // Counts for later deliveries; a timer already running keeps the delay it started
            // with.
            delay = static_cast<std::uint32_t>(value.GetInt());
            return true;
        };
    };
    const std::vector<ParameterRule> rules = {
        {"baudrate", ParameterKind::Integer,
         [this](const rapidjson::Value& value)
         {
             // Fetched anew for each message, as cancelling the bridge releases the port; without
             // one the parameter is refused. IsUint() comes first, so GetUint() is not reached for
             // a negative number.
             const boost::shared_ptr<CanAdapter> port = mCanIo->getAdapter();
             return value.IsUint() && port && port->setBaudRate(value.GetUint());
         }},
        {"buson", ParameterKind::Boolean,
         [this](const rapidjson::Value& value)
         {
             const boost::shared_ptr<CanAdapter> port = mCanIo->getAdapter();
             if (!port)
                 return false;
             return value.GetBool() ? port->goBusOn() : port->goBusOff();
         }},
        {"tx_delay_ms", ParameterKind::Integer, delaySetter(mTxDelayMs)},
        {"rx_delay_ms", ParameterKind::Integer, delaySetter(mRxDelayMs)},
    };
    return applyParameterMessage(payload, rules);
}

// "canid" carries its values beside "param" rather than in "value", so it is read here.
bool CanPacketAdapter::applyCanId(const std::string& payload, bool& wasCanId)
{
    rapidjson::Document message;
    // Unreadable text leaves wasCanId false, so applyParameter hands it on to the general rules.
    if (!parseJson(message, payload) || !message.IsObject())
        return false;
    const auto param = message.FindMember("param");
    if (param == message.MemberEnd() || !param->value.IsString() || std::string(param->value.GetString()) != "canid")
        return false;
    // Set before the other members are checked, so a canid message that lacks one is refused
    // outright.
    wasCanId = true;

    const auto sa = message.FindMember("sa");
    const auto ta = message.FindMember("ta");
    const auto id = message.FindMember("id");
    const auto isext = message.FindMember("isext");
    // The end tests must come first: a missing member yields MemberEnd(), which must not be
    // dereferenced.
    if (sa == message.MemberEnd() || ta == message.MemberEnd() || id == message.MemberEnd() ||
        isext == message.MemberEnd() || !sa->value.IsUint64() || !ta->value.IsUint64() || !id->value.IsUint() ||
        !isext->value.IsBool())
        return false;
    // Only the low eight bits of an address count: 497 (0x1F1) is stored as 241 (0xF1).
    return mLookup.add(static_cast<std::uint8_t>(sa->value.GetUint64() & 0xFF),
                       static_cast<std::uint8_t>(ta->value.GetUint64() & 0xFF),
                       {id->value.GetUint(), isext->value.GetBool()});
}

void CanPacketAdapter::sendEnd(const boost::system::error_code& code, const boost::shared_ptr<CanMessage>& frame,
                               PacketHandler handler)
{
    mLog.log("CAN async send end.", 3);
    // The pair comes from the frame's identifier, not from the request, so it is the one the table
    // first stored for that identifier.
    const CanIdentifierTable::Addresses pair = mLookup.findAddresses(frame->mId, frame->mExtended);
    // An abort carries no unit, whereas a time-out or fault below comes with an Error
    // confirmation.
    if (code == boost::asio::error::operation_aborted)
    {
        handler(code, Unit());
        return;
    }
    if (code)
    {
        // Goes out at once: the transmit delay applies only to successful confirmations.
        handler(code, PacketDataUnit::getSharedInstance(PacketDataUnit::Confirmation, PacketDataUnit::Error, pair.ta,
                                                        pair.sa));
        return;
    }
    logFrame("Confirmation: ", frame);
    deliver(mTxDelayMs, std::move(handler),
            PacketDataUnit::getSharedInstance(PacketDataUnit::Confirmation, PacketDataUnit::Ok, pair.ta, pair.sa));
}

void CanPacketAdapter::doAsyncGetIndication(unsigned int timeoutMs, PacketHandler handler)
{
    mLog.log("Calling CAN async read.", 3);
    // Each call asks for a single frame, so the user must call again to get the next one.
    mCanIo->asyncRead(canDeadlineAfter(timeoutMs),
                      guarded(weak_from_this(), std::move(handler),
                              [](CanPacketAdapter& self, PacketHandler h, const boost::system::error_code& code,
                                 boost::shared_ptr<CanMessage> frame) { self.receiveEnd(code, frame, std::move(h)); }));
}

void CanPacketAdapter::receiveEnd(const boost::system::error_code& code, const boost::shared_ptr<CanMessage>& frame,
                                  PacketHandler handler)
{
    mLog.log("CAN async receive end.", 3);
    if (code)
    {
        // Time-outs arrive here too, as a code without a unit, and are not held back by the
        // receive delay.
        handler(code, Unit());
        return;
    }
    logFrame("Indication: ", frame);
    const CanIdentifierTable::Addresses pair = mLookup.findAddresses(frame->mId, frame->mExtended);
    // The length is whatever the port filled in; the limit keeps the copy below within kMaxLength
    // bytes.
    const unsigned int length = std::min(frame->mLength, CanMessage::kMaxLength);
    Unit indication =
        PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, std::vector<unsigned char>(frame->mData, frame->mData + length),
                                          pair.ta, pair.sa);
    deliver(mRxDelayMs, std::move(handler), std::move(indication));
}

void CanPacketAdapter::doCancel()
{
    // Ends the reads and writes in the bridge; results already waiting on a delay are outside it
    // and need the second call.
    mCanIo->cancel();
    abortDeliveries();
    mLog.log("Canceled", 1);
}

void CanPacketAdapter::deliver(std::uint32_t delayMs, PacketHandler handler, Unit unit)
{
    if (delayMs == 0)
    {
        // Without a delay the handler runs inside this call, so it may start new operations before
        // deliver returns.
        handler(boost::system::error_code(), std::move(unit));
        return;
    }
    // One timer per delivery lets delays overlap; setting a new expiry on a shared timer would
    // cancel the wait already on it.
    auto timer = std::make_shared<boost::asio::steady_timer>(mIoContext, std::chrono::milliseconds(delayMs));
    mDeliveries->push_back(timer);
    // The wait handler owns the timer, which therefore survives being dropped from the list. The
    // list is captured weakly because it may be gone with the adapter by then.
    timer->async_wait(
        [timer, deliveries = std::weak_ptr<DeliveryTimers>(mDeliveries), handler = std::move(handler),
         unit = std::move(unit)](const boost::system::error_code& code) mutable
        {
            // Taken off the list before the handler runs; after abortDeliveries it is no longer
            // there and remove does nothing.
            if (const std::shared_ptr<DeliveryTimers> pending = deliveries.lock())
                pending->remove(timer);
            handler(code, std::move(unit));
        });
}

void CanPacketAdapter::abortDeliveries()
{
    DeliveryTimers pending;
    // Swapped out first, so the member list is empty at once. cancel() only queues the wait
    // handlers; a delay that has expired with its handler already queued still delivers with
    // success.
    pending.swap(*mDeliveries);
    for (const std::shared_ptr<boost::asio::steady_timer>& timer : pending)
        timer->cancel();
}

void CanPacketAdapter::logFrame(const char* prefix, const boost::shared_ptr<CanMessage>& frame) const
{
    // Spares formatting the frame when nobody would see the text.
    if (!mLog.admits(1))
        return;
    std::ostringstream text;
    text << prefix << frame;
    mLog.log(text.str(), 1);
}
