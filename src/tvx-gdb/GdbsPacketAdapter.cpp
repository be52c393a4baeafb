/*
 * Runs each transfer as a chain of asynchronous bridge operations, where one completion starts the
 * next step. Sending writes the frame and then reads one acknowledgement byte, unless
 * acknowledgements are off. Receiving reads up to '$', then up to '#', then two checksum digits,
 * and answers with '+' or '-'; console packets and damaged packets lead back to the wait for '$'.
 * mTransferState names the step under way, which tells a completed read what it holds and lets a
 * new transfer be refused.
 */
#include "tvx-gdb/GdbsPacketAdapter.h"

#include "image/JsonParse.h"
#include "tvx-gdb/GdbClientFrame.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <iostream>

namespace
{
constexpr std::size_t kMaxPacketSize = 2048;

boost::shared_ptr<PacketDataUnit> confirmation(bool ok)
{
    return PacketDataUnit::getSharedInstance(PacketDataUnit::Confirmation,
                                             ok ? PacketDataUnit::Ok : PacketDataUnit::Error, 0, 0);
}
} // namespace

// mIoContext is declared before mSerialIo and so is bound first, while `serialIo` has not been
// moved from yet. Swapping the two members would read an emptied pointer.
GdbsPacketAdapter::GdbsPacketAdapter(boost::shared_ptr<SerialBridge> serialIo, Limits limits)
    : mIoContext(serialIo->getIoContext()), mSerialIo(std::move(serialIo)), mLimits(limits)
{
    if (const auto& port = mSerialIo->getAdapter())
        mPortName = port->getName();
}

GdbsPacketAdapter::~GdbsPacketAdapter() = default;

void GdbsPacketAdapter::cancel()
{
    // The posted work holds the bridge itself and not `this`, so it does not depend on the adapter
    // still being there.
    boost::asio::post(mIoContext, [serialIo = mSerialIo]() { serialIo->cancel(); });
}

bool GdbsPacketAdapter::isCanceled()
{
    return mSerialIo->isCanceled();
}

void GdbsPacketAdapter::asyncPutRequest(const Packet& request, PacketHandler handler)
{
    // Posting brings the start onto the io_context where the completions run, so mTransferState is
    // tested and set there without a lock.
    boost::asio::post(mIoContext, [this, request, handler = std::move(handler)]() mutable
                      { doAsyncPutRequest(request, std::move(handler)); });
}

void GdbsPacketAdapter::asyncGetIndication(unsigned int timeoutMs, PacketHandler handler)
{
    // The time limit starts to count when the posted work runs, not at this call.
    boost::asio::post(mIoContext, [this, timeoutMs, handler = std::move(handler)]() mutable
                      { doAsyncGetIndication(timeoutMs, std::move(handler)); });
}

void GdbsPacketAdapter::getErrorCounters(int* first, int* second)
{
    writeErrorCounters(first, second, 0);
}

boost::asio::io_context* GdbsPacketAdapter::getIoContext()
{
    return &mIoContext;
}

std::size_t GdbsPacketAdapter::getMaxPacketSize()
{
    return kMaxPacketSize;
}

std::string GdbsPacketAdapter::getAdapterName()
{
    return isCanceled() ? std::string(kCanceledAdapterName) : mPortName;
}

bool GdbsPacketAdapter::isFullDuplex()
{
    return false;
}

void GdbsPacketAdapter::setLogHandler(boost::function<void(std::string)>, int) {}

void GdbsPacketAdapter::setConsoleCapture(bool capture)
{
    // Switching in either direction drops text not yet taken, so takeConsoleOutput has to come
    // before capture is turned off.
    mConsoleCapture = capture;
    mConsoleBuffer.clear();
}

std::string GdbsPacketAdapter::takeConsoleOutput()
{
    std::string text;
    text.swap(mConsoleBuffer);
    return text;
}

void GdbsPacketAdapter::sendOutOfBand(char byte)
{
    // The bridge's operations start on its owner's thread; the write lane runs beside a blocked read.
    boost::asio::post(mIoContext,
                      [this, byte]()
                      {
                          // mTransferState is not consulted, so the byte can go out in the middle
                          // of a reception. Without an adapter it is dropped, and a failed write
                          // is not reported.
                          if (mSerialIo->getAdapter())
                              mSerialIo->asyncWrite(std::vector<char>{byte}, [](const boost::system::error_code&) {});
                      });
}

// ---- send side

