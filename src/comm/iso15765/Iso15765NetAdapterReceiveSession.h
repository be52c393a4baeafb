#pragma once

#include "comm/iso15765/Iso15765NetMessageSpec.h"
#include "comm/iso15765/Iso15765SessionTimer.h"
#include "comm/iso15765/Iso15765SessionTypes.h"
#include "comm/packet/PacketAdapter.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

// Receives one message from a peer: a single frame, or a first frame answered with a flow control and the
// consecutive frames that follow in sequence. It watches N_Ar for the flow control and N_Cr between
// consecutive frames, and reports once: an Indication with the message, a Confirmation with result Error
// after a time-out or a broken sequence, or the error of a failed flow control.
//
// Every step runs on the packet adapter's io_context; the session lives as long as its pending handlers.
class Iso15765NetAdapterReceiveSession : public boost::enable_shared_from_this<Iso15765NetAdapterReceiveSession>
{
public:
    // `packetAdapter` is the network adapter's own field: the adapter outlives every session.
    Iso15765NetAdapterReceiveSession(unsigned short key, std::shared_ptr<Iso15765NetMessageSpec> messageSpec,
                                     boost::shared_ptr<PacketAdapter>& packetAdapter,
                                     Iso15765SessionHandler completionHandler);
    virtual ~Iso15765NetAdapterReceiveSession() = default;

    void setLogFunction(Iso15765LogFunction logFunction);

    // Always takes the frame, and serves it at once: a frame never waits for a session that may end first.
    bool forwardPdu(const boost::shared_ptr<PacketDataUnit>& frame);

    // Stops N_Ar and N_Cr (the adapter's cancellation).
    void cancelTimers();

    // Frames that arrived while the flow control waited for its confirmation and that the session did not
    // serve before it reported. The adapter hands them to the key's next session, which serves them before
    // any newer frame, so that no message behind the ended one is lost or reordered.
    std::deque<boost::shared_ptr<PacketDataUnit>> takeHeldFrames();
    void adoptHeldFrames(std::deque<boost::shared_ptr<PacketDataUnit>> frames);

private:
    using Frame = boost::shared_ptr<PacketDataUnit>;
    using Bytes = std::vector<unsigned char>;

    // `held`: the frame comes out of mReceiveBuffer rather than from the adapter.
    void doService(const Frame& frame, bool held);
    void serviceSingleFrame(const Frame& frame, const Bytes& bytes);
    void serviceFirstFrame(const Frame& frame, const Bytes& bytes);
    void serviceConsecutiveFrame(const Frame& frame, const Bytes& bytes);
    void doSend();
    void sendEnd(const boost::system::error_code& code, const Frame& frame);
    void deadlineAr(bool expired, unsigned char ta, unsigned char sa);
    void deadlineCr(bool expired, unsigned char ta, unsigned char sa);
    void startTimerCr(unsigned char ta, unsigned char sa);
    void postSend();
    void reportIndication(const Frame& frame, Bytes data);
    void reportFailure(unsigned char ta, unsigned char sa);
    void report(const boost::system::error_code& code, boost::shared_ptr<NetDataUnit> unit);
    void finish();

    Iso15765LogFunction mLogFunction;
    unsigned short mKey;
    // 0 while no first frame is being reassembled.
    std::uint32_t mExpectedLength = 0;
    Bytes mBuffer;
    // The sequence number the next consecutive frame must carry.
    unsigned char mNextSequence = 1;
    std::deque<Frame> mTransmitQueue;
    std::deque<Frame> mReceiveBuffer;
    bool mAwaitingConfirmation = false;
    // Set once the session has reported or given up: late timers, frames and confirmations do nothing then.
    bool mFinished = false;
    std::shared_ptr<Iso15765NetMessageSpec> mMessageSpec;
    boost::shared_ptr<PacketAdapter>& mPacketAdapter;
    Iso15765SessionHandler mCompletionHandler;
    Iso15765SessionTimer mTimerCr;
    Iso15765SessionTimer mTimerAr;
};
