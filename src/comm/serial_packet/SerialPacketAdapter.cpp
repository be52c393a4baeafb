/*
 * Sends request payloads as raw characters and gathers received ones into indications of at least
 * the receive burst size. Public calls that start or cancel work are posted to the owner
 * io_context, where the private steps run in turn. A request is either written out or, when it is
 * a parameter change, applied locally and perhaps followed by the auto-baud handshake. An
 * indication is a chain of short reads: startReceive issues one, doReceive stores its characters
 * and either finishes or starts the next. mReceiveBuffer outlives a failed or timed-out
 * indication, and mReceiving admits one indication at a time.
 */
#include "comm/serial_packet/SerialPacketAdapter.h"

#include "comm/bridge/OwnerSteps.h"
#include "comm/packet/ParameterMessage.h"
#include "comm/serial_link/SerialAutobaud.h"
#include "comm/serial_link/SerialLink.h"

#include <boost/asio/error.hpp>
#include <boost/format.hpp>
#include <initializer_list>

namespace
{
constexpr std::size_t kMaxPacketSize = 2048;
// Each read of an indication waits at most this long, so characters are handed on as they come.
constexpr auto kReceiveSlice = boost::chrono::milliseconds(10);

const AutobaudTexts kAutobaudTexts = {
    "",
    "Sent autobaud character.",
    "Autobaud transmissiom failed.",
    "Waiting for autobaud echo.",
    "Autobaud transmission timeout.",
    "No response to autobaud> Remaining attempts: %1%.",
    "Correct autobaud echo received",
    "Invalid autobaud echo: %1%.",
    "",
    "",
};

// The members of an "auto_baud" value, all integers of the signed 32-bit range. The two times must not be
// negative: they count attempts and set each attempt's deadline.
bool readAutobaudValue(const rapidjson::Value& value, std::int32_t& timeoutMs, std::int32_t& spacingMs,
                       std::int32_t& txCode, std::int32_t& rxCode)
{
    // Presence and type are checked for all four members first, because rapidjson's operator[]
    // below requires the member to exist. IsInt refuses 1.5 as well as 3000000000, which is
    // outside the signed 32-bit range.
    for (const char* name : {"timeout_ms", "spacing_ms", "tx_code", "rx_code"})
    {
        const auto member = value.FindMember(name);
        if (member == value.MemberEnd() || !member->value.IsInt())
            return false;
    }
    timeoutMs = value["timeout_ms"].GetInt();
    spacingMs = value["spacing_ms"].GetInt();
    txCode = value["tx_code"].GetInt();
    rxCode = value["rx_code"].GetInt();
    // The outputs are already written when a negative time is refused, so a caller must ignore
    // them on false.
    return timeoutMs >= 0 && spacingMs >= 0;
}
} // namespace

// mIoContext is declared before mIoObject and so is initialised first, while ioObject still holds
// the bridge. With the two members swapped in the class, the pointer would be moved from before it
// is dereferenced here.
SerialPacketAdapter::SerialPacketAdapter(boost::shared_ptr<SerialBridge> ioObject)
    : mIoContext(&ioObject->getIoContext()), mIoObject(std::move(ioObject))
{
}

SerialPacketAdapter::~SerialPacketAdapter()
{
    mLog.releaseLogHandler();
}

void SerialPacketAdapter::cancel()
{
    postOwnerStep(*mIoContext, [this]() { mIoObject->cancel(); });
}

bool SerialPacketAdapter::isCanceled()
{
    return mIoObject->isCanceled();
}

// The posted step holds its own reference to the request, so the caller may drop its pointer right
// after the call.
void SerialPacketAdapter::asyncPutRequest(const boost::shared_ptr<PacketDataUnit>& request, PacketHandler handler)
{
    postOwnerStep(*mIoContext, [this, request, handler = std::move(handler)]() mutable
                  { doAsyncPutRequest(request, std::move(handler)); });
}

void SerialPacketAdapter::asyncGetIndication(unsigned int timeoutMs, PacketHandler handler)
{
    postOwnerStep(*mIoContext, [this, timeoutMs, handler = std::move(handler)]() mutable
                  { doAsyncGetIndication(timeoutMs, std::move(handler)); });
}

void SerialPacketAdapter::getErrorCounters(int* first, int* second)
{
    writeErrorCounters(first, second, 0);
}

boost::asio::io_context* SerialPacketAdapter::getIoContext()
{
    return mIoContext;
}

std::size_t SerialPacketAdapter::getMaxPacketSize()
{
    return kMaxPacketSize;
}

