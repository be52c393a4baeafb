#include "gdb/GdbOverSocketSession.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>

namespace
{
std::string makeSessionId()
{
    return boost::uuids::to_string(boost::uuids::random_generator()());
}
} // namespace

GdbOverSocketSession::GdbOverSocketSession(boost::asio::io_context& context)
    : mId(makeSessionId()), mSocket(context), mReplies(kReplyCapacity)
{
}

GdbOverSocketSession::~GdbOverSocketSession()
{
    boost::system::error_code ignored;
    mSocket.close(ignored);
}

void GdbOverSocketSession::start(PacketHandler handler)
{
    mHandler = std::move(handler);
    doRead();
}

bool GdbOverSocketSession::putPacket(boost::shared_ptr<GdbTransaction> transaction, unsigned int timeoutMs)
{
    // A reply for a connection that has ended would only wait in the queue until the session goes.
    if (mEnded || !mReplies.push(std::move(transaction), timeoutMs))
        return false;
    postWrite();
    return true;
}

void GdbOverSocketSession::doRead()
{
    mSocket.async_read_some(boost::asio::buffer(mReadBuffer),
                            [self = shared_from_this()](const boost::system::error_code& error, std::size_t count)
                            { self->readEnd(error, count); });
}

void GdbOverSocketSession::readEnd(const boost::system::error_code& error, std::size_t count)
{
    if (error)
    {
        // The one place the end of the connection is reported, so the handler sees it exactly once.
        mEnded = true;
        deliver(std::string());
        boost::system::error_code ignored;
        mSocket.close(ignored);
        return;
    }
    for (std::size_t i = 0; i < count; ++i)
        receive(static_cast<std::uint8_t>(mReadBuffer[i]));
    doRead();
}

void GdbOverSocketSession::receive(std::uint8_t byte)
{
    using Event = GdbPacketReceiver::Event;
    switch (mReceiver.feed(byte))
    {
    case Event::None:
        break;
    case Event::Interrupt:
        deliver(std::string(1, '\x03'));
        break;
    case Event::Ack:
    case Event::PacketStart:
        // The client's next packet acknowledges the last reply as '+' does.
        if (mAwaitingAck)
            releaseOnAcknowledgement();
        break;
    case Event::Nak:
        if (mAwaitingAck)
        {
            mAwaitingAck = false;
            mRetransmit = true;
            postWrite();
        }
        break;
    case Event::Packet:
        deliver(mReceiver.takePayload());
        acknowledge('+');
        break;
    case Event::EmptyPacket:
        answerHere(std::string());
        acknowledge('+');
        break;
    case Event::OversizedPacket:
        // An error rather than a '-', which would only make the client send it again.
        answerHere("E01");
        acknowledge('+');
        break;
    case Event::BadChecksum:
        acknowledge('-');
        break;
    }
}

void GdbOverSocketSession::deliver(std::string packet)
{
    boost::asio::post(mSocket.get_executor(),
                      [handler = mHandler, packet = std::move(packet), self = shared_from_this()]() mutable
                      { handler(std::move(packet), std::move(self)); });
}

void GdbOverSocketSession::answerHere(std::string reply)
{
    auto transaction = GdbTransaction::getSharedInstance(std::string(), shared_from_this(), mId);
    transaction->reply = std::move(reply);
    putPacket(std::move(transaction), 0);
}

void GdbOverSocketSession::acknowledge(char answer)
{
    if (mNoAckMode)
        return;
    mPendingAcks.push_back(answer);
    postWrite();
}

void GdbOverSocketSession::releaseOnAcknowledgement()
{
    mCurrent.reset();
    mAwaitingAck = false;
    postWrite();
}

void GdbOverSocketSession::postWrite()
{
    boost::asio::post(mSocket.get_executor(), [self = shared_from_this()] { self->doWrite(); });
}

void GdbOverSocketSession::doWrite()
{
    if (mAckWriteActive || mFrameWriteActive)
        return;
    // Acknowledgements go out before any reply not yet on the wire.
    if (!mPendingAcks.empty())
    {
        const auto count = std::min(mPendingAcks.size(), mFrameBuffer.size());
        std::copy_n(mPendingAcks.begin(), count, mFrameBuffer.begin());
        mPendingAcks.erase(0, count);
        mAckWriteActive = true;
        startWrite(count);
        return;
    }
    if (mCurrent)
    {
        if (mRetransmit)
        {
            mRetransmit = false;
            writeFrame(mCurrent->reply);
        }
        return;
    }
    if (!mReplies.tryPop(mCurrent))
        return;
    const bool startsNoAckMode = mCurrent->request == "QStartNoAckMode" && mCurrent->reply == "OK";
    // The "OK" itself still waits for the client's '+'; from the next frame on nothing is held.
    writeFrame(mCurrent->reply);
    if (startsNoAckMode)
        mNoAckMode = true;
}

void GdbOverSocketSession::writeFrame(const std::string& payload)
{
    const auto length = frameGdbReply(payload, mFrameBuffer);
    mFrameWriteActive = true;
    mAwaitingAck = !mNoAckMode;
    startWrite(length);
}

void GdbOverSocketSession::startWrite(std::size_t count)
{
    boost::asio::async_write(mSocket, boost::asio::buffer(mFrameBuffer.data(), count),
                             [self = shared_from_this()](const boost::system::error_code& error, std::size_t)
                             { self->writeEnd(error); });
}

void GdbOverSocketSession::writeEnd(const boost::system::error_code& error)
{
    // A failed write leaves its flag set: nothing more is written, and the read side ends the session.
    if (error)
        return;
    if (mAckWriteActive)
        mAckWriteActive = false;
    else
    {
        mFrameWriteActive = false;
        // Held until the client answers, unless acknowledgements are off or the answer came during the write.
        if (!mAwaitingAck && !mRetransmit)
            mCurrent.reset();
    }
    doWrite();
}
