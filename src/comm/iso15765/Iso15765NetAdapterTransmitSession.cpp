/*
 * Sends one message and reports its outcome at most once. segment cuts the message up beforehand:
 * a single frame or the first frame goes to mTransmitQueue, while consecutive frames wait in
 * mPendingConsecutiveFrames until doService accepts a flow control. doSend sends one frame, and
 * sendEnd goes on to the next when it is confirmed, so one frame is in flight at a time. N_As
 * watches a transmission and N_Bs the wait for flow control. The result reaches the completion
 * handler as a Confirmation unit with Ok or Error and an empty code; an aborted transmission ends
 * without one.
 */
#include "comm/iso15765/Iso15765NetAdapterTransmitSession.h"

#include "comm/bridge/OwnerSteps.h"

#include <algorithm>
#include <boost/asio/error.hpp>

using namespace iso15765;

Iso15765NetAdapterTransmitSession::Iso15765NetAdapterTransmitSession(
    unsigned short key, std::shared_ptr<Iso15765NetMessageSpec> messageSpec,
    boost::shared_ptr<PacketAdapter>& packetAdapter, Iso15765SessionHandler completionHandler)
    : mLogFunction([](const std::string&, int) {}), mKey(key), mPacketAdapter(packetAdapter),
      mCompletionHandler(std::move(completionHandler)), mMessageSpec(std::move(messageSpec)),
      mTimerBs(*packetAdapter->getIoContext()), mTimerAs(*packetAdapter->getIoContext())
{
}

void Iso15765NetAdapterTransmitSession::setLogFunction(Iso15765LogFunction logFunction)
{
    mLogFunction = std::move(logFunction);
}

void Iso15765NetAdapterTransmitSession::start(const boost::shared_ptr<NetDataUnit>& unit)
{
    // The session must already be owned by a shared_ptr, or shared_from_this throws.
    auto self = shared_from_this();
    // Cut before the step is posted, since doSend has nothing to send while the queue is empty.
    segment(*unit);
    postOwnerStep(*mPacketAdapter->getIoContext(), [self]() { self->doSend(); });
}

bool Iso15765NetAdapterTransmitSession::forwardPdu(const boost::shared_ptr<PacketDataUnit>& frame)
{
    // Pending consecutive frames are the sign that flow control is still expected. For a
    // single-frame message, or once they have been released, a frame from the peer belongs to a
    // receive session.
    if (mPendingConsecutiveFrames.empty())
    {
        mLogFunction("PDU rejected by transmit session - meant for receive.", 3);
        return false;
    }
    auto self = shared_from_this();
    // The frame is claimed before its type is looked at, so even one that is no flow control stays
    // here, and doService ends the message with Error.
    postOwnerStep(*mPacketAdapter->getIoContext(), [self, frame]() { self->doService(frame); });
    return true;
}

void Iso15765NetAdapterTransmitSession::cancelTimers()
{
    mTimerAs.stop();
    mTimerBs.stop();
}

