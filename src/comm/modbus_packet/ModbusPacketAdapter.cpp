/*
 * Carries Modbus PDUs over a serial bridge, as RTU frames with a CRC or, on a socket port, behind
 * an MBAP header. Requests to send and to receive become steps on the bridge's io_context. An RTU
 * reception collects bytes in one shared buffer until the line falls silent and then checks the
 * CRC, while an MBAP reception reads a header and then as many bytes as it announces. Both share
 * mReceiving, which admits one reception at a time and must be cleared on each path that ends one.
 * Handlers get a packet on success, or an error code with an empty packet.
 */
#include "comm/modbus_packet/ModbusPacketAdapter.h"

#include "comm/bridge/OwnerSteps.h"
#include "comm/modbus_packet/ModbusCrc.h"
#include "comm/packet/ParameterMessage.h"
#include "comm/serial_link/SerialLink.h"

#include <boost/asio/error.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

namespace
{
constexpr std::size_t kMaxPacketSize = 2048;
// Enough for the shortest RTU frame (address, function code, CRC) and also for the address, code
// and two length bytes that open a custom-code frame.
constexpr std::size_t kRtuFirstBytes = 4;
// Transaction, protocol and length with two bytes each, then the unit identifier.
constexpr std::size_t kMbapHeaderBytes = 7;
// The longest RTU frame (address, PDU, CRC).
constexpr std::size_t kMaxRtuFrameBytes = 256;
// The longest length field of a custom-code frame that still fits one RTU frame; longer ones are read on by
// silence until the frame limit rejects them.
constexpr unsigned int kMaxCustomDataLength = kMaxRtuFrameBytes - kRtuFirstBytes - 2;

std::string text(boost::format& format)
{
    return format.str();
}
} // namespace

// mIoContext has to be initialised before mSerialIo, because serialIo is empty once it has been
// moved from. The members' declaration order decides this, not the order written here.
ModbusPacketAdapter::ModbusPacketAdapter(boost::shared_ptr<SerialBridge> serialIo, bool)
    : mLog("[RTU%1%]:%2%"), mIoContext(&serialIo->getIoContext()), mSerialIo(std::move(serialIo))
{
}

ModbusPacketAdapter::~ModbusPacketAdapter()
{
    mLog.releaseLogHandler();
}

void ModbusPacketAdapter::cancel()
{
    postOwnerStep(*mIoContext,
                  [this]()
                  {
                      mSerialIo->cancel();
                      mLog.log("Canceled", 1);
                  });
    mLog.log("Cancel has been scheduled", 1);
}

bool ModbusPacketAdapter::isCanceled()
{
    return mSerialIo->isCanceled();
}

void ModbusPacketAdapter::asyncPutRequest(const Packet& request, PacketHandler handler)
{
    // The refusal goes through the io_context too, so the handler does not run inside the caller's
    // own call.
    if (!request)
    {
        post(std::move(handler), boost::asio::error::invalid_argument);
        return;
    }
    // A parameter change is applied here and answered with a confirmation that carries the
    // outcome; nothing of it is written to the line as a frame.
    if (request->mType == PacketDataUnit::ChangeParameterRequest)
    {
        const bool accepted = changeParameter(request);
        postParameterConfirmation(*mIoContext, *request, accepted, std::move(handler));
        return;
    }
    postOwnerStep(*mIoContext, [this, request, handler = std::move(handler)]() mutable
                  { doAsyncPutRequest(request, std::move(handler)); });
}

void ModbusPacketAdapter::asyncGetIndication(unsigned int timeoutMs, PacketHandler handler)
{
    // The framing is chosen when the read is requested, from the port attached at that moment; a
    // reception under way keeps the framing it began with.
    if (usesMbap())
        postOwnerStep(*mIoContext, [this, timeoutMs, handler = std::move(handler)]() mutable
                      { doAsyncGetMbapIndication(timeoutMs, std::move(handler)); });
    else
        postOwnerStep(*mIoContext, [this, timeoutMs, handler = std::move(handler)]() mutable
                      { doAsyncGetIndication(timeoutMs, std::move(handler)); });
}

