/*
 * Carries requests and indications between callers and a serial bridge, with RaPacketCodec doing
 * the framing. A request passes through the transmit delay to sendStep, which encodes and writes
 * it; a parameter message is applied at once and only its answer is posted. An indication wait
 * loops through receiveStep, which feeds each read to the decoder and picks the next read from the
 * result, until endWait closes it. The receive state, deadline and handler belong to that one
 * wait, while requests keep what they need in their own closures.
 */
#include "comm/ra_packet/RaPacketAdapter.h"

#include "comm/bridge/OwnerSteps.h"
#include "comm/packet/ParameterMessage.h"
#include "comm/serial_link/SerialLink.h"

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <iostream>

namespace
{
constexpr std::size_t kMaxPacketSize = 2048;
} // namespace

// `serialIo` must not be null. Members are initialised in declaration order, so mIoContext is read
// through `serialIo` before the pointer is moved into mSerialIo; declaring mSerialIo first would
// dereference an emptied pointer. With this tag format, "Canceled" at level 1 is logged as
// "[RA1]:Canceled".
RaPacketAdapter::RaPacketAdapter(boost::shared_ptr<SerialBridge> serialIo, bool receivedAddressIsTarget)
    : mLog("[RA%1%]:%2%"), mIoContext(serialIo->getIoContext()), mSerialIo(std::move(serialIo)),
      mReceivedAddressIsTarget(receivedAddressIsTarget), mDecoder(receivedAddressIsTarget, {})
{
}

RaPacketAdapter::~RaPacketAdapter()
{
    abortDelays();
    mLog.releaseLogHandler();
}

void RaPacketAdapter::cancel()
{
    postOwnerStep(mIoContext,
                  [this]()
                  {
                      abortDelays();
                      mSerialIo->cancel();
                      mLog.log("Canceled", 1);
                  });
    mLog.log("Cancel has been scheduled", 1);
}

// cancel() leaves the bridge alone until its posted step runs, so this can still be false right
// after cancel() returns.
bool RaPacketAdapter::isCanceled()
{
    return mSerialIo->isCanceled();
}

void RaPacketAdapter::asyncPutRequest(const Packet& request, PacketHandler handler)
{
    if (!request)
    {
        postOwnerStep(mIoContext,
                      [handler = std::move(handler)]() { handler(boost::asio::error::invalid_argument, Packet()); });
        return;
    }
    if (request->mType == PacketDataUnit::ChangeParameterRequest)
    {
        // The change takes effect before its answer is posted. A request already waiting keeps the
        // transmit delay its timer was armed with, but the raw threshold is read in sendStep and
        // so applies to it too.
        const bool accepted = changeParameter(request);
        postParameterConfirmation(mIoContext, *request, accepted, std::move(handler));
        return;
    }
    afterDelay(mTxDelayMs,
               [this, request, handler = std::move(handler)](const boost::system::error_code& code)
               {
                   // An aborted delay may come after the adapter is gone: touch nothing of it then.
                   if (code)
                   {
                       handler(boost::asio::error::operation_aborted, Packet());
                       return;
                   }
                   sendStep(request, handler);
               });
}

void RaPacketAdapter::asyncGetIndication(unsigned int timeoutMs, PacketHandler handler)
{
    postOwnerStep(mIoContext, [this, timeoutMs, handler = std::move(handler)]() mutable
                  { startIndicationWait(timeoutMs, std::move(handler)); });
}

void RaPacketAdapter::getErrorCounters(int* first, int* second)
{
    writeErrorCounters(first, second, mReceiveErrors);
}

boost::asio::io_context* RaPacketAdapter::getIoContext()
{
    return &mIoContext;
}

std::size_t RaPacketAdapter::getMaxPacketSize()
{
    return kMaxPacketSize;
}

std::string RaPacketAdapter::getAdapterName()
{
    return packetAdapterName("RaPacket", attachedPortName(*mSerialIo));
}

bool RaPacketAdapter::isFullDuplex()
{
    return true;
}

void RaPacketAdapter::setLogHandler(boost::function<void(std::string)> handler, int level)
{
    mLog.setLogHandler(std::move(handler), level);
}

