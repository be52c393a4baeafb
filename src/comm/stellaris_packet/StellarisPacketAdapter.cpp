/*
 * Exchanges checksummed packets with the boot loader, one exchange at a time, as a state machine
 * on the owner io_context. A request is framed and written, then sendEnd starts the wait for the
 * acknowledge, which doReceiveAckn judges. An indication is read in two parts, the size byte and
 * then the rest, checked, answered with an acknowledge, and handed over only once that answer has
 * been written. mState guards both directions: it leaves Idle when an exchange starts and returns
 * there before the handler is called. Parameter changes are applied locally and may run the
 * auto-baud handshake.
 */
#include "comm/stellaris_packet/StellarisPacketAdapter.h"

#include "comm/bridge/OwnerSteps.h"
#include "comm/packet/ParameterMessage.h"
#include "comm/serial_link/SerialAutobaud.h"
#include "comm/serial_link/SerialLink.h"

#include <boost/asio/error.hpp>
#include <boost/format.hpp>
#include <iostream>

namespace
{
constexpr std::size_t kMaxPacketSize = 2048;
// The size byte counts itself and the checksum byte.
constexpr std::size_t kMaxPayload = 0xFF - 2;
// Kept as char because received data is char: where char is signed, 0xCC reads as -52, and
// comparing it with the integer 0xCC would never match.
constexpr char kAck = static_cast<char>(0xCC);
constexpr char kNak = 0x33;
// The boot loader acknowledges a packet as soon as it has it; the longest command (a download that erases
// flash) is answered with its acknowledge first and reports its status later.
constexpr auto kAckTimeLimit = boost::chrono::seconds(3);

const AutobaudTexts kAutobaudTexts = {
    "Sending autobaud characters.",
    "",
    "Autobaud transmission failed.",
    "Autobaud complete - waiting for response (1 char).",
    "Autobaud transmission timeout.",
    "Autobaud no response, remaining attempts: %1%.",
    "Autobaud valid response.",
    "Autobaud invalid response.",
    "Issue error.",
    "Waiting for next character.",
};

// The sum wraps at eight bits: 0xF0 + 0x20 = 0x110 gives 0x10. Each character goes through
// unsigned char first, so its value does not depend on the signedness of char. An empty range
// gives 0.
unsigned char checksumOf(std::vector<char>::const_iterator begin, std::vector<char>::const_iterator end)
{
    unsigned char sum = 0;
    for (auto it = begin; it != end; ++it)
        sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(*it));
    return sum;
}
} // namespace

// mIoContext is declared before mSerialIo and is therefore bound while ioObject still holds the
// bridge. Swapping the members would dereference a pointer already moved from.
StellarisPacketAdapter::StellarisPacketAdapter(boost::shared_ptr<SerialBridge> ioObject)
    : mIoContext(ioObject->getIoContext()), mSerialIo(std::move(ioObject))
{
}

StellarisPacketAdapter::~StellarisPacketAdapter()
{
    mLog.releaseLogHandler();
}

void StellarisPacketAdapter::cancel()
{
    postOwnerStep(mIoContext, [this]() { mSerialIo->cancel(); });
}

bool StellarisPacketAdapter::isCanceled()
{
    return mSerialIo->isCanceled();
}

// The captured pointer keeps the request alive past the call; later steps need it again to build
// the confirmation.
void StellarisPacketAdapter::asyncPutRequest(const Packet& request, PacketHandler handler)
{
    postOwnerStep(mIoContext, [this, request, handler = std::move(handler)]() mutable
                  { doAsyncPutRequest(request, std::move(handler)); });
}

void StellarisPacketAdapter::asyncGetIndication(unsigned int timeoutMs, PacketHandler handler)
{
    postOwnerStep(mIoContext, [this, timeoutMs, handler = std::move(handler)]() mutable
                  { doAsyncGetIndication(timeoutMs, std::move(handler)); });
}

void StellarisPacketAdapter::getErrorCounters(int* first, int* second)
{
    writeErrorCounters(first, second, 0);
}

boost::asio::io_context* StellarisPacketAdapter::getIoContext()
{
    return &mIoContext;
}

std::size_t StellarisPacketAdapter::getMaxPacketSize()
{
    return kMaxPacketSize;
}

std::string StellarisPacketAdapter::getAdapterName()
{
    return packetAdapterName("", attachedPortName(*mSerialIo));
}

// Requests and indications share mState, so neither can start while the other is under way.
bool StellarisPacketAdapter::isFullDuplex()
{
    return false;
}