std::string SerialPacketAdapter::getAdapterName()
{
    return packetAdapterName("SerialPacket", attachedPortName(*mIoObject));
}

// Writes never look at mReceiving, so a request can go out while an indication is being collected;
// just a second indication is refused.
bool SerialPacketAdapter::isFullDuplex()
{
    return true;
}

void SerialPacketAdapter::setLogHandler(boost::function<void(std::string)> handler, int level)
{
    mLog.setLogHandler(std::move(handler), level);
}

void SerialPacketAdapter::doAsyncPutRequest(const boost::shared_ptr<PacketDataUnit>& request, PacketHandler handler)
{
    if (!request)
    {
        post(std::move(handler), boost::asio::error::invalid_argument);
        return;
    }
    // Caught before the write, so the text of a parameter change never reaches the serial line.
    if (request->mType == PacketDataUnit::ChangeParameterRequest)
    {
        changeParameter(request, std::move(handler));
        return;
    }
    if (logsDumps())
        mLog.log(byteDump('-', request->mData), 2);
    mLog.log((boost::format("Sending %1% characters.") % request->mData.size()).str(), 1);
    // The confirmation needs no more than the target address, so the completion carries that byte
    // instead of the whole request.
    const unsigned char ta = request->mTA;
    mIoObject->asyncWrite(std::vector<char>(request->mData.begin(), request->mData.end()),
                          [this, ta, handler = std::move(handler)](const boost::system::error_code& code)
                          { sendEnd(code, ta, handler); });
}

// An aborted write yields the bare code and an empty unit. Any other outcome yields a confirmation
// too, with result Error when the code is set, so the handler must expect a unit alongside an
// error code.
void SerialPacketAdapter::sendEnd(const boost::system::error_code& code, unsigned char ta, const PacketHandler& handler)
{
    if (code == boost::asio::error::operation_aborted)
    {
        handler(code, boost::shared_ptr<PacketDataUnit>());
        return;
    }
    handler(code, PacketDataUnit::getSharedInstance(PacketDataUnit::Confirmation,
                                                    code ? PacketDataUnit::Error : PacketDataUnit::Ok, ta, 0));
}

void SerialPacketAdapter::changeParameter(const boost::shared_ptr<PacketDataUnit>& request, PacketHandler handler)
{
    const std::string payload = request->getDataAsString();
    mLog.log("Parameter change requests: " + payload, 1);

    // Set by the "baudrate" rule through a reference to this local, so the rules must not be used
    // after this method returns.
    bool runAutobaud = false;
    const std::vector<ParameterRule> rules = {
        {"auto_baud", ParameterKind::Object,
         [this](const rapidjson::Value& value)
         {
             std::int32_t timeoutMs = 0, spacingMs = 0, txCode = 0, rxCode = 0;
             if (!readAutobaudValue(value, timeoutMs, spacingMs, txCode, rxCode))
                 return false;
             // Fields are stored only after the whole object has passed, so a refused value leaves
             // the earlier settings in force. The codes keep their low eight bits: 321 (0x141)
             // becomes 0x41, and -1 becomes 0xFF.
             mAutoBaudSpacingMs = static_cast<std::uint32_t>(spacingMs);
             mAutoBaudTxCode = static_cast<std::uint8_t>(txCode & 0xFF);
             mAutoBaudRxCode = static_cast<std::uint8_t>(rxCode & 0xFF);
             mAutoBaudTimeoutMs = timeoutMs;
             return true;
         }},
        {"baudrate", ParameterKind::Integer,
         [this, &runAutobaud](const rapidjson::Value& value)
         {
             // The port gets the new rate here, before the handshake starts. "auto_baud" alone
             // merely stores settings for a later rate change.
             runAutobaud = value.IsInt() && setAttachedBaudRate(*mIoObject, value.GetInt());
             return runAutobaud;
         }},
        {"receive_burst_size", ParameterKind::Integer,
         [this](const rapidjson::Value& value)
         {
             // A negative size would never be reached and the indication would grow without bound.
             if (!value.IsInt() || value.GetInt() < 0)
                 return false;
             // Both startReceive and doReceive read this field afresh, so a new size also affects
             // an indication that is already being collected.
             mReceiveBurstSize = static_cast<std::size_t>(value.GetInt());
             return true;
         }},
    };
    const bool accepted = applyParameterMessage(payload, rules);
    if (accepted && runAutobaud)
    {
        // Built after the rules have run, so a message with both "auto_baud" and "baudrate" uses
        // the new settings whatever the order of its members. The timeout was refused if negative,
        // so the cast keeps its value.
        const AutobaudSettings settings{std::vector<char>{static_cast<char>(mAutoBaudTxCode)}, mAutoBaudRxCode,
                                        mAutoBaudSpacingMs, static_cast<std::uint32_t>(mAutoBaudTimeoutMs)};
        SerialAutobaud::start(mIoObject, mLog, kAutobaudTexts, settings, request, std::move(handler));
        return;
    }
    postParameterConfirmation(*mIoContext, *request, accepted, std::move(handler));
}