bool RaPacketAdapter::changeParameter(const Packet& request)
{
    const std::string payload = request->getDataAsString();
    mLog.log("Parameter change requests: " + payload, 1);

    // The Integer kind admits 64-bit numbers, so IsInt refuses what an int cannot hold: 3000000000
    // is turned down and the field keeps its value. Negative numbers are stored, and a negative
    // delay acts as none.
    const auto storeInt = [](int& field)
    {
        return [&field](const rapidjson::Value& value)
        {
            if (!value.IsInt())
                return false;
            field = value.GetInt();
            return true;
        };
    };
    const auto passToPort = [this](const std::string& name)
    {
        // `name` is captured by copy because it refers to a temporary string that is gone by the
        // time the rule runs.
        return [this, name](const rapidjson::Value& value)
        {
            const boost::shared_ptr<SerialAdapter>& port = mSerialIo->getAdapter();
            return port && port->setParameter(name, std::string(value.GetString(), value.GetStringLength()));
        };
    };
    const std::vector<ParameterRule> rules = {
        {"baudrate", ParameterKind::Integer,
         [this](const rapidjson::Value& value)
         { return value.IsInt() && setAttachedBaudRate(*mSerialIo, value.GetInt()); }},
        {"tx_delay_ms", ParameterKind::Integer, storeInt(mTxDelayMs)},
        {"rx_delay_ms", ParameterKind::Integer, storeInt(mRxDelayMs)},
        {"raw_msg_bytes_threshold", ParameterKind::Integer, storeInt(mRawMsgBytesThreshold)},
        {"mode", ParameterKind::String, passToPort("mode")},
        {"protocol", ParameterKind::String, passToPort("protocol")},
        {"buffer", ParameterKind::Array,
         [this](const rapidjson::Value& value)
         {
             // Elements that are not integers are passed over, and exactly two integers must
             // remain. The array [4096,2048] reaches the port as the text "[4096, 2048]".
             std::vector<std::string> integers;
             for (const rapidjson::Value& element : value.GetArray())
             {
                 if (element.IsInt64())
                     integers.push_back(std::to_string(element.GetInt64()));
                 else if (element.IsUint64())
                     integers.push_back(std::to_string(element.GetUint64()));
             }
             const boost::shared_ptr<SerialAdapter>& port = mSerialIo->getAdapter();
             if (integers.size() != 2 || !port)
                 return false;
             return port->setParameter("buffer", (boost::format("[%1%, %2%]") % integers[0] % integers[1]).str());
         }},
    };
    return applyParameterMessage(payload, rules);
}

void RaPacketAdapter::sendStep(const Packet& request, PacketHandler handler)
{
    std::vector<char> frame;
    // The mask keeps the low 16 bits: 65536 becomes 0, which turns raw frames off, and -1 becomes
    // 65535.
    if (!RaPacketCodec::encode(request, static_cast<unsigned short>(mRawMsgBytesThreshold & 0xFFFF), frame))
    {
        std::cout << "Unable to encode!" << std::endl;
        handler(boost::asio::error::fault, requestConfirmation(*request, false));
        return;
    }
    // The dump must be taken before the frame is moved into the write.
    if (mLog.admits(2))
        mLog.log(byteDump('-', frame), 2);
    mSerialIo->asyncWrite(std::move(frame),
                          [request, handler = std::move(handler)](const boost::system::error_code& code)
                          {
                              // Whatever the write error was, the caller sees operation_aborted.
                              // The closure holds the request but not the adapter.
                              if (code)
                                  handler(boost::asio::error::operation_aborted, Packet());
                              else
                                  handler(code, requestConfirmation(*request, true));
                          });
}

void RaPacketAdapter::startIndicationWait(unsigned int timeoutMs, PacketHandler handler)
{
    // The state, deadline and handler serve a single wait, so a second one is turned away with
    // try_again and the first goes on undisturbed.
    if (mReceiveState != NotReceiving)
    {
        postOwnerStep(mIoContext,
                      [handler = std::move(handler)]() { handler(boost::asio::error::try_again, Packet()); });
        return;
    }
    // Fixed once at the start and passed to each read, so broken frames do not prolong the wait.
    mWaitDeadline = serialDeadlineAfter(timeoutMs);
    mWaitHandler = std::move(handler);
    mReceiveState = ReadingToEscape;
    // The trace is only ever logged at level 2; below that the decoder builds none.
    RaPacketCodec::LogFunction decoderLog;
    // The decoder takes raw data in blocks only when it has no log function, so setting one
    // needlessly would slow it down. The choice is made once per wait; a level raised later brings
    // traces from the next wait on.
    if (mLog.admits(2))
        decoderLog = [this](std::string text, int level) { mLog.log(text, level); };
    mDecoder.restart(std::move(decoderLog));
    mSerialIo->asyncReadUntilDelimiter(static_cast<char>(RaPacketCodec::kEscape), mWaitDeadline, ReadStep{this});
}

