#pragma once

#include "gdb/GdbTransaction.h"

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <optional>
#include <utility>

// Joins a packet server to an owner io_context (the command processor's): a private worker thread blocks on
// the server's packet queue and delivers each transaction as a completion on the owner. Each read delivers
// exactly one transaction, or operation_aborted once the server is closed or gone (noticed within 100 ms);
// the reads are served one at a time in the order they were started.
template <typename Server> class GdbOverSocketService : public boost::asio::io_context::service
{
public:
    using implementation_type = boost::shared_ptr<Server>;

    static inline boost::asio::execution_context::id id;

    explicit GdbOverSocketService(boost::asio::io_context& owner)
        : boost::asio::io_context::service(owner), mWork(mWorkIoContext.get_executor()),
          mWorkThread([this] { mWorkIoContext.run(); })
    {
    }

    ~GdbOverSocketService() override
    {
        if (mWorkThread.joinable())
            mWorkThread.detach();
        mWork.reset();
    }

    void construct(implementation_type& implementation) { implementation = boost::make_shared<Server>(); }
    void destroy(implementation_type& implementation) { implementation.reset(); }

    // Starts one read; returns at once. The handler, called as handler(const boost::system::error_code&,
    // boost::shared_ptr<GdbTransaction>), runs exactly once on the owner, unless the owner shuts down first.
    template <typename Handler> void asyncGetPacket(const implementation_type& implementation, Handler handler)
    {
        boost::asio::post(mWorkIoContext, GetPacketOperation<Handler>(implementation, get_io_context(), mStopping,
                                                                      std::move(handler)));
    }

private:
    static constexpr unsigned int kPollMs = 100;

    template <typename Handler> class GetPacketOperation
    {
    public:
        GetPacketOperation(boost::weak_ptr<Server> server, boost::asio::io_context& owner,
                           const std::atomic<bool>& stopping, Handler handler)
            : mServer(std::move(server)), mOwnerWork(owner.get_executor()), mStopping(&stopping),
              mHandler(std::move(handler))
        {
        }

        void operator()()
        {
            while (!*mStopping)
            {
                auto server = mServer.lock();
                if (!server || !server->isOpen())
                {
                    complete(boost::asio::error::operation_aborted, {});
                    return;
                }
                boost::shared_ptr<GdbTransaction> transaction;
                if (server->getPacket(transaction, kPollMs))
                {
                    complete({}, std::move(transaction));
                    // The owner starts its next read once it has handled this packet, while its client waits
                    // for the reply. Waiting for the next packet here rather than idle in the worker's loop
                    // lets that read be queued without waking the worker: the packet's arrival is the one
                    // wake-up it needs. The wait ends within the polling interval, as a read's own does.
                    server->waitForPacket(kPollMs);
                    return;
                }
            }
            // The owner is shutting down: its handlers are destroyed uncalled, and so is this one.
        }

    private:
        void complete(const boost::system::error_code& error, boost::shared_ptr<GdbTransaction> transaction)
        {
            const auto owner = mOwnerWork.get_executor();
            boost::asio::post(owner, [handler = std::move(mHandler), error, transaction = std::move(transaction),
                                      work = std::move(mOwnerWork)]() mutable { handler(error, transaction); });
        }

        boost::weak_ptr<Server> mServer;
        // Keeps the owner running while the read is pending.
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mOwnerWork;
        const std::atomic<bool>* mStopping;
        Handler mHandler;
    };

    // Called when the owner shuts down; not on the worker thread.
    void shutdown() override
    {
        mStopping = true;
        mWork.reset();
        mWorkIoContext.stop();
        if (mWorkThread.joinable())
            mWorkThread.join();
    }

    boost::asio::io_context mWorkIoContext;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mWork;
    std::atomic<bool> mStopping{false};
    boost::thread mWorkThread;
};