void Iso15765NetAdapterTransmitSession::segment(const NetDataUnit& unit)
{
    const std::vector<unsigned char>& data = unit.mData;
    const std::size_t n = data.size();
    // The room in one frame for the length or sequence bytes and the data together.
    const std::size_t t = mMessageSpec->capacity();
    // One length byte: up to 7 bytes of data, or t - 1 in a smaller frame. With t = 6, five bytes
    // fit and six do not.
    if ((t >= 8 && n <= 7) || (t <= 7 && n + 1 <= t))
    {
        std::vector<unsigned char> bytes{static_cast<unsigned char>(n)};
        bytes.insert(bytes.end(), data.begin(), data.end());
        queueFrame(mTransmitQueue, bytes, unit.mTA, unit.mSA);
        return;
    }
    // The two-byte length form of a long frame: with t = 64 it takes 8 to 62 bytes, and 62 goes
    // out as 00 3E followed by the data.
    if (t > 8 && n >= 8 && n + 2 <= t)
    {
        std::vector<unsigned char> bytes{kSingleFrame, static_cast<unsigned char>(n)};
        bytes.insert(bytes.end(), data.begin(), data.end());
        queueFrame(mTransmitQueue, bytes, unit.mTA, unit.mSA);
        return;
    }
    if (t < 2)
    {
        // A frame that cannot hold a sequence number and a data byte cannot carry consecutive frames.
        mLogFunction("Frame too small for a segmented message.", 1);
        auto self = shared_from_this();
        const unsigned char ta = unit.mTA;
        const unsigned char sa = unit.mSA;
        // Posted so that the completion handler does not run inside start. The doSend step posted
        // after it then finds nothing to send.
        postOwnerStep(*mPacketAdapter->getIoContext(), [self, ta, sa]() { self->report(NetDataUnit::Error, ta, sa); });
        return;
    }

    // The length fits 12 bits because sendRequest refuses more than 4095 bytes: 564 is 0x234 and
    // gives 12 34.
    std::vector<unsigned char> first{static_cast<unsigned char>(kFirstFrame | ((n >> 8) & 0x0F)),
                                     static_cast<unsigned char>(n & 0xFF)};
    // Past the single-frame cases n is larger than t - 2, so at least one byte is left for a
    // consecutive frame, and forwardPdu will accept the flow control.
    std::size_t offset = std::min(n, t - 2);
    first.insert(first.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(offset));
    queueFrame(mTransmitQueue, first, unit.mTA, unit.mSA);

    auto self = shared_from_this();
    const unsigned char ta = unit.mTA;
    const unsigned char sa = unit.mSA;
    // N_Bs runs from here, so it covers the sending of the first frame too. Its handler also keeps
    // the session alive while no frame is in flight.
    mTimerBs.start([self, ta, sa](bool expired) { self->deadlineBs(expired, ta, sa); });

    // The first frame counts as number 0. With n = 20 and t = 8 it takes 6 bytes, then frames 21
    // and 22 take 7 each; in a longer message 2F is followed by 20.
    unsigned char sequence = 1;
    while (offset < n)
    {
        const std::size_t count = std::min(n - offset, t - 1);
        std::vector<unsigned char> bytes{static_cast<unsigned char>(kConsecutiveFrame | sequence)};
        bytes.insert(bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                     data.begin() + static_cast<std::ptrdiff_t>(offset + count));
        queueFrame(mPendingConsecutiveFrames, bytes, unit.mTA, unit.mSA);
        offset += count;
        sequence = static_cast<unsigned char>((sequence + 1) & 0x0F);
    }
}

void Iso15765NetAdapterTransmitSession::queueFrame(std::deque<Frame>& queue, const std::vector<unsigned char>& bytes,
                                                   unsigned char ta, unsigned char sa)
{
    queue.push_back(mMessageSpec->makeFrame(bytes, ta, sa));
}

void Iso15765NetAdapterTransmitSession::doSend()
{
    mLogFunction("Iso15765NetAdapterTransmitSession::doSend", 3);
    if (mFinished)
    {
        return;
    }
    if (mTransmitQueue.empty())
    {
        mLogFunction("no PDU to send.", 3);
        // A flow control that came before the first frame's confirmation is served now. With none
        // held, the session waits for forwardPdu or N_Bs.
        if (!mReceiveBuffer.empty())
        {
            Frame frame = mReceiveBuffer.front();
            mReceiveBuffer.pop_front();
            mLogFunction("Tx session PDU waiting in rx buffer.", 3);
            doService(frame);
        }
        return;
    }
    mAwaitingConfirmation = true;
    Frame frame = mTransmitQueue.front();
    mTransmitQueue.pop_front();
    mLogFunction("PDU: " + unitText(frame), 2);
    auto self = shared_from_this();
    const unsigned char ta = frame->mTA;
    const unsigned char sa = frame->mSA;
    mTimerAs.start([self, ta, sa](bool expired) { self->deadlineAs(expired, ta, sa); });
    mPacketAdapter->asyncPutRequest(frame, [self, frame](const boost::system::error_code& code, Frame answer)
                                    { self->sendEnd(code, answer, frame); });
}

void Iso15765NetAdapterTransmitSession::sendEnd(const boost::system::error_code& code, const Frame& frame,
                                                const Frame& sent)
{
    if (!code)
    {
        mLogFunction("[" + mPacketAdapter->getAdapterName() + "] PDU: " + unitText(frame), 2);
    }
    mTimerAs.stop();
    if (mFinished)
    {
        return; // a confirmation after the session reported, for instance after N_As
    }
    if (code == boost::asio::error::operation_aborted)
    {
        finish(); // the transmission was aborted: the message ends without a report
        return;
    }
    // Reset before doSend, or a held flow control would go straight back into the buffer.
    mAwaitingConfirmation = false;
    // A failed transmission comes without a unit: the loader learns the addresses of the frame it sent. A
    // success without a unit is a broken packet adapter.
    if (code || !frame)
    {
        report(NetDataUnit::Error, sent->mTA, sent->mSA);
        return;
    }
    // Pending frames mean that flow control is still to come, queued ones that more can go at
    // once; doSend handles both cases. With neither left, the frame just confirmed was the last.
    if (!mPendingConsecutiveFrames.empty() || !mTransmitQueue.empty())
    {
        doSend();
        return;
    }
    report(NetDataUnit::Ok, frame->mTA, frame->mSA);
}