void ModbusPacketAdapter::getErrorCounters(int* first, int* second)
{
    // The count covers RTU frames refused for CRC, size or deadline, and MBAP headers with too
    // small a length. Errors handed on from the bridge's reads are not in it.
    writeErrorCounters(first, second, static_cast<int>(mReceiveErrorCount));
}

boost::asio::io_context* ModbusPacketAdapter::getIoContext()
{
    return mIoContext;
}

std::size_t ModbusPacketAdapter::getMaxPacketSize()
{
    return kMaxPacketSize;
}

std::string ModbusPacketAdapter::getAdapterName()
{
    return packetAdapterName("RtuPacket", attachedPortName(*mSerialIo));
}

bool ModbusPacketAdapter::isFullDuplex()
{
    return true;
}

void ModbusPacketAdapter::setLogHandler(boost::function<void(std::string)> handler, int level)
{
    mLog.setLogHandler(std::move(handler), level);
}

// Asked anew for each request, so a change of port takes effect with the next one. With no port
// attached the answer is false and RTU framing is used.
bool ModbusPacketAdapter::usesMbap() const
{
    const boost::shared_ptr<SerialAdapter>& port = mSerialIo->getAdapter();
    return port && port->getType() == SerialAdapter::SocketSerial;
}

bool ModbusPacketAdapter::changeParameter(const Packet& request)
{
    const std::string payload = request->getDataAsString();
    mLog.log("Parameter change requests: " + payload, 1);
    const std::vector<ParameterRule> rules = {
        {"baudrate", ParameterKind::Integer,
         [this](const rapidjson::Value& value)
         { return value.IsInt() && setAttachedBaudRate(*mSerialIo, value.GetInt()); }},
        {"function_code", ParameterKind::Integer,
         [this](const rapidjson::Value& value)
         {
             // IsInt() is false for a number outside the range of int as well, and GetInt() may
             // only be called when it is true.
             if (!value.IsInt())
                 return false;
             // Only the low byte is kept. The value 0 switches the custom-code branch in
             // rtuFirstData() off, and so does 256, whose low byte is 0.
             mCustomFunctionCode = static_cast<std::uint8_t>(value.GetInt() & 0xFF);
             return true;
         }},
        {"rtu_break_timeout_ms", ParameterKind::Integer,
         [this](const rapidjson::Value& value)
         {
             if (!value.IsInt())
                 return false;
             mRtuBreakTimeoutMs = static_cast<std::uint32_t>(value.GetInt());
             return true;
         }},
        {"mode", ParameterKind::String,
         [this](const rapidjson::Value& value)
         {
             // Without an attached port the change is refused.
             const boost::shared_ptr<SerialAdapter>& port = mSerialIo->getAdapter();
             return port && port->setParameter("mode", std::string(value.GetString(), value.GetStringLength()));
         }},
    };
    return applyParameterMessage(payload, rules);
}

