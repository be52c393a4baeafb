#pragma once

#include "comm/packet/LinkLog.h"
#include "comm/packet/PacketAdapter.h"
#include "comm/serial_bridge/SerialBridge.h"

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The packets of the UART loader in the boot ROM of TI C29 devices, little-endian on the wire:
// E4 1B, length of the data, command, data, 16-bit sum of command and data bytes, 1B E4. In a data unit the
// command is the first two payload bytes, high byte first. The device acknowledges a request packet with
// 0x2D (ACK) or refuses it with 0xA5 (NAK); a packet from the device is answered the same way.
//
// In raw mode ("enable_raw_mode") request bytes go out unframed and the device must echo each of them.
//
// Half duplex: one exchange at a time; another one meanwhile is refused with try_again. Every step runs on
// the bridge's owner io_context and holds the adapter's plain address: destroy it only once that io_context
// has run dry.
class TiC29BootPacketAdapter : public PacketAdapter, private boost::noncopyable
{
public:
    explicit TiC29BootPacketAdapter(boost::shared_ptr<SerialBridge> ioObject);
    ~TiC29BootPacketAdapter() override;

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
    // The acknowledge bytes, in both directions.
    static constexpr unsigned char kAck = 0x2D;
    static constexpr unsigned char kNak = 0xA5;

    enum State
    {
        Idle = 0,
        WaitingForSendEnd = 1,
        WaitingForAck = 2,
        WaitingForHeader = 3,
        WaitingForLength = 4,
        WaitingForCommand = 5,
        WaitingForData = 6,
        WaitingForChecksum = 7,
        WaitingForFooter = 8,
        WaitingForAckSent = 9,
    };

    using Packet = boost::shared_ptr<PacketDataUnit>;
    using Completion = boost::function<void(const boost::system::error_code&)>;

    // Requests (TiC29BootPacketAdapter.cpp).
    void doAsyncPutRequest(const Packet& request, PacketHandler handler);
    void changeParameter(const Packet& request, PacketHandler handler);
    void enableRawMode(const Packet& request, PacketHandler handler);
    // Passes until one brings nothing, or until `giveUpAt` on a line that keeps sending.
    void clearReceiveBuffer(Completion completion, SerialDeadline giveUpAt);
    void clearReceiveBufferEnd(const boost::system::error_code& code, const std::vector<char>& data,
                               Completion completion, SerialDeadline giveUpAt);
    void sendPacket(const Packet& request, PacketHandler handler);
    void sendEnd(const boost::system::error_code& code, const Packet& request, PacketHandler handler);
    void doReceiveAckn(const boost::system::error_code& code, const std::vector<char>& data, const Packet& request,
                       const PacketHandler& handler);
    void sendRaw(const Packet& request, PacketHandler handler);
    void rawSendEnd(const boost::system::error_code& code, const Packet& request, SerialDeadline deadline,
                    PacketHandler handler);
    void receiveEchoEnd(const boost::system::error_code& code, const std::vector<char>& echo, const Packet& request,
                        const PacketHandler& handler);

    // Indications (TiC29BootPacketReceive.cpp).
    void doAsyncGetIndication(unsigned int timeoutMs, PacketHandler handler);
    void readField(std::size_t count, SerialDeadline deadline, PacketHandler handler);
    void receiveEnd(const boost::system::error_code& code, const std::vector<char>& data, SerialDeadline deadline,
                    PacketHandler handler);
    // Each takes the bytes of one field, checked for their count, and starts the next read; false when the
    // field is invalid.
    bool receiveHeader(const std::vector<char>& data, SerialDeadline deadline, PacketHandler& handler);
    bool receiveLength(const std::vector<char>& data, SerialDeadline deadline, PacketHandler& handler);
    bool receiveCommand(const std::vector<char>& data, SerialDeadline deadline, PacketHandler& handler);
    bool receiveData(const std::vector<char>& data, SerialDeadline deadline, PacketHandler& handler);
    bool receiveChecksum(const std::vector<char>& data, SerialDeadline deadline, PacketHandler& handler);
    bool receiveFooter(const std::vector<char>& data, PacketHandler& handler);
    void sendAcknEnd(const boost::system::error_code& code, const Packet& indication, const PacketHandler& handler);

    void fail(const PacketHandler& handler, const boost::system::error_code& code, Packet unit = Packet());
    void post(PacketHandler handler, const boost::system::error_code& code, Packet unit = Packet());
    void log(const std::string& message, int level = 1) const;
    bool logsDumps() const;

    LinkLog mLog;
    boost::asio::io_context* mIoContext;
    boost::shared_ptr<SerialBridge> mSerialIo;
    bool mRawMode = false;
    std::uint32_t mEchoTimeoutMs = 5000;
    std::uint32_t mAckTimeoutMs = 1000;
    std::uint32_t mPacketTimeoutMs = 1000;
    int mState = Idle;
    std::vector<unsigned char> mRxBuffer;
    std::uint16_t mRxLength = 0;
    std::uint16_t mRxCommand = 0;
    std::uint16_t mRxChecksum = 0;
    std::uint16_t mRxReceivedChecksum = 0;
};
