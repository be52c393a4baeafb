#pragma once

#include "comm/net/NetAdapter.h"
#include "comm/packet/LinkLog.h"
#include "comm/packet/PacketAdapter.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <optional>
#include <string>

// What the network layers over one packet adapter share (the pass-through layer and ISO 15765-2): they own
// the packet adapter and run every step on its io_context; a loader's operations are posted there; a
// parameter change goes to the packet adapter unless it names the layer itself (kNetLayerAddress), which
// has no parameters; a cancel ends the layer's own waits, then the packet adapter's. A request put after
// the cancel is discarded, its handler released uncalled.
//
// Every step runs on the packet adapter's io_context, which one thread runs; the layer takes no lock.
// Its steps hold the layer's plain address: destroy it only once that io_context has run dry.
class PacketNetLayer : public NetAdapter, private boost::noncopyable
{
public:
    void asyncPutRequest(const boost::shared_ptr<NetDataUnit>& request, NetHandler handler) final;
    void asyncGetIndication(unsigned int timeoutMs, NetHandler handler) final;
    void cancel() final;
    bool isCanceled() final;
    void getErrorCounters(int* first, int* second) final;
    boost::asio::io_context* getIoContext() final;
    void setLogHandler(boost::function<void(std::string)> handler, int level, int packetLevel) final;

protected:
    using Packet = boost::shared_ptr<PacketDataUnit>;
    using Unit = boost::shared_ptr<NetDataUnit>;

    // Takes over the packet adapter; throws std::invalid_argument, naming `layerName`, when there is none or
    // it has no io_context. `logFormat` tags the layer's log lines (LinkLog).
    PacketNetLayer(boost::shared_ptr<PacketAdapter> packetAdapter, const char* layerName, std::string logFormat);
    ~PacketNetLayer() override;

    // The layer's own parts, on the io_context. A request here is present, no parameter change, and put
    // while the packet adapter was not cancelled.
    virtual void sendRequest(const Unit& request, NetHandler handler) = 0;
    virtual void waitForIndication(unsigned int timeoutMs, NetHandler handler) = 0;
    // Ends the layer's timers and sessions; the packet adapter is cancelled right after.
    virtual void cancelLayer() = 0;

    // Calls `handler` on the io_context after the step under way.
    void post(NetHandler handler, const boost::system::error_code& code, Unit unit = Unit());
    void log(const std::string& message, int level) const;
    void log(const char* message, int level) const;
    // The level-1 line of a failed packet indication; `otherText` for a failure other than a lost connection,
    // an abort or a try-again.
    void logIndicationFailure(const boost::system::error_code& code, const std::string& otherText) const;
    // Sets the deadline of an indication wait: `timeoutMs` from now, or never for 0, with its line at `level`.
    void setIndicationDeadline(boost::asio::steady_timer& deadline, unsigned int timeoutMs, int level) const;
    // The line of that deadline alone.
    void logIndicationDeadline(unsigned int timeoutMs, int level) const;

    LinkLog mLog;
    boost::shared_ptr<PacketAdapter> mPacketAdapter;
    boost::asio::io_context* mIoContext;
    // While present the io_context keeps running and the layer keeps listening.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mListening;

private:
    void putOnIoContext(const Unit& request, NetHandler handler);
    void changeParameter(const Unit& request, NetHandler handler);
    void parameterChanged(const boost::system::error_code& code, const Packet& packet, const NetHandler& handler);
    void cancelOnIoContext();
};
