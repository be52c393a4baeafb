// The SocketCAN adapter's frame transfer: host threads queue and take frames; the I/O thread writes one
// frame at a time, reads without blocking, tells echoes of its own frames from other nodes' frames and
// confirms sent frames from their echoes (CanTxTracker) or at once.
#include "kxcan/can/socket_can/SocketCanAdapter_p.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/format.hpp>

#include <linux/can/raw.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr auto kWriteWindow = std::chrono::seconds(1);
constexpr auto kWriteRetryPeriod = std::chrono::milliseconds(1);
constexpr std::uint8_t kBitRateSwitch = CANFD_BRS;
constexpr canid_t kEchoMaskExtended = 0xDFFFFFFF; // every bit but the error-frame flag
// With both flags compared beside the 11 id bits the mask is 0xC00007FF, so an extended or remote
// frame with the same low bits does not match.
constexpr canid_t kEchoMaskStandard = CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_SFF_MASK;

std::string writeFailure(const std::string& reason)
{
    return (boost::format("CAN frame write failed: %1%.") % reason).str();
}

bool isRetryableReadError(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

// True means only that the frame was queued: a write failure comes later, through setError, and
// the confirmation through the sent queue.
bool SocketCanAdapter_p::sendMessage(const CanMessagePtr& message)
{
    if (!open_ || !message)
        return false;
    if (!isSendableLength(message->mLength))
        return fail(LengthError, (boost::format("A CAN frame cannot carry %1% bytes.") % message->mLength).str());
    // Without a read loop no echo can arrive any more, so sending is refused with the reason the
    // loop ended.
    if (readLoopFailed_)
    {
        std::string reason;
        {
            std::lock_guard<std::mutex> lock(errorMutex_);
            reason = readFailure_;
        }
        return fail(SocketError, writeFailure(reason));
    }
    // Asked only when echoes confirm frames. A refusal also drops the frames still waiting in the
    // queue.
    if (!immediateConfirmation_ && tracker_.checkWrite(CanTxTracker::Clock::now()) != CanTxTracker::WriteAllowed)
    {
        transmitQueue_.clear();
        errorCode_ = NotAcknowledged;
        return false;
    }
    if (!transmitQueue_.push(message, 0))
        return false;
    // doWrite uses the write state without a lock, so it runs on the I/O thread. During a write it
    // does nothing, and writeEnd fetches the frame.
    boost::asio::post(io_, [this] { doWrite(); });
    return true;
}

unsigned int SocketCanAdapter_p::numReceivedMessagesAvailable() const
{
    return open_ ? unsigned(receivedQueue_.size()) : 0;
}

bool SocketCanAdapter_p::getReceivedMessage(CanMessagePtr& message, unsigned int timeoutMs)
{
    // The open_ test comes first, so a closed adapter answers at once instead of waiting out
    // timeoutMs.
    return open_ && receivedQueue_.pop(message, timeoutMs);
}

unsigned int SocketCanAdapter_p::numSentMessagesAvailable() const
{
    return open_ ? unsigned(sentQueue_.size()) : 0;
}

bool SocketCanAdapter_p::getSentMessage(CanMessagePtr& message, unsigned int timeoutMs)
{
    return open_ && sentQueue_.pop(message, timeoutMs);
}

bool SocketCanAdapter_p::isSendableLength(unsigned int length) const
{
    unsigned char dlc = 0;
    return fd_ ? CanMessage::getFdDlc(length, dlc) : length <= CAN_MAX_DLEN;
}

// The kernel filter also lets in the id of a sent frame for its echo, so other nodes' frames are
// checked again here. With filterId_ 0x120 and filterMask_ 0x7F0, id 0x125 passes (masked
// difference 0) and 0x130 does not (0x010).
bool SocketCanAdapter_p::isAccepted(const CanMessage& message) const
{
    if (filterMask_ == 0)
        return true;
    return message.mExtended == filterExtended_ && ((message.mId ^ filterId_) & filterMask_) == 0;
}

void SocketCanAdapter_p::toCanFrame(const CanMessage& message, bool fd, canfd_frame& frame, std::size_t& size)
{
    // transmitFrame_ is reused for each frame, so clearing it keeps old data and flags out of a
    // shorter or classic one.
    std::memset(&frame, 0, sizeof frame);
    frame.can_id = message.mId | (message.mExtended ? CAN_EFF_FLAG : 0);
    const auto length = std::min<unsigned int>(message.mLength, fd ? CANFD_MAX_DLEN : CAN_MAX_DLEN);
    frame.len = static_cast<std::uint8_t>(length);
    std::memcpy(frame.data, message.mData, length);
    size = kClassicFrameSize;
    if (fd)
    {
        frame.flags = kBitRateSwitch;
        size = kFdFrameSize;
    }
}

bool SocketCanAdapter_p::fromCanFrame(const canfd_frame& frame, std::size_t size, CanMessagePtr& message)
{
    // The number of bytes read tells a classic frame from an FD one; both share one layout up to
    // the data. A classic length above 8 is cut to 8, and an FD length above 64 is refused before
    // the copy.
    unsigned int length = frame.len;
    if (size == kClassicFrameSize)
        length = std::min<unsigned int>(length, CAN_MAX_DLEN);
    else if (size != kFdFrameSize || length > CANFD_MAX_DLEN)
        return false;
    if (frame.can_id & (CAN_ERR_FLAG | CAN_RTR_FLAG))
        return false;
    const bool extended = (frame.can_id & CAN_EFF_FLAG) != 0;
    const unsigned int id = frame.can_id & (extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    message = CanMessage::getSharedInstance(id, length, extended);
    std::memcpy(message->mData, frame.data, length);
    return true;
}

void SocketCanAdapter_p::doWrite()
{
    // One write at a time: transmitFrame_, transmitSize_ and currentMessage_ belong to the write
    // under way and must not change before it ends.
    if (writeInProgress_)
        return;
    CanMessagePtr message;
    if (!transmitQueue_.pop(message, 0))
        return;
    toCanFrame(*message, fd_, transmitFrame_, transmitSize_);
    trace_.frame("Tx req: ", message);
    writeInProgress_ = true;
    currentMessage_ = message;
    // Steady time: a step of the wall clock must neither cut nor stretch the retry window.
    writeDeadline_ = std::chrono::steady_clock::now() + kWriteWindow;
    awaitingEcho_ = false;
    currentImmediate_ = immediateConfirmation_;
    if (!currentImmediate_)
    {
        // The filter and the tracker entry must be in place before the write, or the echo could
        // arrive unseen or unknown. If the tracker does not take the frame, writeEnd confirms it.
        updateEchoFilter(*message);
        awaitingEcho_ = tracker_.add(message, CanTxTracker::Clock::now());
    }
    startWrite();
    // Here the write has only been scheduled; this confirmation does not wait for its result.
    if (currentImmediate_)
    {
        trace_.frame("Tx conf: ", message);
        sentQueue_.push(message, 0);
    }
}

void SocketCanAdapter_p::startWrite()
{
    descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_write,
        [this](const boost::system::error_code& error) {
            if (error)
                return writeEnd(error, 0);
            const ssize_t written = system_.socket.write(descriptor_.native_handle(), &transmitFrame_, transmitSize_);
            if (written < 0)
            {
                const int cause = errno;
                if (cause == EAGAIN || cause == EWOULDBLOCK || cause == EINTR)
                    return startWrite();
                return writeEnd(boost::system::error_code(cause, boost::system::system_category()), 0);
            }
            writeEnd({}, std::size_t(written));
        });
}

void SocketCanAdapter_p::writeEnd(const boost::system::error_code& error, std::size_t written)
{
    // A cancelled write, as after doClose, reports nothing and starts no next frame.
    if (error == boost::asio::error::operation_aborted)
    {
        writeInProgress_ = false;
        return;
    }
    // A full interface queue gives this error although the socket counts as writable, so a timer
    // spaces the tries. writeInProgress_ stays true meanwhile, which holds back doWrite.
    if (error == boost::system::errc::no_buffer_space && std::chrono::steady_clock::now() < writeDeadline_)
    {
        retryTimer_.expires_after(kWriteRetryPeriod);
        retryTimer_.async_wait([this](const boost::system::error_code& timerError) { retryWrite(timerError); });
        return;
    }
    writeInProgress_ = false;
    if (error || written != transmitSize_)
    {
        // A frame that was not written gets no echo, so the tracker must stop waiting for it.
        if (!currentImmediate_)
            tracker_.removeLast();
        const std::string reason = error ? error.message()
                                         : (boost::format("%1% of %2% bytes written") % written % transmitSize_).str();
        setError(SocketError, writeFailure(reason));
    }
    else if (!awaitingEcho_ && !currentImmediate_)
    {
        trace_.frame("Tx conf: ", currentMessage_);
        sentQueue_.push(currentMessage_, 0);
    }
    // writeInProgress_ is already false here; otherwise doWrite would return at once and the queue
    // would stall.
    currentMessage_.reset();
    doWrite();
}

void SocketCanAdapter_p::retryWrite(const boost::system::error_code& error)
{
    if (error)
    {
        writeInProgress_ = false;
        return;
    }
    startWrite();
}

void SocketCanAdapter_p::updateEchoFilter(const CanMessage& message)
{
    can_filter echo{};
    if (message.mExtended)
        echo = {(message.mId & CAN_EFF_MASK) | CAN_EFF_FLAG, kEchoMaskExtended};
    else
        echo = {message.mId & CAN_SFF_MASK, kEchoMaskStandard};
    // can_id holds the extended flag too, so standard 0x123 and extended 0x123 (0x80000123) count
    // as different.
    if (echoFilterInstalled_ && kernelFilters_[1].can_id == echo.can_id)
        return;
    // The option replaces the socket's whole filter list, so slot 0 is passed along unchanged.
    // After a failure the next tracked frame tries again.
    kernelFilters_[1] = echo;
    echoFilterInstalled_ = system_.socket.setsockopt(descriptor_.native_handle(), SOL_CAN_RAW, CAN_RAW_FILTER,
                               kernelFilters_, sizeof kernelFilters_) == 0;
    if (!echoFilterInstalled_)
        trace_.line("Unable to install the echo filter");
}

void SocketCanAdapter_p::doRead()
{
    descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
        [this](const boost::system::error_code& error) { readEnd(error); });
}