void GdbsPacketAdapter::doAsyncPutRequest(const Packet& request, PacketHandler handler)
{
    // This unit is handled locally and never written to the bridge. It is tested before the state,
    // so it is accepted even while a transfer is outstanding.
    if (request && request->mType == PacketDataUnit::ChangeParameterRequest)
    {
        const bool taken = changeParameter(request);
        boost::asio::post(mIoContext,
                          [taken, handler = std::move(handler)]()
                          {
                              // A refused change still comes with an empty error code; only the
                              // unit's Error status tells it apart.
                              handler({}, PacketDataUnit::getSharedInstance(
                                              PacketDataUnit::ChangeParameterConfirmation,
                                              taken ? PacketDataUnit::Ok : PacketDataUnit::Error, 0, 0));
                          });
        return;
    }
    // A missing request is refused like a busy adapter. The state stays as it is, so the
    // outstanding transfer goes on undisturbed.
    if (mTransferState != Idle || !request)
    {
        boost::asio::post(mIoContext, [handler = std::move(handler)]()
                          { handler(boost::asio::error::try_again, confirmation(false)); });
        return;
    }
    std::vector<char> frame = gdbframe::requestFrame(request->mData, mFirstPacket);
    // Cleared before the write ends, so a request after a failed first write is no longer framed
    // as the first.
    mFirstPacket = false;
    mTransferState = SendingRequest;
    mSerialIo->asyncWrite(std::move(frame), [this, handler = std::move(handler)](const boost::system::error_code& code)
                          { sendEnd(code, handler); });
}

void GdbsPacketAdapter::sendEnd(const boost::system::error_code& code, PacketHandler handler)
{
    // A cancelled write hands over an empty unit and other failures an Error confirmation, so the
    // handler must check for an empty pointer.
    if (code)
    {
        mTransferState = Idle;
        handler(code, code == boost::asio::error::operation_aborted ? Packet() : confirmation(false));
        return;
    }
    // With acknowledgements off, a request counts as confirmed as soon as it is written; the
    // server has not answered anything yet.
    if (mNoAck)
    {
        mTransferState = Idle;
        handler({}, confirmation(true));
        return;
    }
    mTransferState = AwaitingAck;
    // This read has no time limit of its own: it ends with a byte, a failure or a cancel.
    mSerialIo->asyncRead(1, kNoSerialDeadline,
                         [this, handler = std::move(handler)](const boost::system::error_code& readCode,
                                                              std::vector<char> data)
                         { doReceiveAckn(readCode, data, handler); });
}

void GdbsPacketAdapter::doReceiveAckn(const boost::system::error_code& code, const std::vector<char>& data,
                                      PacketHandler handler)
{
    mTransferState = Idle;
    if (code)
    {
        handler(code, code == boost::asio::error::operation_aborted ? Packet() : confirmation(false));
        return;
    }
    // Any other byte, '-' included, gives try_again. The request is not repeated here; that is
    // left to the caller.
    if (data.size() == 1 && data[0] == '+')
        handler({}, confirmation(true));
    else
        handler(boost::asio::error::try_again, confirmation(false));
}

// Takes only an object such as {"param":"noackmode","enabled":true}; anything else returns false
// and leaves mNoAck as it was.
bool GdbsPacketAdapter::changeParameter(const Packet& request)
{
    rapidjson::Document document;
    if (!parseJson(document, request->getDataAsString()) || !document.IsObject())
        return false;
    const auto param = document.FindMember("param");
    const auto enabled = document.FindMember("enabled");
    if (param == document.MemberEnd() || !param->value.IsString() ||
        std::string(param->value.GetString(), param->value.GetStringLength()) != "noackmode" ||
        enabled == document.MemberEnd() || !enabled->value.IsBool())
        return false;
    mNoAck = enabled->value.GetBool();
    return true;
}

// ---- receive side

void GdbsPacketAdapter::doAsyncGetIndication(unsigned int timeoutMs, PacketHandler handler)
{
    if (mTransferState != Idle)
    {
        boost::asio::post(mIoContext,
                          [handler = std::move(handler)]() { handler(boost::asio::error::try_again, Packet()); });
        return;
    }
    // Fixed once and passed through every step, so noise, console packets and repeated replies use
    // up the same time. If console output takes 4000 of 5000 ms, the final reply has 1000 left.
    const SerialDeadline deadline = serialDeadlineAfter(timeoutMs);
    awaitStart(PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, PacketDataUnit::Ok, 0, 0), deadline,
               std::move(handler));
}

void GdbsPacketAdapter::awaitStart(const Packet& indication, SerialDeadline deadline, PacketHandler handler)
{
    mTransferState = AwaitingStart;
    mSerialIo->asyncReadUntilDelimiter(
        '$', mLimits.replyBytes, deadline,
        [this, indication, deadline, handler = std::move(handler)](const boost::system::error_code& code,
                                                                   std::vector<char> data)
        { doReceive(code, data, indication, deadline, handler); });
}