void Iso15765NetAdapterTransmitSession::doService(const Frame& frame)
{
    mLogFunction("Iso15765NetAdapterTransmitSession::doService", 3);
    if (mFinished)
    {
        return;
    }
    if (!frame || frame->mData.empty())
    {
        mLogFunction("Empty PDU.", 2);
        return;
    }
    const std::size_t prefix = mMessageSpec->mPrefix.size();
    if (frame->mData.size() < prefix)
    {
        mLogFunction("Not enough data in PDU.", 2);
        return;
    }
    // The flow control can overtake the confirmation of the first frame; serving it now would put
    // a second frame in flight.
    if (mAwaitingConfirmation)
    {
        mLogFunction("PDU buffered by transmit session - still waiting for ackn of last transmit.", 3);
        mReceiveBuffer.push_back(frame);
        return;
    }
    // From here the session either fails or releases its remaining frames, so the wait for flow
    // control is over.
    mTimerBs.stop();

    const std::vector<unsigned char> bytes(frame->mData.begin() + static_cast<std::ptrdiff_t>(prefix),
                                           frame->mData.end());
    const char* refusal = nullptr;
    // The size is tested first so that bytes[1] and bytes[2] exist below. The first test that
    // fails picks the text for the log; the loader gets Error for each of them.
    if (bytes.size() < 3 || frameType(bytes[0]) != kFlowControl)
    {
        refusal = "Expected CF.";
    }
    else if (bytes[1] != 0)
    {
        refusal = "Only BS=0 supported.";
    }
    else if (bytes[2] != 0)
    {
        refusal = "Only STmin=0 supported.";
    }
    else if ((bytes[0] & 0x0F) == kOverflow)
    {
        refusal = "FS_OVFLW.";
    }
    else if ((bytes[0] & 0x0F) == kWait)
    {
        refusal = "FS_WT not supported.";
    }
    else if ((bytes[0] & 0x0F) != kContinueToSend)
    {
        refusal = "FS_CTS expected.";
    }
    if (refusal != nullptr)
    {
        mLogFunction(refusal, 1);
        report(NetDataUnit::Error, frame->mTA, frame->mSA);
        return;
    }
    // Block size 0: every consecutive frame may go now, and no further flow control comes.
    mTransmitQueue.insert(mTransmitQueue.end(), mPendingConsecutiveFrames.begin(), mPendingConsecutiveFrames.end());
    // Once this is empty, forwardPdu refuses later frames and they go to the receive session.
    mPendingConsecutiveFrames.clear();
    doSend();
}

void Iso15765NetAdapterTransmitSession::deadlineAs(bool expired, unsigned char ta, unsigned char sa)
{
    mLogFunction("Iso15765NetAdapterTransmitSession::deadlineAs", 3);
    // Stopping the timer lands here too, with `expired` false, after an ordinary confirmation.
    if (!expired)
    {
        mLogFunction("N_As canceled or rescheduled.", 3);
        return;
    }
    if (mFinished)
    {
        return;
    }
    mLogFunction("N_As timeout.", 1);
    report(NetDataUnit::Error, ta, sa);
}

void Iso15765NetAdapterTransmitSession::deadlineBs(bool expired, unsigned char ta, unsigned char sa)
{
    mLogFunction("Iso15765NetAdapterTransmitSession::deadlineBs", 3);
    if (!expired || mFinished)
    {
        return;
    }
    mLogFunction("N_Bs timeout.", 1);
    report(NetDataUnit::Error, ta, sa);
}

void Iso15765NetAdapterTransmitSession::report(NetDataUnit::NetDataUnitResult result, unsigned char ta,
                                               unsigned char sa)
{
    if (mFinished)
    {
        return;
    }
    // Finished before the handler runs, because the loader may start the pair's next message from
    // within it.
    finish();
    mCompletionHandler(mKey, boost::system::error_code(),
                       NetDataUnit::getSharedInstance(NetDataUnit::Confirmation, result, ta, sa));
}

void Iso15765NetAdapterTransmitSession::finish()
{
    mFinished = true;
    cancelTimers();
    mPendingConsecutiveFrames.clear();
    mTransmitQueue.clear();
    // Held frames go as well: forwardPdu claimed them for this message, so no other session is
    // waiting for them.
    mReceiveBuffer.clear();
}