void SocketCanAdapter_p::readEnd(const boost::system::error_code& error)
{
    if (error)
    {
        trace_.line("Read end with error");
        if (error != boost::asio::error::operation_aborted)
            endReadLoop(error.message());
        if (descriptor_.is_open())
            doClose();
        return;
    }
    sockaddr_can source{};
    iovec buffer{&receiveFrame_, sizeof receiveFrame_};
    msghdr header{};
    header.msg_name = &source;
    header.msg_namelen = sizeof source;
    header.msg_iov = &buffer;
    header.msg_iovlen = 1;
    // recvmsg also returns msg_flags, which a plain read would not. MSG_DONTWAIT keeps the I/O
    // thread from blocking when nothing is there after all.
    const ssize_t received = system_.socket.recvmsg(descriptor_.native_handle(), &header, MSG_DONTWAIT);
    if (received < 0)
    {
        const int cause = errno;
        if (isRetryableReadError(cause))
            return doRead();
        trace_.line("recvmsg failed");
        endReadLoop(std::strerror(cause));
        if (descriptor_.is_open())
            doClose();
        return;
    }
    CanMessagePtr message;
    if (fromCanFrame(receiveFrame_, std::size_t(received), message))
    {
        // Raw CAN sockets set MSG_CONFIRM on frames that were sent through this same socket.
        if (header.msg_flags & MSG_CONFIRM)
        {
            confirmEcho(message);
        }
        else if (isAccepted(*message))
        {
            trace_.frame("Rx ind: ", message);
            receivedQueue_.push(message, 0);
        }
    }
    doRead();
}

void SocketCanAdapter_p::endReadLoop(const std::string& reason)
{
    {
        // The reason is stored before the flag is raised, so sendMessage finds it once it sees
        // readLoopFailed_.
        std::lock_guard<std::mutex> lock(errorMutex_);
        readFailure_ = reason;
    }
    readLoopFailed_ = true;
}

void SocketCanAdapter_p::confirmEcho(const CanMessagePtr& message)
{
    std::vector<CanMessagePtr> confirmed;
    tracker_.acknowledge(message, CanTxTracker::Clock::now(), confirmed);
    for (const auto& sent : confirmed)
    {
        trace_.frame("Tx conf: ", sent);
        sentQueue_.push(sent, 0);
    }
}

void SocketCanAdapter_p::doClose()
{
    boost::system::error_code ignored;
    retryTimer_.cancel();
    if (!descriptor_.is_open())
        return;
    descriptor_.cancel(ignored);
    // release gives up ownership without closing, so the close goes through system_ and asio does
    // not close the descriptor a second time.
    const int fd = descriptor_.release();
    system_.socket.close(fd);
}
