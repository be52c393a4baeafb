#pragma once

#include "comm/can_bridge/CanBridge.h"
#include "comm/can_packet/CanIdentifierTable.h"
#include "comm/packet/LinkLog.h"
#include "comm/packet/PacketAdapter.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

// One data unit per classic or CAN FD frame. A request's payload goes out in one frame whose identifier the
// "canid" table gives for the request's (SA, TA) pair, and is confirmed once the port reports the frame sent;
// every received frame becomes an indication with the pair its identifier maps to (0 and 0 when unknown).
// No framing, filling or flow control: the ISO 15765-2 layer above does that.
//
// Full duplex: a read waits on one bridge thread while writes go out on the other. Every step and handler
// runs on the bridge's owner io_context. Held by boost::shared_ptr, as every packet adapter: operations under
// way when it is destroyed end with operation_aborted (if that io_context still runs).
class CanPacketAdapter : public PacketAdapter, private boost::noncopyable
{
public:
    // How long a frame may take to be taken and confirmed by the port (the N_As of the layer above).
    static constexpr unsigned int kWriteTimeoutMs = 1000;

    CanPacketAdapter(boost::shared_ptr<CanBridge> canIo, std::size_t maxPacketSize);
    ~CanPacketAdapter() override;

    void cancel() override;
    bool isCanceled() override;
    void asyncPutRequest(const boost::shared_ptr<PacketDataUnit>& request, PacketHandler handler) override;
    void asyncGetIndication(unsigned int timeoutMs, PacketHandler handler) override;
    void getErrorCounters(int* first, int* second) override;
    boost::asio::io_context* getIoContext() override;
    std::size_t getMaxPacketSize() override;
    std::string getAdapterName() override;
    bool isFullDuplex() override;
    void setLogHandler(boost::function<void(std::string)> handler, int level) override;

private:
    using Unit = boost::shared_ptr<PacketDataUnit>;
    using DeliveryTimers = std::list<std::shared_ptr<boost::asio::steady_timer>>;

    void doAsyncPutRequest(const Unit& request, PacketHandler handler);
    void changeParameter(const Unit& request, PacketHandler handler);
    bool applyParameter(const std::string& payload);
    bool applyCanId(const std::string& payload, bool& wasCanId);
    void sendEnd(const boost::system::error_code& code, const boost::shared_ptr<CanMessage>& frame,
                 PacketHandler handler);

    void doAsyncGetIndication(unsigned int timeoutMs, PacketHandler handler);
    void receiveEnd(const boost::system::error_code& code, const boost::shared_ptr<CanMessage>& frame,
                    PacketHandler handler);

    void doCancel();

    // Hands the unit to the handler now, or after `delayMs` on a timer of its own; only cancel and
    // destruction cut a delay short (the handler then gets operation_aborted and the unit).
    void deliver(std::uint32_t delayMs, PacketHandler handler, Unit unit);
    void abortDeliveries();

    void logFrame(const char* prefix, const boost::shared_ptr<CanMessage>& frame) const;

    LinkLog mLog;
    boost::asio::io_context& mIoContext;
    boost::shared_ptr<CanBridge> mCanIo;
    CanIdentifierTable mLookup;
    std::shared_ptr<DeliveryTimers> mDeliveries;
    std::uint32_t mTxDelayMs = 0;
    std::uint32_t mRxDelayMs = 0;
    std::size_t mMaxPacketSize;
};