void StellarisPacketAdapter::setLogHandler(boost::function<void(std::string)> handler, int level)
{
    mLog.setLogHandler(std::move(handler), level);
}

void StellarisPacketAdapter::doAsyncPutRequest(const Packet& request, PacketHandler handler)
{
    if (!request)
    {
        post(std::move(handler), boost::asio::error::invalid_argument);
        return;
    }
    if (request->mType == PacketDataUnit::ChangeParameterRequest)
    {
        changeParameter(request, std::move(handler));
        return;
    }
    // Refusals go through post, which leaves mState alone; fail would set it to Idle in the middle
    // of the running exchange.
    if (mState != Idle)
    {
        mLog.log("Transmission already in progress.", 1);
        post(std::move(handler), boost::asio::error::try_again);
        return;
    }
    const std::vector<unsigned char>& payload = request->mData;
    // The size byte must hold payload + 2. A payload of 253 bytes gives 255, the largest value
    // that fits; 254 would give 256 and be sent as 0.
    if (payload.size() > kMaxPayload)
    {
        mLog.log("Excessive message length.", 1);
        post(std::move(handler), boost::asio::error::message_size);
        return;
    }
    std::vector<char> packet;
    packet.reserve(payload.size() + 2);
    packet.push_back(static_cast<char>(payload.size() + 2));
    // A placeholder that keeps the data at index 2; the checksum is filled in once the data is
    // there. The payload 21 08 (hexadecimal) becomes 04 29 21 08: size 2 + 2, sum 0x21 + 0x08.
    packet.push_back(0);
    packet.insert(packet.end(), payload.begin(), payload.end());
    packet[1] = static_cast<char>(checksumOf(packet.begin() + 2, packet.end()));
    if (logsDumps())
        mLog.log(byteDump('-', packet), 2);
    mLog.log((boost::format("Sending %1% characters. State -> 'waiting for send end'") % packet.size()).str(), 1);
    // Set before the write is started, so any request or indication handled in the meantime finds
    // the adapter busy.
    mState = WaitingForSendEnd;
    mSerialIo->asyncWrite(std::move(packet),
                          [this, request, handler = std::move(handler)](const boost::system::error_code& code)
                          { sendEnd(code, request, handler); });
}

void StellarisPacketAdapter::changeParameter(const Packet& request, PacketHandler handler)
{
    // The "baudrate" rule writes this local through a reference, so the rules must not be used
    // after this method returns.
    bool runAutobaud = false;
    const std::vector<ParameterRule> rules = {
        {"auto_baud", ParameterKind::Object,
         [this](const rapidjson::Value& value)
         {
             const auto timeout = value.FindMember("timeout_ms");
             const auto spacing = value.FindMember("spacing_ms");
             if (timeout == value.MemberEnd() || spacing == value.MemberEnd() || !timeout->value.IsInt() ||
                 !spacing->value.IsInt())
                 return false;
             // Negative times would count billions of attempts or make one attempt last for weeks.
             if (timeout->value.GetInt() < 0 || spacing->value.GetInt() < 0)
                 return false;
             // Neither field is touched until both values have passed, so a refused object leaves
             // the previous pair in place. They take effect at the next successful "baudrate"
             // change.
             mAutobaudTimeoutMs = timeout->value.GetInt();
             mAutobaudSpacingMs = spacing->value.GetInt();
             return true;
         }},
        {"baudrate", ParameterKind::Integer,
         [this, &runAutobaud](const rapidjson::Value& value)
         {
             // The port is switched to the new rate here; the handshake then runs at that rate.
             runAutobaud = value.IsInt() && setAttachedBaudRate(*mSerialIo, value.GetInt());
             return runAutobaud;
         }},
    };
    const bool accepted = applyParameterMessage(request->getDataAsString(), rules);
    if (accepted && runAutobaud)
    {
        // Read from the fields after the rules have run, so "auto_baud" and "baudrate" may stand
        // in either order in one message. The cast of kAck to unsigned char yields 0xCC even where
        // char is signed.
        const AutobaudSettings settings{std::vector<char>{0x55, 0x55}, static_cast<unsigned char>(kAck),
                                        static_cast<std::uint32_t>(mAutobaudSpacingMs),
                                        static_cast<std::uint32_t>(mAutobaudTimeoutMs)};
        SerialAutobaud::start(mSerialIo, mLog, kAutobaudTexts, settings, request, std::move(handler));
        return;
    }
    postParameterConfirmation(mIoContext, *request, accepted, std::move(handler));
}