void SerialPacketAdapter::doAsyncGetIndication(unsigned int timeoutMs, PacketHandler handler)
{
    if (mReceiving)
    {
        post(std::move(handler), boost::asio::error::try_again);
        return;
    }
    mLog.log((boost::format("Requesting %1% characters.") % mReceiveBurstSize).str(), 1);
    // The deadline is fixed once for the whole indication; the short reads that follow do not
    // extend it.
    startReceive(serialDeadlineAfter(timeoutMs), std::move(handler));
    mReceiving = true;
}

void SerialPacketAdapter::startReceive(SerialDeadline indicationDeadline, PacketHandler handler)
{
    // The buffer can exceed the burst size after the size was lowered. With size 4 and 6
    // characters held, std::min gives 4 - 4 = 0, where a plain unsigned subtraction would wrap to
    // a huge count.
    const std::size_t missing = mReceiveBurstSize - std::min(mReceiveBurstSize, mReceiveBuffer.size());
    // With 25 ms allowed, reads end about 10, 20 and 25 ms after the start, the last cut short by
    // the indication's own deadline.
    const SerialDeadline readDeadline = earlierDeadline(serialNow() + kReceiveSlice, indicationDeadline);
    mIoObject->asyncCollect(missing, readDeadline,
                            [this, indicationDeadline, handler = std::move(handler)](
                                const boost::system::error_code& code, std::vector<char> characters)
                            { doReceive(code, characters, indicationDeadline, handler); });
}

void SerialPacketAdapter::doReceive(const boost::system::error_code& code, const std::vector<char>& characters,
                                    SerialDeadline indicationDeadline, PacketHandler handler)
{
    // timed_out is no failure here: it normally marks the end of one slice, and the characters
    // that came with it are still taken.
    if (code && code != boost::asio::error::timed_out)
    {
        // The characters of earlier reads stay and begin the next indication.
        endIndication(code, boost::shared_ptr<PacketDataUnit>(), handler);
        return;
    }
    mReceiveBuffer.insert(mReceiveBuffer.end(), characters.begin(), characters.end());
    mLog.log((boost::format("Running receive: %1% characters.") % mReceiveBuffer.size()).str(), 1);
    if (logsDumps())
        mLog.log(byteDump('+', mReceiveBuffer), 2);

    // The unit takes the whole buffer, even beyond the burst size. With size 0 this holds after
    // the first read, even if nothing arrived.
    if (mReceiveBuffer.size() >= mReceiveBurstSize)
    {
        auto unit = PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, mReceiveBuffer, 0, 0);
        mReceiveBuffer.clear();
        endIndication(code, unit, handler);
        return;
    }
    // Characters gathered so far stay in the buffer and count towards the next indication. With
    // kNoSerialDeadline the reads go on until the burst is full or an error ends them.
    if (indicationDeadline != kNoSerialDeadline && serialNow() >= indicationDeadline)
    {
        endIndication(boost::asio::error::timed_out, boost::shared_ptr<PacketDataUnit>(), handler);
        return;
    }
    startReceive(indicationDeadline, std::move(handler));
}

void SerialPacketAdapter::endIndication(const boost::system::error_code& code, boost::shared_ptr<PacketDataUnit> unit,
                                        const PacketHandler& handler)
{
    // Cleared before the handler runs, so that the handler can request the next indication without
    // being refused.
    mReceiving = false;
    handler(code, std::move(unit));
}

void SerialPacketAdapter::post(PacketHandler handler, const boost::system::error_code& code,
                               boost::shared_ptr<PacketDataUnit> unit)
{
    postOwnerStep(*mIoContext, [handler = std::move(handler), code, unit = std::move(unit)]() { handler(code, unit); });
}

bool SerialPacketAdapter::logsDumps() const
{
    // Dumps are built only at exactly level 2; level 3 keeps the trace lines free of them.
    return mLog.admits(2) && mLog.level() == 2;
}
