/*
 * Turns frames from one peer into one message and answers a first frame with flow control.
 * doService sorts a frame by type, and the service methods then either report, which ends the
 * session, or post a doSend step. doSend sends a queued flow control first and, with none queued,
 * serves one frame held in mReceiveBuffer, so held frames drain step by step. Frames that arrive
 * while a flow control waits for its confirmation in sendEnd are held. Once mFinished is set, the
 * session takes no more frames, and those still held are left for the adapter to hand on.
 */
#include "comm/iso15765/Iso15765NetAdapterReceiveSession.h"

#include "comm/bridge/OwnerSteps.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <string>

using namespace iso15765;

// `packetAdapter` is dereferenced here and so must not be null. The log function starts as one
// that does nothing, so it can be called without a test before setLogFunction.
Iso15765NetAdapterReceiveSession::Iso15765NetAdapterReceiveSession(unsigned short key,
                                                                   std::shared_ptr<Iso15765NetMessageSpec> messageSpec,
                                                                   boost::shared_ptr<PacketAdapter>& packetAdapter,
                                                                   Iso15765SessionHandler completionHandler)
    : mLogFunction([](const std::string&, int) {}), mKey(key), mMessageSpec(std::move(messageSpec)),
      mPacketAdapter(packetAdapter), mCompletionHandler(std::move(completionHandler)),
      mTimerCr(*packetAdapter->getIoContext()), mTimerAr(*packetAdapter->getIoContext())
{
}

void Iso15765NetAdapterReceiveSession::setLogFunction(Iso15765LogFunction logFunction)
{
    mLogFunction = std::move(logFunction);
}

bool Iso15765NetAdapterReceiveSession::forwardPdu(const boost::shared_ptr<PacketDataUnit>& frame)
{
    doService(frame, false);
    return true;
}

void Iso15765NetAdapterReceiveSession::cancelTimers()
{
    mTimerAr.stop();
    mTimerCr.stop();
}

std::deque<boost::shared_ptr<PacketDataUnit>> Iso15765NetAdapterReceiveSession::takeHeldFrames()
{
    std::deque<Frame> held;
    // Swapping empties the buffer, so a held frame passes to one successor at most.
    held.swap(mReceiveBuffer);
    return held;
}

void Iso15765NetAdapterReceiveSession::adoptHeldFrames(std::deque<boost::shared_ptr<PacketDataUnit>> frames)
{
    mReceiveBuffer.insert(mReceiveBuffer.end(), frames.begin(), frames.end());
    // The posted step also keeps a new session alive after the adapter lets go of its pointer.
    postSend();
}

void Iso15765NetAdapterReceiveSession::doService(const Frame& frame, bool held)
{
    mLogFunction("Iso15765NetAdapterReceiveSession::doService.", 3);
    if (mFinished)
    {
        return; // the message this session handled has ended; the adapter sends later frames elsewhere
    }
    // These checks come before any buffering, so a held frame cannot fail them. That matters
    // because their exits post no further step: a held frame stopped here would leave those behind
    // it waiting.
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
    if (frame->mData.size() == prefix)
    {
        mLogFunction("No data in PDU.", 2);
        return;
    }
    // The peer's consecutive frame can arrive before the packet adapter confirms the flow control
    // that asked for it. It waits for sendEnd, whose doSend serves it.
    if (mAwaitingConfirmation)
    {
        mLogFunction("PDU buffered by receive session - still waiting for ackn of last transmit.", 3);
        mReceiveBuffer.push_back(frame);
        return;
    }
    // A frame taken out of the buffer passes although others wait behind it: with A and B held,
    // doSend removes A and serves it with `held` true. Without the flag A would go back in behind
    // B.
    if (!held && !mReceiveBuffer.empty())
    {
        // Older frames are still waiting to be served; a step already posted serves them, then this one.
        mLogFunction("PDU buffered by receive session - older PDUs first.", 3);
        mReceiveBuffer.push_back(frame);
        return;
    }
    const Bytes bytes(frame->mData.begin() + static_cast<std::ptrdiff_t>(prefix), frame->mData.end());
    // Whichever case runs must report or post a doSend step, or the held frames would stay
    // unserved.
    switch (frameType(bytes[0]))
    {
    case kSingleFrame:
        serviceSingleFrame(frame, bytes);
        break;
    case kFirstFrame:
        serviceFirstFrame(frame, bytes);
        break;
    case kConsecutiveFrame:
        serviceConsecutiveFrame(frame, bytes);
        break;
    default:
        postSend(); // a flow control or a reserved type: nothing to take
        break;
    }
}