void RaPacketAdapter::ReadStep::operator()(const boost::system::error_code& code, std::vector<char> data) const
{
    adapter->receiveStep(code, data);
}

void RaPacketAdapter::endWait(const boost::system::error_code& code, const Packet& indication)
{
    // The wait is closed before its handler runs, so a new wait asked for by the handler, or
    // during the receive delay, is not refused with try_again.
    PacketHandler handler = std::move(mWaitHandler);
    mWaitHandler.clear();
    mReceiveState = NotReceiving;
    if (code)
        handler(code, Packet());
    else
        deliverIndication(indication, std::move(handler));
}

// Reads alternate between "up to the next escape" and "the one code byte after it", as only that
// code tells what the escape meant. A raw frame adds a third read for the counted data behind its
// header. A doubled escape or a rejected frame completes nothing, so the search for the next
// escape simply goes on.
void RaPacketAdapter::receiveStep(const boost::system::error_code& code, const std::vector<char>& data)
{
    if (code)
    {
        endWait(code, Packet());
        return;
    }
    unsigned short rawRemaining = 0;
    Packet indication;
    // Every read ends where a frame can end, so a completed frame leaves no byte over.
    std::size_t used = 0;
    if (mDecoder.decode(data.data(), data.size(), used, indication, rawRemaining, mReceiveErrors))
    {
        endWait({}, indication);
        return;
    }
    // The state stays ReadingEscapeCode during the raw read, so raw data that fails its check
    // falls through to a new search for an escape.
    if (rawRemaining > 0)
    {
        mSerialIo->asyncRead(rawRemaining, mWaitDeadline, ReadStep{this});
        return;
    }
    if (mReceiveState == ReadingToEscape)
    {
        mReceiveState = ReadingEscapeCode;
        mSerialIo->asyncRead(1, mWaitDeadline, ReadStep{this});
        return;
    }
    mReceiveState = ReadingToEscape;
    mSerialIo->asyncReadUntilDelimiter(static_cast<char>(RaPacketCodec::kEscape), mWaitDeadline, ReadStep{this});
}

void RaPacketAdapter::deliverIndication(const Packet& indication, PacketHandler handler)
{
    // This runs in a read's completion, not inside asyncGetIndication, so the handler may be
    // called directly.
    if (mRxDelayMs <= 0)
    {
        handler(boost::system::error_code(), indication);
        return;
    }
    afterDelay(mRxDelayMs, [indication, handler = std::move(handler)](const boost::system::error_code& code)
               { handler(code, indication); });
}

template <typename Step> void RaPacketAdapter::afterDelay(int delayMs, Step step)
{
    // A read that completed just before a cancel step ran still arrives afterwards; a delay it arms then
    // would hold its handler long after the cancel, so it ends at once.
    if (delayMs > 0 && mSerialIo->isCanceled())
    {
        postOwnerStep(mIoContext, [step = std::move(step)]() mutable { step(boost::asio::error::operation_aborted); });
        return;
    }
    // Even without a delay the step is posted, which keeps a request's handler from being called
    // inside asyncPutRequest.
    if (delayMs <= 0)
    {
        postOwnerStep(mIoContext, [step = std::move(step)]() mutable { step(boost::system::error_code()); });
        return;
    }
    auto timer = boost::make_shared<Timer>(mIoContext);
    timer->expires_at(boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(delayMs));
    // The set lets abortDelays reach the timer; the reference in the closure keeps the timer alive
    // until its handler has run, even after the set is emptied.
    mDelayTimers.insert(timer);
    timer->async_wait(
        [this, timer, step = std::move(step)](const boost::system::error_code& code) mutable
        {
            // Cancel and destruction empty the set themselves and leave the adapter alone from here on.
            if (code == boost::asio::error::operation_aborted)
            {
                step(code);
                return;
            }
            mDelayTimers.erase(timer);
            step(code);
        });
}

// Cancelling a timer only queues its handler with operation_aborted. The steps therefore run later
// from the io_context, not inside this loop, and cannot change the set while it is walked.
void RaPacketAdapter::abortDelays()
{
    for (const boost::shared_ptr<Timer>& timer : mDelayTimers)
        timer->cancel();
    mDelayTimers.clear();
}
