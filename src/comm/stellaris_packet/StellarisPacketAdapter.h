#pragma once

#include "comm/packet/LinkLog.h"
#include "comm/packet/PacketAdapter.h"
#include "comm/serial_bridge/SerialBridge.h"

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <string>
#include <vector>

// The packets of the Stellaris serial boot loader: size byte (data length + 2), checksum byte (8-bit sum of
// the data), data. The device acknowledges each request packet with 0xCC; a packet from the device is
// answered with 0xCC, or 0x33 when its checksum is wrong. A bit-rate change runs the auto-baud handshake
// (0x55 0x55, answered with 0xCC).
//
// A request's acknowledge is awaited for at most 3 s: a device that has gone silent ends the exchange with
// timed_out instead of leaving it waiting for ever.
//
// Half duplex: one exchange (a request and its acknowledge, or an indication and its acknowledge) at a time;
// another one meanwhile is refused with try_again. Every step runs on the bridge's owner io_context and
// holds the adapter's plain address: destroy it only once that io_context has run dry.
class StellarisPacketAdapter : public PacketAdapter, private boost::noncopyable
{
public:
    explicit StellarisPacketAdapter(boost::shared_ptr<SerialBridge> ioObject);
    ~StellarisPacketAdapter() override;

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
    enum State
    {
        Idle = 0,
        WaitingForSendEnd = 1,
        WaitingForAck = 2,
        WaitingForBeginData = 3,
        WaitingForEndData = 4,
        WaitingForAckSent = 5,
    };

    using Packet = boost::shared_ptr<PacketDataUnit>;

    void doAsyncPutRequest(const Packet& request, PacketHandler handler);
    void changeParameter(const Packet& request, PacketHandler handler);
    void sendEnd(const boost::system::error_code& code, const Packet& request, PacketHandler handler);
    void readAckn(const Packet& request, SerialDeadline deadline, PacketHandler handler);
    void doReceiveAckn(const boost::system::error_code& code, const std::vector<char>& data, const Packet& request,
                       SerialDeadline deadline, PacketHandler handler);

    void doAsyncGetIndication(unsigned int timeoutMs, PacketHandler handler);
    void readIndication(std::size_t count, SerialDeadline deadline, PacketHandler handler);
    void doReceive(const boost::system::error_code& code, const std::vector<char>& data, SerialDeadline deadline,
                   PacketHandler handler);
    void receivePacketBody(const std::vector<char>& data, PacketHandler handler);
    void sendAckn(char ackn, Packet indication, PacketHandler handler);
    void sendAcknEnd(const boost::system::error_code& code, const Packet& indication, const PacketHandler& handler);

    void fail(const PacketHandler& handler, const boost::system::error_code& code, Packet unit = Packet());
    void post(PacketHandler handler, const boost::system::error_code& code, Packet unit = Packet());
    bool logsDumps() const;

    LinkLog mLog;
    boost::asio::io_context& mIoContext;
    boost::shared_ptr<SerialBridge> mSerialIo;
    int mState = Idle;
    int mAutobaudSpacingMs = 0;
    int mAutobaudTimeoutMs = 0;
};
