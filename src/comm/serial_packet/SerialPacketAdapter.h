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

// Plain characters on a serial line, for boot ROMs that speak without framing (the C2000 SCI boot ROM). A
// request's payload is written unchanged; an indication is the next run of received characters, cut at the
// receive burst size. A bit-rate change runs the auto-baud handshake: a sync character, echoed by the device.
//
// Full duplex: an indication is collected while writes go on beside it. Every step runs on the bridge's
// owner io_context and holds the adapter's plain address: destroy it only once that io_context has run dry.
class SerialPacketAdapter : public PacketAdapter, private boost::noncopyable
{
public:
    explicit SerialPacketAdapter(boost::shared_ptr<SerialBridge> ioObject);
    ~SerialPacketAdapter() override;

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
    void doAsyncPutRequest(const boost::shared_ptr<PacketDataUnit>& request, PacketHandler handler);
    void sendEnd(const boost::system::error_code& code, unsigned char ta, const PacketHandler& handler);
    void changeParameter(const boost::shared_ptr<PacketDataUnit>& request, PacketHandler handler);

    void doAsyncGetIndication(unsigned int timeoutMs, PacketHandler handler);
    void startReceive(SerialDeadline indicationDeadline, PacketHandler handler);
    void doReceive(const boost::system::error_code& code, const std::vector<char>& characters,
                   SerialDeadline indicationDeadline, PacketHandler handler);
    void endIndication(const boost::system::error_code& code, boost::shared_ptr<PacketDataUnit> unit,
                       const PacketHandler& handler);

    void post(PacketHandler handler, const boost::system::error_code& code,
              boost::shared_ptr<PacketDataUnit> unit = boost::shared_ptr<PacketDataUnit>());
    bool logsDumps() const;

    LinkLog mLog;
    boost::asio::io_context* mIoContext;
    boost::shared_ptr<SerialBridge> mIoObject;
    std::size_t mReceiveBurstSize = 1;
    std::uint32_t mAutoBaudSpacingMs = 0;
    std::uint8_t mAutoBaudTxCode = 0;
    std::uint8_t mAutoBaudRxCode = 0;
    std::int32_t mAutoBaudTimeoutMs = 0;
    std::vector<std::uint8_t> mReceiveBuffer;
    bool mReceiving = false;
};
