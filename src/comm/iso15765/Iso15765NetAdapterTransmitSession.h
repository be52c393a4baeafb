#pragma once

#include "comm/iso15765/Iso15765NetMessageSpec.h"
#include "comm/iso15765/Iso15765SessionTimer.h"
#include "comm/iso15765/Iso15765SessionTypes.h"
#include "comm/packet/PacketAdapter.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <deque>
#include <memory>

// Sends one message of the loader: a single frame, or a first frame and, after the receiver's flow control,
// the consecutive frames, one frame in flight at a time. It watches N_As for each frame and N_Bs up to the
// flow control, and reports once: a Confirmation with result Ok or Error.
//
// Every step runs on the packet adapter's io_context; the session lives as long as its pending handlers.
class Iso15765NetAdapterTransmitSession : public boost::enable_shared_from_this<Iso15765NetAdapterTransmitSession>
{
public:
    // `packetAdapter` is the network adapter's own field: the adapter outlives every session.
    Iso15765NetAdapterTransmitSession(unsigned short key, std::shared_ptr<Iso15765NetMessageSpec> messageSpec,
                                      boost::shared_ptr<PacketAdapter>& packetAdapter,
                                      Iso15765SessionHandler completionHandler);
    virtual ~Iso15765NetAdapterTransmitSession() = default;

    void setLogFunction(Iso15765LogFunction logFunction);

    // Called once, right after construction, with the loader's unit.
    void start(const boost::shared_ptr<NetDataUnit>& unit);

    // Takes a received frame only while consecutive frames wait for a flow control.
    bool forwardPdu(const boost::shared_ptr<PacketDataUnit>& frame);

    // Stops N_As and N_Bs (the adapter's cancellation).
    void cancelTimers();

private:
    using Frame = boost::shared_ptr<PacketDataUnit>;

    void segment(const NetDataUnit& unit);
    void queueFrame(std::deque<Frame>& queue, const std::vector<unsigned char>& bytes, unsigned char ta,
                    unsigned char sa);
    void doSend();
    void sendEnd(const boost::system::error_code& code, const Frame& frame, const Frame& sent);
    void doService(const Frame& frame);
    void deadlineAs(bool expired, unsigned char ta, unsigned char sa);
    void deadlineBs(bool expired, unsigned char ta, unsigned char sa);
    void report(NetDataUnit::NetDataUnitResult result, unsigned char ta, unsigned char sa);
    void finish();

    Iso15765LogFunction mLogFunction;
    unsigned short mKey;
    boost::shared_ptr<PacketAdapter>& mPacketAdapter;
    Iso15765SessionHandler mCompletionHandler;
    std::shared_ptr<Iso15765NetMessageSpec> mMessageSpec;
    std::deque<Frame> mPendingConsecutiveFrames;
    std::deque<Frame> mTransmitQueue;
    std::deque<Frame> mReceiveBuffer;
    bool mAwaitingConfirmation = false;
    // Set once the session has reported or given up: late timers, frames and confirmations do nothing then.
    bool mFinished = false;
    Iso15765SessionTimer mTimerBs;
    Iso15765SessionTimer mTimerAs;
};
