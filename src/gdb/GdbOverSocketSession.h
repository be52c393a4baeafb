#pragma once

#include "gdb/GdbPacketReceiver.h"
#include "gdb/GdbReplyFrame.h"
#include "gdb/GdbTransaction.h"
#include "utils/BlockingBufferWithTimeout.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <array>
#include <atomic>
#include <string>

// One TCP client of the GDB server. It frames and checks the client's packets and acknowledges them, hands
// each packet, each interrupt (0x03) and finally the end of the connection (an empty string) to the packet
// handler, and frames, writes and, while acknowledgements are on, holds and resends the replies.
//
// Everything but putPacket runs on the thread of the io_context the session was made on; putPacket may be
// called from any thread. Always owned through boost::shared_ptr.
class GdbOverSocketSession : public boost::enable_shared_from_this<GdbOverSocketSession>, private boost::noncopyable
{
public:
    using PacketHandler = boost::function<void(std::string, boost::shared_ptr<GdbOverSocketSession>)>;
    static constexpr unsigned long kReplyCapacity = 1024;

    explicit GdbOverSocketSession(boost::asio::io_context& context);
    ~GdbOverSocketSession();

    // A random version-4 UUID in its lower-case text form.
    const std::string& id() const { return mId; }
    // The connection: the listener accepts into it and closes it when the server closes.
    boost::asio::ip::tcp::socket& socket() { return mSocket; }

    // Starts reading, once the connection has been accepted. The handler is always posted to the socket's
    // executor, in the order the packets arrived.
    void start(PacketHandler handler);

    // Queues an answered transaction for framing. False without waiting when 1024 replies already wait or the
    // connection has ended; the timeout is not used.
    bool putPacket(boost::shared_ptr<GdbTransaction> transaction, unsigned int timeoutMs);

private:
    void doRead();
    void readEnd(const boost::system::error_code& error, std::size_t count);
    void receive(std::uint8_t byte);
    void deliver(std::string packet);
    void answerHere(std::string reply);
    void acknowledge(char answer);
    void releaseOnAcknowledgement();
    void postWrite();
    void doWrite();
    void writeFrame(const std::string& payload);
    void startWrite(std::size_t count);
    void writeEnd(const boost::system::error_code& error);

    const std::string mId;
    std::array<char, 512> mReadBuffer{};
    GdbFrameBuffer mFrameBuffer{};
    GdbPacketReceiver mReceiver;
    boost::asio::ip::tcp::socket mSocket;
    BlockingBufferWithTimeout<boost::shared_ptr<GdbTransaction>, kReplyCapacity> mReplies;
    boost::shared_ptr<GdbTransaction> mCurrent;
    std::string mPendingAcks;
    PacketHandler mHandler;
    // Set on the I/O thread when the read loop ends, read by putPacket on any thread.
    std::atomic<bool> mEnded{false};
    bool mNoAckMode = false;
    bool mAwaitingAck = false;
    bool mRetransmit = false;
    bool mAckWriteActive = false;
    bool mFrameWriteActive = false;
};
