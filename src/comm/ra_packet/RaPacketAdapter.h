#pragma once

#include "comm/packet/LinkLog.h"
#include "comm/packet/PacketAdapter.h"
#include "comm/ra_packet/RaPacketCodec.h"
#include "comm/serial_bridge/SerialBridge.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

// Data units as RA frames on a serial port. A request goes out as one frame after the transmit delay and is
// confirmed once written; an indication wait reads until the decoder has a good frame and hands it over
// after the receive delay. Full duplex: a wait and any number of requests run side by side.
//
// Every delayed delivery has a timer of its own, so one delivery never aborts another; only cancel and
// destruction abort them. Steps hold the adapter's plain address: destroy it only once its io_context has run
// dry of its steps (delayed deliveries excepted: destruction aborts those without touching the adapter).
class RaPacketAdapter : public PacketAdapter, private boost::noncopyable
{
public:
    // `receivedAddressIsTarget`: a received frame's address goes to mTA instead of mSA (the engine passes false).
    explicit RaPacketAdapter(boost::shared_ptr<SerialBridge> serialIo, bool receivedAddressIsTarget = false);
    ~RaPacketAdapter() override;

    void cancel() override;
    bool isCanceled() override;
    // Call it from a step on the adapter's io_context: it applies parameter messages and arms timers at once.
    void asyncPutRequest(const boost::shared_ptr<PacketDataUnit>& request, PacketHandler handler) override;
    void asyncGetIndication(unsigned int timeoutMs, PacketHandler handler) override;
    void getErrorCounters(int* first, int* second) override;
    boost::asio::io_context* getIoContext() override;
    std::size_t getMaxPacketSize() override;
    std::string getAdapterName() override;
    bool isFullDuplex() override;
    void setLogHandler(boost::function<void(std::string)> handler, int level) override;

private:
    using Packet = boost::shared_ptr<PacketDataUnit>;
    using Timer = boost::asio::deadline_timer;

    enum ReceiveState
    {
        NotReceiving = 0,
        ReadingToEscape = 1,
        ReadingEscapeCode = 2,
    };

    bool changeParameter(const Packet& request);
    void sendStep(const Packet& request, PacketHandler handler);
    void startIndicationWait(unsigned int timeoutMs, PacketHandler handler);
    // The completion of every read of the wait.
    struct ReadStep
    {
        RaPacketAdapter* adapter;
        void operator()(const boost::system::error_code& code, std::vector<char> data) const;
    };
    void receiveStep(const boost::system::error_code& code, const std::vector<char>& data);
    // Ends the wait under way: its handler gets the failure, or the indication after the receive delay.
    void endWait(const boost::system::error_code& code, const Packet& indication);
    void deliverIndication(const Packet& indication, PacketHandler handler);
    // Runs `step` after `delayMs`; the step gets operation_aborted when cancel or destruction came first.
    template <typename Step> void afterDelay(int delayMs, Step step);
    void abortDelays();

    LinkLog mLog;
    boost::asio::io_context& mIoContext;
    boost::shared_ptr<SerialBridge> mSerialIo;
    int mReceiveState = NotReceiving;
    bool mReceivedAddressIsTarget;
    int mReceiveErrors = 0;
    // The indication wait under way (one at a time): one decoder serves every wait, started afresh for each,
    // so that its buffer is not made again for every frame; the deadline covers every read of the wait.
    RaPacketCodec mDecoder;
    SerialDeadline mWaitDeadline = kNoSerialDeadline;
    PacketHandler mWaitHandler;
    std::set<boost::shared_ptr<Timer>> mDelayTimers;
    int mTxDelayMs = 0;
    int mRxDelayMs = 0;
    int mRawMsgBytesThreshold = 0;
};