void ModbusPacketAdapter::doAsyncPutRequest(const Packet& request, PacketHandler handler)
{
    const std::vector<unsigned char>& pdu = request->mData;
    std::vector<char> frame;
    // Seven is the size of the MBAP header; the RTU form adds only three bytes, the address and
    // the CRC.
    frame.reserve(pdu.size() + 7);
    if (usesMbap())
    {
        // The length field counts the unit identifier along with the PDU: a PDU of 5 bytes gives
        // 6, sent as 00 06. Transaction and protocol are sent as 0.
        const std::size_t length = pdu.size() + 1;
        frame.insert(frame.end(), {0, 0, 0, 0, static_cast<char>((length >> 8) & 0xFF),
                                   static_cast<char>(length & 0xFF), static_cast<char>(request->mTA)});
        frame.insert(frame.end(), pdu.begin(), pdu.end());
    }
    else
    {
        std::vector<unsigned char> body;
        body.reserve(pdu.size() + 1);
        body.push_back(request->mTA);
        body.insert(body.end(), pdu.begin(), pdu.end());
        // The CRC covers address and PDU and follows low byte first, so 0x1234 goes out as 34 12.
        // This order is what lets a check over the whole frame come to 0, as endRtuFrame()
        // expects.
        const unsigned short crc = modbusCrc(body.data(), body.size());
        frame.assign(body.begin(), body.end());
        frame.push_back(static_cast<char>(crc & 0xFF));
        frame.push_back(static_cast<char>(crc >> 8));
    }
    // Made before the write because the frame is moved away there. An empty dump means that level
    // 2 is not logged.
    const std::string dump = mLog.admits(2) ? byteDump('-', frame) : std::string();
    mSerialIo->asyncWrite(std::move(frame),
                          [this, request, handler = std::move(handler)](const boost::system::error_code& code)
                          { sendEnd(code, request, handler); });
    if (!dump.empty())
        mLog.log(dump, 2);
}

void ModbusPacketAdapter::sendEnd(const boost::system::error_code& code, const Packet& request,
                                  const PacketHandler& handler)
{
    // Whatever the write's error was, the caller sees operation_aborted.
    if (code)
        handler(boost::asio::error::operation_aborted, Packet());
    else
        handler(code, requestConfirmation(*request, true));
}

void ModbusPacketAdapter::doAsyncGetIndication(unsigned int timeoutMs, PacketHandler handler)
{
    // A second reader would take bytes out of the middle of the first one's frame, so it is turned
    // away with try_again and the running reception goes on untouched.
    if (mReceiving)
    {
        post(std::move(handler), boost::asio::error::try_again);
        return;
    }
    mReceiving = true;
    // One deadline for the whole reception; it is handed from step to step and not renewed when
    // bytes arrive.
    const SerialDeadline deadline = serialDeadlineAfter(timeoutMs);
    // Shared by the callbacks that follow, each of which appends what it received.
    const Frame frame = boost::make_shared<std::vector<unsigned char>>();
    mSerialIo->asyncRead(kRtuFirstBytes, deadline,
                         [this, frame, deadline, handler = std::move(handler)](const boost::system::error_code& code,
                                                                               std::vector<char> data)
                         { rtuFirstData(code, data, frame, deadline, handler); });
}

void ModbusPacketAdapter::rtuFirstData(const boost::system::error_code& code, const std::vector<char>& data,
                                       const Frame& frame, SerialDeadline deadline, PacketHandler handler)
{
    if (code)
    {
        // Cleared ahead of the handler, so that a new read requested from inside it finds the
        // adapter free.
        mReceiving = false;
        handler(code, Packet());
        return;
    }
    if (mLog.admits(2))
    {
        mLog.log("RTU first data received.", 2);
        mLog.log(byteDump('+', data), 2);
    }
    frame->insert(frame->end(), data.begin(), data.end());
    const std::vector<unsigned char>& bytes = *frame;
    // Frames with the custom code state their own length in bytes 2 and 3; for other codes the end
    // is found by silence alone.
    if (mCustomFunctionCode != 0 && bytes[1] == mCustomFunctionCode)
    {
        // High byte first: 00 0A means 10 data bytes, so 12 are read next, the CRC included. The
        // largest accepted length, 250, gives 4 + 252 = 256 bytes, just within the frame limit.
        const unsigned int length = bytes[2] * 256u + bytes[3];
        mLog.log(text(boost::format("Remaining data length: %1%") % length), 2);
        // A longer length cannot belong to an RTU frame: read on by silence and let the frame limit reject it,
        // rather than swallow the frames that follow.
        if (length <= kMaxCustomDataLength)
        {
            // This read may take until the caller's deadline rather than the break time, as the
            // number of bytes still to come is known. The frame is still closed by silence
            // afterwards, in rtuConsecutiveData().
            readRtu(length + 2, deadline, frame, deadline, std::move(handler));
            return;
        }
    }
    // Reading single bytes restarts the break time after each one, so the read times out only once
    // the line has been quiet that long.
    readRtu(1, breakDeadline(), frame, deadline, std::move(handler));
}