// An abort reaches the handler as its code with no unit. Any other write failure is reported with
// a success code and a confirmation whose result is Error, so the handler must look at the unit's
// result as well as the code.
void StellarisPacketAdapter::sendEnd(const boost::system::error_code& code, const Packet& request,
                                     PacketHandler handler)
{
    if (code)
    {
        fail(handler, code == boost::asio::error::operation_aborted ? code : boost::system::error_code(),
             code == boost::asio::error::operation_aborted ? Packet() : requestConfirmation(*request, false));
        return;
    }
    mLog.log("sendEnd. Async reading 1 character. State -> 'WaitingForAck'", 1);
    mState = WaitingForAck;
    // The time limit starts when the write has ended and is passed on as a fixed point in time, so
    // skipped zero bytes cannot prolong the wait.
    readAckn(request, serialNow() + kAckTimeLimit, std::move(handler));
}

void StellarisPacketAdapter::readAckn(const Packet& request, SerialDeadline deadline, PacketHandler handler)
{
    mSerialIo->asyncRead(1, deadline,
                         [this, request, deadline, handler = std::move(handler)](const boost::system::error_code& code,
                                                                                 std::vector<char> data)
                         { doReceiveAckn(code, data, request, deadline, handler); });
}

// The outcome decides both code and unit: a timeout gives timed_out with an Error confirmation, an
// abort its code alone, another read failure a success code with an Error confirmation. A byte of
// 0xCC gives success with Ok, and any other non-zero byte gives try_again with Error.
void StellarisPacketAdapter::doReceiveAckn(const boost::system::error_code& code, const std::vector<char>& data,
                                           const Packet& request, SerialDeadline deadline, PacketHandler handler)
{
    if (code == boost::asio::error::timed_out)
    {
        mLog.log("No acknowledge received.", 1);
        fail(handler, code, requestConfirmation(*request, false));
        return;
    }
    if (code || data.size() != 1)
    {
        if (code == boost::asio::error::operation_aborted)
            fail(handler, code);
        else
            fail(handler, boost::system::error_code(), requestConfirmation(*request, false));
        return;
    }
    const char ackn = data.front();
    // A zero is skipped rather than judged. The state stays WaitingForAck and the next read keeps
    // the same deadline.
    if (ackn == 0)
    {
        mLog.log("Zero received. Continue waiting for ackn.", 1);
        readAckn(request, deadline, std::move(handler));
        return;
    }
    // Idle comes before the handler, which may start the next exchange from inside its call.
    mState = Idle;
    if (ackn == kAck)
    {
        mLog.log("Positive acknowledge received.", 1);
        handler(boost::system::error_code(), requestConfirmation(*request, true));
        return;
    }
    // Reached for every byte other than 0 and 0xCC, not just for 0x33, so line noise also leads to
    // try_again.
    mLog.log("Negative acknowledge received. Issue try again.", 1);
    handler(boost::asio::error::try_again, requestConfirmation(*request, false));
}

void StellarisPacketAdapter::doAsyncGetIndication(unsigned int timeoutMs, PacketHandler handler)
{
    mLog.log("asyncGetIndication", 1);
    if (mState != Idle)
    {
        mLog.log("Transmission already in progress. Issuing 'try_again'", 1);
        post(std::move(handler), boost::asio::error::try_again);
        return;
    }
    mState = WaitingForBeginData;
    mLog.log("Requesting 1 character. State -> 'WaitingForBeginData'", 1);
    // One deadline covers the size byte, any zeros before it and the rest of the packet.
    readIndication(1, serialDeadlineAfter(timeoutMs), std::move(handler));
}

void StellarisPacketAdapter::readIndication(std::size_t count, SerialDeadline deadline, PacketHandler handler)
{
    mSerialIo->asyncRead(
        count, deadline,
        [this, deadline, handler = std::move(handler)](const boost::system::error_code& code, std::vector<char> data)
        { doReceive(code, data, deadline, handler); });
}