void Iso15765NetAdapterReceiveSession::serviceSingleFrame(const Frame& frame, const Bytes& bytes)
{
    mLogFunction("Single frame received.", 2);
    const std::size_t length = bytes.size();
    // The type bits of a single frame are 0, so the whole byte is the length: 03 AA BB CC carries
    // 3 bytes.
    std::size_t count = bytes[0];
    std::size_t start = 1;
    if (count == 0)
    {
        // The CAN FD length escape: only in a frame longer than a classic one, and never for no data.
        if (length <= 8 || bytes[1] == 0)
        {
            mLogFunction("Incorrect number of bytes received.", 2);
            postSend();
            return;
        }
        // In a 64-byte frame that starts 00 14, the count is 20 and the data begins at index 2.
        count = bytes[1];
        start = 2;
    }
    // The subtraction cannot wrap: start is 1 with at least one byte present, or 2 with more than
    // eight. Bytes beyond the count are padding and are left out.
    if (length - start < count)
    {
        mLogFunction("Incorrect number of bytes received.", 2);
        postSend();
        return;
    }
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(start);
    // This ends the session, so a segmented message under way gives way to the single frame.
    reportIndication(frame, Bytes(first, first + static_cast<std::ptrdiff_t>(count)));
}

void Iso15765NetAdapterReceiveSession::serviceFirstFrame(const Frame& frame, const Bytes& bytes)
{
    if (bytes.size() < 2)
    {
        mLogFunction("Not enough data in PDU.", 2);
        postSend();
        return;
    }
    // The low four bits and the next byte form a 12-bit length: 12 34 gives 0x234 = 564. An
    // announced length of 0 is refused by the test below.
    const std::uint32_t announced = static_cast<std::uint32_t>((bytes[0] & 0x0F) << 8) | bytes[1];
    if (announced <= bytes.size() - 2)
    {
        // A message that fits in its first frame is no segmented message: no flow control goes back.
        mLogFunction("First frame announces no more than it carries.", 2);
        postSend();
        return;
    }
    mTimerCr.stop(); // a new first frame replaces the message under way
    mExpectedLength = announced;
    mLogFunction("FF detected, expected length: " + std::to_string(mExpectedLength), 2);
    // With 20 bytes announced in an 8-byte frame, 6 are stored now and 14 remain for two
    // consecutive frames of 7.
    mBuffer.assign(bytes.begin() + 2, bytes.end());
    mNextSequence = 1;
    // Block size 0 and separation time 0 ask for the whole rest without a pause or another flow
    // control.
    const Bytes flowControl{static_cast<unsigned char>(kFlowControl | kContinueToSend), 0x00, 0x00};
    // The addresses are swapped, since the sender of the first frame is the target of the flow
    // control.
    mTransmitQueue.push_back(mMessageSpec->makeFrame(flowControl, frame->mSA, frame->mTA));
    postSend();
}

void Iso15765NetAdapterReceiveSession::serviceConsecutiveFrame(const Frame& frame, const Bytes& bytes)
{
    // Without this test a stray consecutive frame would end the session with a failure or an empty
    // message.
    if (mExpectedLength == 0)
    {
        mLogFunction("Unexpected CF ignored.", 2);
        postSend();
        return;
    }
    mTimerCr.stop();
    if ((bytes[0] & 0x0F) != mNextSequence)
    {
        // A lost or repeated frame: what was reassembled is no longer the sender's message.
        mLogFunction("Wrong sequence number.", 1);
        reportFailure(frame->mTA, frame->mSA);
        return;
    }
    // Runs from 1 to 15, then 0, then 1 again.
    mNextSequence = static_cast<unsigned char>((mNextSequence + 1) & 0x0F);
    const std::size_t missing = mExpectedLength > mBuffer.size() ? mExpectedLength - mBuffer.size() : 0;
    // The last frame may be padded: with 10 bytes expected and 6 stored, 4 are missing, so 4 of
    // its 7 bytes are taken.
    const std::size_t count = std::min(missing, bytes.size() - 1);
    mBuffer.insert(mBuffer.end(), bytes.begin() + 1, bytes.begin() + 1 + static_cast<std::ptrdiff_t>(count));
    mLogFunction("CF detected, expected length=" + std::to_string(mExpectedLength) +
                     " actual=" + std::to_string(mBuffer.size()),
                 2);
    if (mBuffer.size() >= mExpectedLength)
    {
        reportIndication(frame, std::move(mBuffer));
        return;
    }
    startTimerCr(frame->mTA, frame->mSA);
    postSend();
}