SerialDeadline ModbusPacketAdapter::breakDeadline() const
{
    // A break time of 0 means no wait at all, not "no deadline".
    return serialNow() + boost::chrono::milliseconds(mRtuBreakTimeoutMs);
}

void ModbusPacketAdapter::readRtu(unsigned long count, SerialDeadline readDeadline, const Frame& frame,
                                  SerialDeadline deadline, PacketHandler handler)
{
    mSerialIo->asyncRead(count, readDeadline,
                         [this, frame, deadline, handler = std::move(handler)](const boost::system::error_code& code,
                                                                               std::vector<char> data)
                         { rtuConsecutiveData(code, data, frame, deadline, handler); });
}

void ModbusPacketAdapter::rtuConsecutiveData(const boost::system::error_code& code, const std::vector<char>& data,
                                             const Frame& frame, SerialDeadline deadline, PacketHandler handler)
{
    // Cleared first for the paths that end the reception; the one that reads on sets it again
    // below.
    mReceiving = false;
    // A timeout is the normal end of a frame here, not a failure; other errors go to the caller as
    // they are.
    if (code && code != boost::asio::error::timed_out)
    {
        handler(code, Packet());
        return;
    }
    frame->insert(frame->end(), data.begin(), data.end());
    if (mLog.admits(2))
    {
        mLog.log("RTU consecutive data received.", 2);
        mLog.log(byteDump('+', data), 2);
    }
    // Only timed_out can reach this point: the line went silent, so the frame is complete and its
    // CRC decides.
    if (code)
    {
        endRtuFrame(frame, handler);
        return;
    }
    // Needed because a line that never pauses would never reach the break, and the reception would
    // outlast the caller's time. It is skipped when the caller set no deadline.
    if (deadline != kNoSerialDeadline && serialNow() >= deadline)
    {
        rejectFrame(handler);
        return;
    }
    // Exactly 256 bytes may still be a whole frame, so the 257th is what rejects it.
    if (frame->size() > kMaxRtuFrameBytes)
    {
        rejectFrame(handler);
        return;
    }
    mReceiving = true;
    readRtu(1, breakDeadline(), frame, deadline, std::move(handler));
}

void ModbusPacketAdapter::endRtuFrame(const Frame& frame, const PacketHandler& handler)
{
    mLog.log(text(boost::format("Message length after break: %1%") % frame->size()), 2);
    // The received CRC is part of the input, so an intact frame leaves 0.
    if (modbusCrc(frame->data(), frame->size()) != 0)
    {
        mLog.log("CRC error detected.", 1);
        rejectFrame(handler);
        return;
    }
    mLog.log("Valid message received.", 2);
    const std::vector<unsigned char>& bytes = *frame;
    // Address and CRC are stripped: a frame of 8 bytes yields a PDU of 5, and its first byte
    // becomes the source address. The iterators stay in range because rtuFirstData() has put at
    // least four bytes in the frame.
    auto indication = PacketDataUnit::getSharedInstance(
        PacketDataUnit::Indication, std::vector<unsigned char>(bytes.begin() + 1, bytes.end() - 2), 0, bytes[0]);
    indication->mResult = PacketDataUnit::Ok;
    handler(boost::system::error_code(), indication);
}

// The caller sees the same timed_out as when nothing arrived; only the error count tells the two
// apart. Expects mReceiving to be cleared already.
void ModbusPacketAdapter::rejectFrame(const PacketHandler& handler)
{
    ++mReceiveErrorCount;
    handler(boost::asio::error::timed_out, Packet());
}