// Both reads of an indication end here, and mState alone tells them apart: in WaitingForEndData
// the characters are the checksum and data, otherwise the single size byte. The state must
// therefore be changed before the second read is issued.
void StellarisPacketAdapter::doReceive(const boost::system::error_code& code, const std::vector<char>& data,
                                       SerialDeadline deadline, PacketHandler handler)
{
    if (code)
    {
        fail(handler, code);
        return;
    }
    if (mState == WaitingForEndData)
    {
        receivePacketBody(data, std::move(handler));
        return;
    }
    // Without the cast, sizes above 127 would turn negative where char is signed.
    const auto size = static_cast<unsigned char>(data.front());
    if (size == 0)
    {
        mLog.log("WaitingForBeginData. Receive end. Zero received. Wait for next character.", 1);
        readIndication(1, deadline, std::move(handler));
        return;
    }
    // The damaged packet is refused with 0x33. The empty packet passed along makes sendAcknEnd
    // report fault once that byte has been written.
    if (size == 1)
    {
        // A size that does not even cover the checksum byte: a damaged packet.
        mLog.log("WaitingForBeginData. Receive end. Invalid packet size 1.", 1);
        mState = WaitingForAckSent;
        sendAckn(kNak, Packet(), std::move(handler));
        return;
    }
    mLog.log((boost::format("WaitingForBeginData. Receive end. New msg of length %1%. State -> 'WaitingForEndData'") %
              (size - 1))
                 .str(),
             1);
    mState = WaitingForEndData;
    // The size byte counts itself and has already been read. A size of 4 leaves three characters:
    // the checksum and two data bytes.
    readIndication(size - 1u, deadline, std::move(handler));
}

// Takes the checksum followed by the data. A packet of size 2 brings the checksum alone; its data
// is empty, so the sum must be 0, and an indication without payload results.
void StellarisPacketAdapter::receivePacketBody(const std::vector<char>& data, PacketHandler handler)
{
    mState = WaitingForAckSent;
    mLog.log((boost::format("WaitingForEndData. Receive end. Complete packet received of length %1%. State -> "
                            "'WaitingForEndData'") %
              data.size())
                 .str(),
             1);
    if (logsDumps())
        mLog.log(byteDump('+', data), 2);
    const auto received = static_cast<unsigned char>(data.front());
    // The checksum itself is left out of the sum. For 29 21 08 (hexadecimal), 0x21 + 0x08 = 0x29
    // matches.
    if (checksumOf(data.begin() + 1, data.end()) != received)
    {
        mLog.log("Checksum Error.", 1);
        std::cout << "Checksum Error" << std::endl;
        sendAckn(kNak, Packet(), std::move(handler));
        return;
    }
    mLog.log("Checksum OK.", 1);
    auto indication = PacketDataUnit::getSharedInstance(PacketDataUnit::Indication,
                                                        std::vector<unsigned char>(data.begin() + 1, data.end()), 0, 0);
    sendAckn(kAck, indication, std::move(handler));
}

// The indication waits in the completion until the answer is written; an empty one marks a packet
// that was refused.
void StellarisPacketAdapter::sendAckn(char ackn, Packet indication, PacketHandler handler)
{
    mSerialIo->asyncWrite(std::vector<char>{ackn},
                          [this, indication, handler = std::move(handler)](const boost::system::error_code& code)
                          { sendAcknEnd(code, indication, handler); });
}

void StellarisPacketAdapter::sendAcknEnd(const boost::system::error_code& code, const Packet& indication,
                                         const PacketHandler& handler)
{
    // If the acknowledge cannot be written, the handler gets the error alone and the received data
    // is dropped, although its checksum was right.
    if (code)
    {
        fail(handler, code);
        return;
    }
    mLog.log("Acknowledge sent. State -> 'Idle'", 1);
    mState = Idle;
    // The exchange itself ended normally but carried a damaged packet, so the handler learns of it
    // as fault and may ask again.
    if (!indication)
    {
        handler(boost::asio::error::fault, Packet());
        return;
    }
    handler(boost::system::error_code(), indication);
}

// Ends a running exchange: the state is reset first, so the handler can start a new one. Use post
// instead for a call that never began an exchange.
void StellarisPacketAdapter::fail(const PacketHandler& handler, const boost::system::error_code& code, Packet unit)
{
    mState = Idle;
    handler(code, std::move(unit));
}

void StellarisPacketAdapter::post(PacketHandler handler, const boost::system::error_code& code, Packet unit)
{
    postOwnerStep(mIoContext, [handler = std::move(handler), code, unit = std::move(unit)]() { handler(code, unit); });
}

// Dumps appear at level 2 alone, so raising the level to 3 turns them off again.
bool StellarisPacketAdapter::logsDumps() const
{
    return mLog.admits(2) && mLog.level() == 2;
}
