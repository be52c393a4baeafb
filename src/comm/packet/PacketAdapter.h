#pragma once

#include "comm/units/PacketDataUnit.h"

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string>

// Every completion of a packet adapter: a system-category code and a unit, empty on a failure code.
using PacketHandler = boost::function<void(const boost::system::error_code&, boost::shared_ptr<PacketDataUnit>)>;

// One link framing over one port. Rules every implementation keeps:
// - handlers are never called inside asyncPutRequest or asyncGetIndication, always from a step on the
//   adapter's io_context, and exactly once per operation;
// - cancel() returns at once and posts a cancel step that stops the adapter's timers, detaches the port from
//   the bridge and then sets the bridge's canceled flag; from then on every operation ends with
//   operation_aborted and nothing leaves the cancelled state;
// - asyncGetIndication with timeout 0 waits without a limit;
// - a ChangeParameterRequest carries a JSON parameter message (comm/packet/ParameterMessage.h) and is
//   answered with a ChangeParameterConfirmation and a success code, never with a failure code.
// The order of the virtual operations is fixed: peers built separately rely on it.
class PacketAdapter : public boost::enable_shared_from_this<PacketAdapter>
{
public:
    virtual ~PacketAdapter() = default;
    virtual void cancel() = 0;
    virtual bool isCanceled() = 0;
    virtual void asyncPutRequest(const boost::shared_ptr<PacketDataUnit>& request, PacketHandler handler) = 0;
    virtual void asyncGetIndication(unsigned int timeoutMs, PacketHandler handler) = 0;
    // `*first` is always 0; `*second` counts receive errors since construction.
    virtual void getErrorCounters(int* first, int* second) = 0;
    virtual boost::asio::io_context* getIoContext() = 0;
    // The largest payload, in bytes, of one request.
    virtual std::size_t getMaxPacketSize() = 0;
    virtual std::string getAdapterName() = 0;
    virtual bool isFullDuplex() = 0;
    virtual void setLogHandler(boost::function<void(std::string)> handler, int level) = 0;
    // Console capture and out-of-band bytes serve remote-command clients only; link framings ignore them.
    virtual void setConsoleCapture(bool capture);
    virtual std::string takeConsoleOutput();
    virtual void sendOutOfBand(char byte);
};

// Stands for the port's name once no port is attached (after cancellation).
inline constexpr const char* kCanceledAdapterName = "Canceled/destroyed adapter.";

// The adapter name of the log lines: `wrapper` + "(" + port name + ")", or the bare port name when
// `wrapper` is empty; kCanceledAdapterName takes the port name's place when no port is attached.
std::string packetAdapterName(const std::string& wrapper, const std::optional<std::string>& portName);

// Writes the two error counters: 0 and the receive errors counted since construction.
void writeErrorCounters(int* first, int* second, int receiveErrors);