void Iso15765NetAdapterReceiveSession::doSend()
{
    mLogFunction("Iso15765NetAdapterReceiveSession::doSend", 3);
    if (mFinished)
    {
        return;
    }
    if (!mTransmitQueue.empty())
    {
        Frame frame = mTransmitQueue.front();
        mTransmitQueue.pop_front();
        mAwaitingConfirmation = true;
        mLogFunction("[" + mPacketAdapter->getAdapterName() + "] Rx session: " + unitText(frame), 2);
        auto self = shared_from_this();
        const unsigned char ta = frame->mTA;
        const unsigned char sa = frame->mSA;
        // Started before the request goes out, so that the confirmation finds a running timer to
        // stop.
        mTimerAr.start([self, ta, sa](bool expired) { self->deadlineAr(expired, ta, sa); });
        mPacketAdapter->asyncPutRequest(frame, [self](const boost::system::error_code& code, Frame answer)
                                        { self->sendEnd(code, answer); });
        return;
    }
    mLogFunction("Rx session no PDU to send.", 3);
    if (!mReceiveBuffer.empty())
    {
        Frame frame = mReceiveBuffer.front();
        mReceiveBuffer.pop_front();
        mLogFunction("Rx session PDU waiting in rx buffer.", 3);
        doService(frame, true);
    }
}

void Iso15765NetAdapterReceiveSession::sendEnd(const boost::system::error_code& code, const Frame& frame)
{
    if (!code)
    {
        mLogFunction("[" + mPacketAdapter->getAdapterName() + "] FC: " + unitText(frame), 2);
    }
    mTimerAr.stop();
    if (mFinished)
    {
        return; // a confirmation after the session reported, for instance after N_Ar
    }
    if (code == boost::asio::error::operation_aborted)
    {
        finish(); // the transmission was aborted: the message ends without a report
        return;
    }
    if (code || !frame)
    {
        mLogFunction("pretty fatal error...", 2);
        report(code ? code : boost::asio::error::fault, boost::shared_ptr<NetDataUnit>());
        return;
    }
    // Cleared before doSend: the held frame it takes out would otherwise be put back at the end of
    // the buffer.
    mAwaitingConfirmation = false;
    // N_Cr runs from the flow control's confirmation: the sender starts only once it has it.
    startTimerCr(frame->mTA, frame->mSA);
    doSend();
}

void Iso15765NetAdapterReceiveSession::deadlineAr(bool expired, unsigned char ta, unsigned char sa)
{
    mLogFunction("Iso15765NetAdapterReceiveSession::deadlineAr", 3);
    // Stopping or restarting the timer lands here too, and that must not end the message.
    if (!expired)
    {
        mLogFunction("N_Ar canceled or rescheduled.", 3);
        return;
    }
    if (mFinished)
    {
        return;
    }
    mLogFunction("N_Ar timeout.", 1);
    reportFailure(ta, sa);
}

void Iso15765NetAdapterReceiveSession::deadlineCr(bool expired, unsigned char ta, unsigned char sa)
{
    mLogFunction("Iso15765NetAdapterReceiveSession::deadlineCr", 3);
    // An expiry may already be on its way when the session finishes, hence the second test.
    if (!expired || mFinished)
    {
        return;
    }
    mLogFunction("N_Cr timeout.", 1);
    reportFailure(ta, sa);
}

void Iso15765NetAdapterReceiveSession::startTimerCr(unsigned char ta, unsigned char sa)
{
    // Between frames this pointer in the timer's handler keeps the session alive, and with it the
    // partly assembled message, until the next frame or the time-out.
    auto self = shared_from_this();
    mTimerCr.start([self, ta, sa](bool expired) { self->deadlineCr(expired, ta, sa); });
}

void Iso15765NetAdapterReceiveSession::postSend()
{
    auto self = shared_from_this();
    // Posted rather than called, so that a long run of held frames does not nest doService and
    // doSend ever deeper.
    postOwnerStep(*mPacketAdapter->getIoContext(), [self]() { self->doSend(); });
}

void Iso15765NetAdapterReceiveSession::reportIndication(const Frame& frame, Bytes data)
{
    report(boost::system::error_code(),
           NetDataUnit::getSharedInstance(NetDataUnit::Indication, std::move(data), frame->mTA, frame->mSA));
}

void Iso15765NetAdapterReceiveSession::reportFailure(unsigned char ta, unsigned char sa)
{
    // The failure travels in the unit and the code stays empty, because receiveSessionEnd queues
    // for the loader only results without a code.
    report(boost::system::error_code(),
           NetDataUnit::getSharedInstance(NetDataUnit::Confirmation, NetDataUnit::Error, ta, sa));
}

void Iso15765NetAdapterReceiveSession::report(const boost::system::error_code& code,
                                              boost::shared_ptr<NetDataUnit> unit)
{
    if (mFinished)
    {
        return;
    }
    // Finished before the handler runs, because the handler takes the held frames and may start
    // the key's next session.
    finish();
    mCompletionHandler(mKey, code, std::move(unit));
}

void Iso15765NetAdapterReceiveSession::finish()
{
    // mReceiveBuffer is not cleared below: the adapter calls takeHeldFrames after this.
    mFinished = true;
    cancelTimers();
    mExpectedLength = 0;
    mBuffer.clear();
    mTransmitQueue.clear();
}
