/*
 * Carries requests to the boot loader of a C29 device over a serial bridge and reports the outcome
 * to the caller's handler. asyncPutRequest, asyncGetIndication and cancel queue their work on the
 * bridge's io_context, where doAsyncPutRequest sorts a request into parameter change, framed
 * packet or raw bytes. A framed packet runs through sendPacket, sendEnd and doReceiveAckn, raw
 * bytes through sendRaw, rawSendEnd and receiveEchoEnd, with one step starting the next from its
 * completion. mState is shared with the receiving methods and has to be back at Idle before the
 * handler runs, or a follow-up exchange would be refused.
 */
#include "comm/c29_boot_packet/TiC29BootPacketAdapter.h"

#include "comm/bridge/OwnerSteps.h"
#include "comm/packet/ParameterMessage.h"
#include "comm/serial_link/SerialLink.h"

#include <boost/asio/error.hpp>
#include <boost/format.hpp>
#include <cerrno>

namespace
{
constexpr std::size_t kMaxPacketSize = 2048;
// Only a starting capacity: a received packet with more data makes the vector grow.
constexpr std::size_t kRxBufferReserve = 2048;
// A packet payload is the 2-byte command and at most 65533 data bytes.
constexpr std::size_t kMinPacketPayload = 2;
constexpr std::size_t kMaxPacketPayload = 65535;
// Clearing reads in passes of at most this many bytes, each until the line has been quiet this long.
constexpr unsigned long kClearPassBytes = 128;
// This wait is spent once more after the last stray byte, so it adds directly to the time raw mode
// needs to switch on.
constexpr auto kClearQuietTime = boost::chrono::milliseconds(10);
// A line that is still sending after this long will not fall quiet: raw mode is refused rather than waited for.
constexpr auto kClearTimeLimit = boost::chrono::seconds(2);

// The low byte goes first whatever the host's byte order: 0x0102 is appended as 02 01.
void appendLittleEndian(std::vector<char>& out, std::uint16_t value)
{
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}
} // namespace

// mIoContext is declared before mSerialIo, so it is read from ioObject before the move empties
// that pointer. Swapping the two members in the class would dereference a null pointer here.
// ioObject itself must not be null.
TiC29BootPacketAdapter::TiC29BootPacketAdapter(boost::shared_ptr<SerialBridge> ioObject)
    : mIoContext(&ioObject->getIoContext()), mSerialIo(std::move(ioObject))
{
    mRxBuffer.reserve(kRxBufferReserve);
}

TiC29BootPacketAdapter::~TiC29BootPacketAdapter()
{
    mLog.releaseLogHandler();
}

// Leaves mState alone. The interrupted operation still completes, with operation_aborted, and its
// end handler brings the state back to Idle; resetting it here would let a new exchange start
// while that completion is still due.
void TiC29BootPacketAdapter::cancel()
{
    postOwnerStep(*mIoContext, [this]() { mSerialIo->cancel(); });
}

bool TiC29BootPacketAdapter::isCanceled()
{
    return mSerialIo->isCanceled();
}

// The lambda holds its own shared pointer to the request, so the packet outlives the caller's
// reference. It is mutable because the handler is moved on out of the capture.
void TiC29BootPacketAdapter::asyncPutRequest(const Packet& request, PacketHandler handler)
{
    postOwnerStep(*mIoContext, [this, request, handler = std::move(handler)]() mutable
                  { doAsyncPutRequest(request, std::move(handler)); });
}

void TiC29BootPacketAdapter::asyncGetIndication(unsigned int timeoutMs, PacketHandler handler)
{
    postOwnerStep(*mIoContext, [this, timeoutMs, handler = std::move(handler)]() mutable
                  { doAsyncGetIndication(timeoutMs, std::move(handler)); });
}

// No errors are counted by this adapter, so 0 is what it passes on.
void TiC29BootPacketAdapter::getErrorCounters(int* first, int* second)
{
    writeErrorCounters(first, second, 0);
}

boost::asio::io_context* TiC29BootPacketAdapter::getIoContext()
{
    return mIoContext;
}

std::size_t TiC29BootPacketAdapter::getMaxPacketSize()
{
    return kMaxPacketSize;
}

std::string TiC29BootPacketAdapter::getAdapterName()
{
    return packetAdapterName("", attachedPortName(*mSerialIo));
}

bool TiC29BootPacketAdapter::isFullDuplex()
{
    return false;
}

void TiC29BootPacketAdapter::setLogHandler(boost::function<void(std::string)> handler, int level)
{
    mLog.setLogHandler(std::move(handler), level);
}

