#pragma once

#include "comm/units/NetDataUnit.h"

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <string>

// Every completion of a network layer: a system-category code and a unit, empty on a failure code.
using NetHandler = boost::function<void(const boost::system::error_code&, boost::shared_ptr<NetDataUnit>)>;

// The network layer a loader talks to its device through. It owns exactly one packet adapter. Each
// operation ends in one call of its handler, except a request discarded after cancellation and an
// operation still under way when the layer is destroyed, which never call it.
// The order of the virtual operations is fixed: loader plug-ins built separately rely on it.
class NetAdapter : public boost::enable_shared_from_this<NetAdapter>
{
public:
    virtual void asyncPutRequest(const boost::shared_ptr<NetDataUnit>& request, NetHandler handler) = 0;
    // Timeout 0 waits without a limit.
    virtual void asyncGetIndication(unsigned int timeoutMs, NetHandler handler) = 0;
    virtual void cancel() = 0;
    virtual bool isCanceled() = 0;
    virtual void getErrorCounters(int* first, int* second) = 0;
    virtual boost::asio::io_context* getIoContext() = 0;
    virtual ~NetAdapter() = default;
    // `level` for this layer's own lines, `packetLevel` for the packet adapter's.
    virtual void setLogHandler(boost::function<void(std::string)> handler, int level, int packetLevel) = 0;
};

// Target address 14 names the network layer itself.
inline constexpr unsigned char kNetLayerAddress = 14;