void ModbusPacketAdapter::doAsyncGetMbapIndication(unsigned int timeoutMs, PacketHandler handler)
{
    if (mReceiving)
    {
        post(std::move(handler), boost::asio::error::try_again);
        return;
    }
    mReceiving = true;
    // Covers the header and the body together, so a slow header leaves less time for the rest.
    const SerialDeadline deadline = serialDeadlineAfter(timeoutMs);
    mSerialIo->asyncRead(
        kMbapHeaderBytes, deadline,
        [this, deadline, handler = std::move(handler)](const boost::system::error_code& code, std::vector<char> data)
        { mbapHeaderEnd(code, data, deadline, handler); });
}

void ModbusPacketAdapter::mbapHeaderEnd(const boost::system::error_code& code, const std::vector<char>& data,
                                        SerialDeadline deadline, PacketHandler handler)
{
    mLog.log(text(boost::format("Receive MPAP end. Data size: %1%") % data.size()), 2);
    if (code)
    {
        mReceiving = false;
        handler(code, Packet());
        return;
    }
    mLog.log(text(boost::format("Data received: %1%") % data.size()), 2);
    // Goes through unsigned char first, because a plain char may be signed and a byte such as 0x80
    // would then turn negative.
    const auto byteAt = [&data](std::size_t index)
    { return static_cast<unsigned int>(static_cast<unsigned char>(data[index])); };
    const unsigned int transaction = byteAt(0) * 256 + byteAt(1);
    const unsigned int protocol = byteAt(2) * 256 + byteAt(3);
    const unsigned int length = byteAt(4) * 256 + byteAt(5);
    const auto unitIdentifier = static_cast<unsigned char>(byteAt(6));
    mLog.log(text(boost::format("Transaction ID: %1%") % transaction), 2);
    mLog.log(text(boost::format("Protocol ID: %1%") % protocol), 2);
    mLog.log(text(boost::format("Len: %1%") % length), 2);
    mLog.log(text(boost::format("Address: %1%") % static_cast<unsigned int>(unitIdentifier)), 2);
    // The length must cover the unit identifier and at least a function code. With 1 there would
    // be nothing left to read, and with 0 the unsigned length - 1 below would wrap to a huge
    // count.
    if (length < 2)
    {
        mLog.log("Length field shorter than an MBAP frame.", 1);
        ++mReceiveErrorCount;
        mReceiving = false;
        handler(boost::asio::error::timed_out, Packet());
        return;
    }
    // The unit identifier came with the header, so a length of 6 leaves 5 bytes to read.
    mSerialIo->asyncRead(length - 1, deadline,
                         [this, unitIdentifier, handler = std::move(handler)](const boost::system::error_code& readCode,
                                                                              std::vector<char> bytes)
                         { mbapReceiveEnd(readCode, bytes, unitIdentifier, handler); });
}

void ModbusPacketAdapter::mbapReceiveEnd(const boost::system::error_code& code, const std::vector<char>& data,
                                         unsigned char unitIdentifier, const PacketHandler& handler)
{
    mLog.log(text(boost::format("Receive end. Data size: %1%") % data.size()), 2);
    mReceiving = false;
    if (code)
    {
        handler(code, Packet());
        return;
    }
    mLog.log(text(boost::format("Data received: %1%") % data.size()), 2);
    // No bytes are stripped and no CRC is checked, as MBAP frames carry none: the data read is the
    // PDU itself, and the unit identifier takes the place of the source address.
    auto indication = PacketDataUnit::getSharedInstance(
        PacketDataUnit::Indication, std::vector<unsigned char>(data.begin(), data.end()), 0, unitIdentifier);
    indication->mResult = PacketDataUnit::Ok;
    handler(boost::system::error_code(), indication);
}

// Delivers an error with an empty packet as a step of its own on the io_context.
void ModbusPacketAdapter::post(PacketHandler handler, const boost::system::error_code& code)
{
    postOwnerStep(*mIoContext, [handler = std::move(handler), code]() { handler(code, Packet()); });
}