void TiC29BootPacketAdapter::doAsyncPutRequest(const Packet& request, PacketHandler handler)
{
    if (!request)
    {
        // Without a request there is nothing to build a confirmation from, so the handler gets the
        // error code alone.
        post(std::move(handler), boost::asio::error::invalid_argument);
        return;
    }
    if (request->mType == PacketDataUnit::ChangeParameterRequest)
    {
        changeParameter(request, std::move(handler));
        return;
    }
    // A pending asyncGetIndication also counts as busy, because both directions share mState:
    // while it waits for a header, requests are refused.
    if (mState != Idle)
    {
        log("Transmission already in progress.");
        post(std::move(handler), boost::asio::error::try_again);
        return;
    }
    // The mode is looked at once per request; an exchange already under way keeps the path it
    // started on.
    if (mRawMode)
        sendRaw(request, std::move(handler));
    else
        sendPacket(request, std::move(handler));
}

void TiC29BootPacketAdapter::changeParameter(const Packet& request, PacketHandler handler)
{
    const std::string payload = request->getDataAsString();
    log("Parameter change requests: " + payload);
    // The rule below only notes the wish to switch on, since clearing the line is asynchronous and
    // should start only after the message as a whole was accepted.
    bool switchRawModeOn = false;
    const std::vector<ParameterRule> rules = {
        {"baudrate", ParameterKind::Integer,
         [this](const rapidjson::Value& value)
         { return value.IsInt() && setAttachedBaudRate(*mSerialIo, value.GetInt()); }},
        {"enable_raw_mode", ParameterKind::Boolean,
         [this, &switchRawModeOn](const rapidjson::Value& value)
         {
             // Asking for raw mode when it is already on leaves this false, so the request is
             // confirmed at once and no received bytes are discarded.
             switchRawModeOn = value.GetBool() && !mRawMode;
             if (!value.GetBool())
                 mRawMode = false;
             return true;
         }},
    };
    const bool accepted = applyParameterMessage(payload, rules);
    if (accepted && switchRawModeOn)
    {
        // The confirmation is left to the end of the clearing, so the caller does not send raw
        // bytes before the line is quiet.
        enableRawMode(request, std::move(handler));
        return;
    }
    postParameterConfirmation(*mIoContext, *request, accepted, std::move(handler));
}

// Drains the line before confirming, because a stray byte left in the receiver would be taken for
// the first echo byte and shift the whole comparison in receiveEchoEnd.
void TiC29BootPacketAdapter::enableRawMode(const Packet& request, PacketHandler handler)
{
    log("Enabling raw mode - discarding any pending received characters");
    mRawMode = true;
    // The give-up time is fixed once here and handed through the passes unchanged, so the 2
    // seconds limit the clearing as a whole and not a single pass.
    clearReceiveBuffer(
        [this, request, handler = std::move(handler)](const boost::system::error_code& code)
        {
            const bool cleared = !code || code == boost::asio::error::timed_out;
            if (!cleared)
                log((boost::format("Failed to clear buffer during raw mode enable: %1%") % code.message()).str());
            postParameterConfirmation(*mIoContext, *request, cleared, handler);
        },
        serialNow() + kClearTimeLimit);
}

// Starts one pass with a fresh 10 ms window; clearReceiveBufferEnd decides whether another
// follows. With 300 bytes waiting, passes of 128, 128 and 44 bytes would be followed by an empty
// one that ends the clearing.
void TiC29BootPacketAdapter::clearReceiveBuffer(Completion completion, SerialDeadline giveUpAt)
{
    mSerialIo->asyncCollect(kClearPassBytes, serialNow() + kClearQuietTime,
                            [this, completion = std::move(completion), giveUpAt](const boost::system::error_code& code,
                                                                                 std::vector<char> data)
                            { clearReceiveBufferEnd(code, data, completion, giveUpAt); });
}

void TiC29BootPacketAdapter::clearReceiveBufferEnd(const boost::system::error_code& code, const std::vector<char>& data,
                                                   Completion completion, SerialDeadline giveUpAt)
{
    // A cancel has to be passed on as an error, otherwise enableRawMode would confirm a line that
    // was never drained.
    if (code == boost::asio::error::operation_aborted)
    {
        completion(code);
        return;
    }
    // Running out of time means that the line was quiet, which is the goal here, so it is reported
    // as success.
    if (code == boost::asio::error::timed_out)
    {
        log("Buffer cleared (timeout)", 2);
        completion(boost::system::error_code());
        return;
    }
    if (code)
    {
        log((boost::format("Error clearing buffer: %1%") % code.message()).str());
        completion(code);
        return;
    }
    if (data.empty())
    {
        log("Buffer cleared (no data)", 2);
        completion(boost::system::error_code());
        return;
    }
    // Building the dump costs a string for the discarded bytes, so the level is tested first.
    if (mLog.admits(2))
    {
        log((boost::format("Discarded %1% bytes:") % data.size()).str() + byteDump(' ', data), 2);
    }
    // Tested only after a pass that brought data: a line that falls quiet late still counts as
    // cleared.
    if (serialNow() >= giveUpAt)
    {
        log("Buffer not cleared: the line keeps sending");
        // The code must differ from timed_out, which enableRawMode accepts as cleared.
        completion(boost::system::error_code(EBUSY, boost::system::system_category()));
        return;
    }
    clearReceiveBuffer(std::move(completion), giveUpAt);
}