// Completion of all three receive reads; mTransferState, set before each read was started, tells
// which one ended.
void GdbsPacketAdapter::doReceive(const boost::system::error_code& code, const std::vector<char>& data,
                                  const Packet& indication, SerialDeadline deadline, PacketHandler handler)
{
    // Noise before '$' is dropped however long it runs; the bound only keeps each read's buffer small.
    if (code == boost::asio::error::message_size && mTransferState == AwaitingStart)
    {
        awaitStart(indication, deadline, std::move(handler));
        return;
    }
    // A message_size while waiting for '#' ends up here, because a payload cannot be skipped like
    // noise.
    if (code)
    {
        endReception(code, Packet(), handler);
        return;
    }
    // Copies the handler, since the checksum case still moves the original on.
    auto next = [this, indication, deadline, handler](const boost::system::error_code& readCode,
                                                      std::vector<char> bytes)
    { doReceive(readCode, bytes, indication, deadline, handler); };
    switch (mTransferState)
    {
    case AwaitingStart:
        mTransferState = AwaitingEnd;
        // The '#' counts against the bound, so a payload of exactly the bound still fits.
        mSerialIo->asyncReadUntilDelimiter('#', mLimits.replyBytes + 1, deadline, std::move(next));
        return;
    case AwaitingEnd:
        // The data ends with the '#' itself, which is cut off: "OK#" leaves "OK".
        mRawPayload.assign(data.begin(), data.end() - 1);
        mTransferState = AwaitingChecksum;
        mSerialIo->asyncRead(2, deadline, std::move(next));
        return;
    case AwaitingChecksum:
        receiveChecksum(data, indication, deadline, std::move(handler));
        return;
    default:
        endReception(boost::asio::error::fault, Packet(), handler);
        return;
    }
}

void GdbsPacketAdapter::receiveChecksum(const std::vector<char>& digits, const Packet& indication,
                                        SerialDeadline deadline, PacketHandler handler)
{
    const unsigned int received = gdbframe::leadingHexValue(std::string_view(digits.data(), digits.size()));
    std::vector<unsigned char> decoded;
    unsigned int sum = 0;
    // A second bound is needed after decoding, because the protocol's run-length form makes text
    // longer: "0* " stands for "0000".
    const bool fits = gdbframe::decodeReplyPayload(mRawPayload, decoded, sum, mLimits.replyBytes);
    mRawPayload.clear();
    mRawPayload.shrink_to_fit();
    // Ends before an acknowledgement is written, so the server gets neither '+' nor '-' for this
    // packet.
    if (!fits)
    {
        endReception(boost::asio::error::message_size, Packet(), handler);
        return;
    }
    indication->setData(std::move(decoded));
    // Without acknowledgements there is no way to ask for a repeat: the checksum is not compared
    // and the next step is entered directly.
    if (mNoAck)
    {
        sendAcknEnd({}, false, indication, deadline, std::move(handler));
        return;
    }
    // For "$OK#9a" the bytes 0x4f and 0x4b add up to 0x9a, so '+' is sent; other digits would
    // bring '-'.
    const bool damaged = sum != received;
    mTransferState = damaged ? SendingNak : SendingAck;
    mSerialIo->asyncWrite(std::vector<char>{damaged ? '-' : '+'},
                          [this, damaged, indication, deadline, handler = std::move(handler)](
                              const boost::system::error_code& code)
                          { sendAcknEnd(code, damaged, indication, deadline, handler); });
}

void GdbsPacketAdapter::sendAcknEnd(const boost::system::error_code& code, bool damaged, const Packet& indication,
                                    SerialDeadline deadline, PacketHandler handler)
{
    // Unlike the other failures, this one passes on the decoded unit, as the reply had already
    // arrived.
    if (code)
    {
        endReception(code, indication, handler);
        return;
    }
    if (damaged)
    {
        // The '-' asks the server to send the packet again. The same unit is emptied and waits for
        // it under the old deadline.
        indication->setData(std::vector<unsigned char>());
        awaitStart(indication, deadline, std::move(handler));
        return;
    }
    const std::string payload = indication->getDataAsString();
    // "OK" also starts with 'O' and must be excluded as a final reply. An empty payload is a final
    // reply too, and is tested before its first character is read.
    if (payload != "OK" && !payload.empty() && payload[0] == 'O')
    {
        showConsole(payload);
        indication->setData(std::vector<unsigned char>());
        awaitStart(indication, deadline, std::move(handler));
        return;
    }
    handler({}, indication);
    mTransferState = Idle;
}

void GdbsPacketAdapter::showConsole(const std::string& payload)
{
    const std::string text = gdbframe::consoleBytes(std::string_view(payload).substr(1));
    if (mConsoleCapture)
    {
        gdbframe::appendBounded(mConsoleBuffer, text, mLimits.consoleBytes);
        return;
    }
    std::size_t start = 0;
    // Each packet is split on its own: "O48690a" holds "Hi" and a newline and prints one "> Hi"
    // line, with no empty line after it. A line spread over two packets prints as two.
    while (start < text.size())
    {
        const std::size_t end = text.find('\n', start);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        std::cout << "> " << text.substr(start, stop - start) << std::endl;
        start = stop + 1;
    }
}

// Failures of a started reception end here, whichever step they come from; the partial payload is
// dropped so the next reception starts empty.
void GdbsPacketAdapter::endReception(const boost::system::error_code& code, const Packet& indication,
                                     PacketHandler& handler)
{
    mTransferState = Idle;
    mRawPayload.clear();
    handler(code, indication);
}
