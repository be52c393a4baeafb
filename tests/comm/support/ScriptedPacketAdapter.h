#pragma once

#include "comm/packet/PacketAdapter.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/noncopyable.hpp>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <vector>

// A packet adapter whose confirmations, indications and failures the test drives. It records every call,
// completes only from steps on its io_context, holds work while an operation is pending (as a real port
// read does), and after its cancel step ends every operation with operation_aborted.
class ScriptedPacketAdapter : public PacketAdapter, private boost::noncopyable
{
public:
    using Packet = boost::shared_ptr<PacketDataUnit>;

    ScriptedPacketAdapter(boost::asio::io_context& io, bool fullDuplex, std::size_t maxPacketSize = 2048,
                          std::string portName = "scripted-port");

    void cancel() override;
    bool isCanceled() override;
    void asyncPutRequest(const Packet& request, PacketHandler handler) override;
    void asyncGetIndication(unsigned int timeoutMs, PacketHandler handler) override;
    void getErrorCounters(int* first, int* second) override;
    boost::asio::io_context* getIoContext() override;
    std::size_t getMaxPacketSize() override;
    std::string getAdapterName() override;
    bool isFullDuplex() override;
    void setLogHandler(boost::function<void(std::string)> handler, int level) override;

    // Every unit given to asyncPutRequest, in order.
    const std::vector<Packet>& requests() const { return mRequests; }
    // The timeout of every asyncGetIndication call, in order.
    const std::vector<unsigned int>& indicationWaits() const { return mIndicationWaits; }
    int cancelCalls() const { return mCancelCalls; }
    int logLevel() const { return mLogLevel; }
    bool hasLogHandler() const { return !mLogHandler.empty(); }
    std::size_t pendingRequests() const { return mPendingRequests.size(); }
    std::size_t pendingIndications() const { return mPendingIndications.size(); }
    void setReceiveErrors(int count) { mReceiveErrors = count; }

    // Completes the oldest pending request (or the one at `index`) with `code` and `packet`; false when
    // there is none.
    bool confirm(const boost::system::error_code& code, Packet packet, std::size_t index = 0);
    // Completes the oldest pending indication wait; false when there is none.
    bool indicate(const boost::system::error_code& code, Packet packet);
    // From now on every operation ends at once with `code` and no unit; pending ones too.
    void failEverything(const boost::system::error_code& code);

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    struct Pending
    {
        PacketHandler handler;
        WorkGuard work;
    };

    void complete(Pending pending, const boost::system::error_code& code, Packet packet);
    void failPending(const boost::system::error_code& code);

    boost::asio::io_context& mIo;
    bool mFullDuplex;
    std::size_t mMaxPacketSize;
    std::string mPortName;
    std::atomic<bool> mCanceled{false};
    std::optional<boost::system::error_code> mFailure;
    int mReceiveErrors = 0;
    int mCancelCalls = 0;
    boost::function<void(std::string)> mLogHandler;
    int mLogLevel = 0;
    std::vector<Packet> mRequests;
    std::vector<unsigned int> mIndicationWaits;
    std::list<Pending> mPendingRequests;
    std::list<Pending> mPendingIndications;
};
