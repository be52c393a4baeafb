#pragma once

#include "comm/packet/PacketAdapter.h"
#include "comm/serial_bridge/SerialBridge.h"
#include "tvx-gdb/GdbClientFrame.h"

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <string>
#include <vector>

// How much of a peer's output one reception of the adapter below keeps.
struct GdbsPacketLimits
{
    // One reply, raw and decoded.
    std::size_t replyBytes = gdbframe::kMaxReplyBytes;
    // Console text captured between two takes; the rest is dropped.
    std::size_t consoleBytes = gdbframe::kMaxConsoleBytes;
};

// The GDB client's transport: data units as GDB remote-protocol packets over a serial bridge (in practice
// the TCP stream adapter). A request unit becomes one framed packet that the server acknowledges; a reply
// packet becomes an indication; console packets ('O' + hex) are shown on standard output as "> " lines or
// captured; a change-parameter unit switches acknowledgements off or on.
//
// One transfer at a time (send or receive): a call while one is outstanding gets try_again. Every step runs
// on the bridge's owner io_context and holds the adapter's plain address, so the owner keeps the adapter
// until that io_context has run dry. A reply passing its limit, raw or decoded, ends the reception with
// message_size.
class GdbsPacketAdapter : public PacketAdapter, private boost::noncopyable
{
public:
    // What is outstanding, one transfer at a time.
    enum TransferState
    {
        Idle = 0,
        SendingRequest = 1,
        AwaitingAck = 2,
        AwaitingStart = 3,
        AwaitingEnd = 4,
        AwaitingChecksum = 5,
        SendingAck = 6,
        SendingNak = 7,
    };

    using Limits = GdbsPacketLimits;

    // The bridge already holds an opened serial adapter.
    explicit GdbsPacketAdapter(boost::shared_ptr<SerialBridge> serialIo, Limits limits = Limits());
    ~GdbsPacketAdapter() override;

    // Posts the bridge's cancel: every outstanding and later transfer ends with operation_aborted. Final.
    void cancel() override;
    bool isCanceled() override;
    void asyncPutRequest(const boost::shared_ptr<PacketDataUnit>& request, PacketHandler handler) override;
    // `timeoutMs` bounds the whole reception; 0 waits without a limit.
    void asyncGetIndication(unsigned int timeoutMs, PacketHandler handler) override;
    void getErrorCounters(int* first, int* second) override;
    boost::asio::io_context* getIoContext() override;
    std::size_t getMaxPacketSize() override;
    std::string getAdapterName() override;
    bool isFullDuplex() override;
    void setLogHandler(boost::function<void(std::string)> handler, int level) override;
    // Called only between requests: the receive steps write the buffer without a lock.
    void setConsoleCapture(bool capture) override;
    std::string takeConsoleOutput() override;
    // Writes the byte on its own, outside any packet, whatever is outstanding (the interrupt byte 0x03).
    void sendOutOfBand(char byte) override;

private:
    using Packet = boost::shared_ptr<PacketDataUnit>;

    void doAsyncPutRequest(const Packet& request, PacketHandler handler);
    void sendEnd(const boost::system::error_code& code, PacketHandler handler);
    void doReceiveAckn(const boost::system::error_code& code, const std::vector<char>& data, PacketHandler handler);
    bool changeParameter(const Packet& request);

    void doAsyncGetIndication(unsigned int timeoutMs, PacketHandler handler);
    void awaitStart(const Packet& indication, SerialDeadline deadline, PacketHandler handler);
    void doReceive(const boost::system::error_code& code, const std::vector<char>& data, const Packet& indication,
                   SerialDeadline deadline, PacketHandler handler);
    void receiveChecksum(const std::vector<char>& digits, const Packet& indication, SerialDeadline deadline,
                         PacketHandler handler);
    void sendAcknEnd(const boost::system::error_code& code, bool damaged, const Packet& indication,
                     SerialDeadline deadline, PacketHandler handler);
    void showConsole(const std::string& payload);
    // Ends the reception with `code`, the unit as given (empty on most failures).
    void endReception(const boost::system::error_code& code, const Packet& indication, PacketHandler& handler);

    boost::asio::io_context& mIoContext;
    boost::shared_ptr<SerialBridge> mSerialIo;
    Limits mLimits;
    // Kept from construction, so the name is read without touching the bridge from another thread.
    std::string mPortName;
    bool mFirstPacket = true;
    int mTransferState = Idle;
    bool mNoAck = false;
    bool mConsoleCapture = false;
    std::string mConsoleBuffer;
    // The raw payload of the reply under way, between '$' and '#'.
    std::string mRawPayload;
};
