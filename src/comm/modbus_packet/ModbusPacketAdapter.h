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

// Data units as Modbus frames: a request's payload is a PDU (function code first) that goes out behind the
// request's address with a CRC-16/MODBUS (RTU), or behind an MBAP header when the port is a TCP stream. A
// request is confirmed once written; the device's answer arrives as an indication.
//
// RTU frames have no length, so a frame ends with a silence of "rtu_break_timeout_ms". Frames of the
// loader's custom function code carry a 16-bit length after the code and are read up to it first.
//
// Every rejected frame is reported as timed_out and counted. Steps hold the adapter's plain address: destroy
// it only once its io_context has run dry.
class ModbusPacketAdapter : public PacketAdapter, private boost::noncopyable
{
public:
    // The second argument has no effect; the engine constructs every serial adapter the same way.
    explicit ModbusPacketAdapter(boost::shared_ptr<SerialBridge> serialIo, bool receivedAddressIsTarget = false);
    ~ModbusPacketAdapter() override;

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
    using Packet = boost::shared_ptr<PacketDataUnit>;
    using Frame = boost::shared_ptr<std::vector<unsigned char>>;

    bool usesMbap() const;
    bool changeParameter(const Packet& request);
    void doAsyncPutRequest(const Packet& request, PacketHandler handler);
    void sendEnd(const boost::system::error_code& code, const Packet& request, const PacketHandler& handler);

    void doAsyncGetIndication(unsigned int timeoutMs, PacketHandler handler);
    void rtuFirstData(const boost::system::error_code& code, const std::vector<char>& data, const Frame& frame,
                      SerialDeadline deadline, PacketHandler handler);
    void rtuConsecutiveData(const boost::system::error_code& code, const std::vector<char>& data, const Frame& frame,
                            SerialDeadline deadline, PacketHandler handler);
    // When the silence that ends an RTU frame is reached if no further byte comes.
    SerialDeadline breakDeadline() const;
    void readRtu(unsigned long count, SerialDeadline readDeadline, const Frame& frame, SerialDeadline deadline,
                 PacketHandler handler);
    void endRtuFrame(const Frame& frame, const PacketHandler& handler);
    void rejectFrame(const PacketHandler& handler);

    void doAsyncGetMbapIndication(unsigned int timeoutMs, PacketHandler handler);
    void mbapHeaderEnd(const boost::system::error_code& code, const std::vector<char>& data, SerialDeadline deadline,
                       PacketHandler handler);
    void mbapReceiveEnd(const boost::system::error_code& code, const std::vector<char>& data,
                        unsigned char unitIdentifier, const PacketHandler& handler);

    void post(PacketHandler handler, const boost::system::error_code& code);

    LinkLog mLog;
    boost::asio::io_context* mIoContext;
    boost::shared_ptr<SerialBridge> mSerialIo;
    std::uint32_t mReceiveErrorCount = 0;
    bool mReceiving = false;
    std::uint8_t mCustomFunctionCode = 0;
    std::uint32_t mRtuBreakTimeoutMs = 25;
};