// Frames the payload and starts the write. Payload 01 02 AA has command 0x0102, length 1 and
// checksum 01+02+AA = 0xAD, and goes out as E4 1B 01 00 02 01 AA AD 00 1B E4.
void TiC29BootPacketAdapter::sendPacket(const Packet& request, PacketHandler handler)
{
    const std::vector<unsigned char>& payload = request->mData;
    // The lower limit keeps size() - 2 from wrapping below zero, the upper one keeps the length
    // within 16 bits. A refused size is reported as a negative confirmation with a clear error
    // code.
    if (payload.size() < kMinPacketPayload || payload.size() > kMaxPacketPayload)
    {
        log("Invalid message length.");
        mState = Idle;
        post(std::move(handler), boost::system::error_code(), requestConfirmation(*request, false));
        return;
    }
    const auto command = static_cast<std::uint16_t>(payload[0] * 256 + payload[1]);
    const auto length = static_cast<std::uint16_t>(payload.size() - 2);
    std::uint16_t checksum = static_cast<std::uint16_t>(payload[0] + payload[1]);
    // The cast back to 16 bits after each addition makes the sum wrap modulo 65536, as receiveData
    // does for the other direction.
    for (std::size_t i = 2; i < payload.size(); ++i)
        checksum = static_cast<std::uint16_t>(checksum + payload[i]);

    std::vector<char> packet;
    // Eight bytes of framing: header, length, checksum and footer at two bytes each. The command
    // is already counted in the payload.
    packet.reserve(payload.size() + 8);
    packet.push_back(static_cast<char>(0xE4));
    packet.push_back(0x1B);
    appendLittleEndian(packet, length);
    appendLittleEndian(packet, command);
    packet.insert(packet.end(), payload.begin() + 2, payload.end());
    appendLittleEndian(packet, checksum);
    packet.push_back(0x1B);
    packet.push_back(static_cast<char>(0xE4));

    if (logsDumps())
        log(byteDump('-', packet), 2);
    log((boost::format("Sending %1% characters. State -> 'waiting for send end'") % packet.size()).str());
    mState = WaitingForSendEnd;
    mSerialIo->asyncWrite(std::move(packet),
                          [this, request, handler = std::move(handler)](const boost::system::error_code& code)
                          { sendEnd(code, request, handler); });
}

void TiC29BootPacketAdapter::sendEnd(const boost::system::error_code& code, const Packet& request,
                                     PacketHandler handler)
{
    // A cancelled exchange yields no unit, while other write errors come with a negative
    // confirmation.
    if (code)
    {
        fail(handler, code,
             code == boost::asio::error::operation_aborted ? Packet() : requestConfirmation(*request, false));
        return;
    }
    log("sendEnd. Async reading 1 character. State -> 'WaitingForAck'");
    // The acknowledge time starts only now, after the write has ended, so a long packet on a slow
    // line does not use it up.
    mState = WaitingForAck;
    // A request exchange has no deadline of its own; only the acknowledge time limits it.
    mSerialIo->asyncRead(
        1, serialDeadlineAfter(mAckTimeoutMs),
        [this, request, handler = std::move(handler)](const boost::system::error_code& code, std::vector<char> data)
        { doReceiveAckn(code, data, request, handler); });
}

void TiC29BootPacketAdapter::doReceiveAckn(const boost::system::error_code& code, const std::vector<char>& data,
                                           const Packet& request, const PacketHandler& handler)
{
    if (code)
    {
        fail(handler, code,
             code == boost::asio::error::operation_aborted ? Packet() : requestConfirmation(*request, false));
        return;
    }
    // Idle is set before the handler is called, so that the handler can start the next exchange.
    mState = Idle;
    if (logsDumps())
        log(byteDump('+', data), 2);
    // Plain char may be signed: 0xA5 would then be -91 and never equal kNak. The read asked for
    // one byte, so front() relies on a successful read delivering it.
    const auto ackn = static_cast<unsigned char>(data.front());
    if (ackn == kAck)
    {
        log("Positive acknowledge received.");
        handler(boost::system::error_code(), requestConfirmation(*request, true));
        return;
    }
    if (ackn == kNak)
        log("Negative acknowledge received.");
    else
        log((boost::format("Unknown acknowledge value: 0x%1$02X") % static_cast<unsigned>(ackn)).str());
    // try_again together with a confirmation means that the device refused or answered something
    // unknown; the busy case gives try_again without a unit.
    handler(boost::asio::error::try_again, requestConfirmation(*request, false));
}

void TiC29BootPacketAdapter::sendRaw(const Packet& request, PacketHandler handler)
{
    if (request->mData.empty())
    {
        // Nothing to send and nothing to echo.
        post(std::move(handler), boost::system::error_code(), requestConfirmation(*request, true));
        return;
    }
    mState = WaitingForSendEnd;
    // Taken before the write, so sending and echo share one limit: if sending takes 3 of the 5
    // seconds, 2 remain for the echo.
    const SerialDeadline deadline = serialDeadlineAfter(mEchoTimeoutMs);
    log((boost::format("Sending %1% bytes in raw mode with echo verification.") % request->mData.size()).str());
    if (logsDumps())
        log(byteDump('-', request->mData), 2);
    mSerialIo->asyncWrite(std::vector<char>(request->mData.begin(), request->mData.end()),
                          [this, request, deadline, handler = std::move(handler)](const boost::system::error_code& code)
                          { rawSendEnd(code, request, deadline, handler); });
}

void TiC29BootPacketAdapter::rawSendEnd(const boost::system::error_code& code, const Packet& request,
                                        SerialDeadline deadline, PacketHandler handler)
{
    if (code)
    {
        log((boost::format("Failed to send raw data: %1%") % code.message()).str(), 0);
        // A failed write reaches the caller as a negative confirmation, not as an error code.
        fail(handler, boost::system::error_code(), requestConfirmation(*request, false));
        return;
    }
    log("Raw data sent successfully, reading echo");
    mSerialIo->asyncCollect(
        request->mData.size(), deadline,
        [this, request, handler = std::move(handler)](const boost::system::error_code& code, std::vector<char> echo)
        { receiveEchoEnd(code, echo, request, handler); });
}

void TiC29BootPacketAdapter::receiveEchoEnd(const boost::system::error_code& code, const std::vector<char>& echo,
                                            const Packet& request, const PacketHandler& handler)
{
    mState = Idle;
    if (logsDumps() && !echo.empty())
        log(byteDump('+', echo), 2);
    // Neither case says anything about the bytes the device got, so no confirmation is attached.
    if (code == boost::asio::error::operation_aborted || code == boost::asio::error::timed_out)
    {
        handler(code, Packet());
        return;
    }
    if (code)
    {
        log((boost::format("Error reading echo data: %1%") % code.message()).str(), 0);
        handler(code, requestConfirmation(*request, false));
        return;
    }
    const std::vector<unsigned char>& sent = request->mData;
    // A collect can end early without an error. This check also keeps the comparison below from
    // indexing past the echo.
    if (echo.size() < sent.size())
    {
        log((boost::format("Incomplete echo received (%1% of %2% bytes). Treating as timeout error.") % echo.size() %
             sent.size())
                .str(),
            0);
        handler(boost::asio::error::timed_out, requestConfirmation(*request, false));
        return;
    }
    // Stops at the first difference: sent 10 20 30 and received 10 21 30 fails at position 1. The
    // code stays clear, since the exchange itself ran to its end.
    for (std::size_t i = 0; i < sent.size(); ++i)
    {
        const auto received = static_cast<unsigned char>(echo[i]);
        if (received != sent[i])
        {
            log((boost::format("Echo verification failed at position %1%: sent 0x%2$02X but received 0x%3$02X") % i %
                 static_cast<unsigned>(sent[i]) % static_cast<unsigned>(received))
                    .str(),
                0);
            handler(boost::system::error_code(), requestConfirmation(*request, false));
            return;
        }
    }
    log("Complete echo verification successful");
    handler(boost::system::error_code(), requestConfirmation(*request, true));
}

// The state is reset first because the handler may begin a new exchange.
void TiC29BootPacketAdapter::fail(const PacketHandler& handler, const boost::system::error_code& code, Packet unit)
{
    mState = Idle;
    handler(code, std::move(unit));
}

// Goes through postOwnerStep instead of calling the handler in place; used for results known
// before any serial operation was started.
void TiC29BootPacketAdapter::post(PacketHandler handler, const boost::system::error_code& code, Packet unit)
{
    postOwnerStep(*mIoContext, [handler = std::move(handler), code, unit = std::move(unit)]() { handler(code, unit); });
}

void TiC29BootPacketAdapter::log(const std::string& message, int level) const
{
    mLog.log(message, level);
}

// Tested before byteDump is called, so that no dump is built that the log would drop.
bool TiC29BootPacketAdapter::logsDumps() const
{
    return mLog.admits(2);
}
