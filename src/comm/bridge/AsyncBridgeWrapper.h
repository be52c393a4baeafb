#pragma once

#include "comm/bridge/BridgeOperation.h"
#include "comm/bridge/BridgeWorkers.h"
#include "comm/bridge/OwnerSteps.h"

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

// A bridge's implementation for one port type: the blocking port calls of one packet adapter run on two
// private threads, and every completion is posted back to the owner io_context, the one the packet adapter
// runs on. The serial and CAN wrappers add their operations on top.
//
// Everything but the operations themselves (setAdapter, cancel, the starts, destruction) belongs to the
// owner's thread; the worker threads only read the canceled flag and lock their own weak port reference.
//
// Handlers are called exactly once, always later, always on the owner io_context, for every operation that
// gets to run. Operations still queued when the bridge stops are dropped uncalled.
template <typename Port> class AsyncBridgeWrapper : private boost::noncopyable
{
public:
    using PortType = Port;

    explicit AsyncBridgeWrapper(boost::asio::io_context& owner) : mOwner(owner) {}
    ~AsyncBridgeWrapper() { stop(); }

    boost::asio::io_context& getOwnerContext() { return mOwner; }

    // Attaches a port (an empty pointer detaches it) and clears the canceled flag.
    void setAdapter(boost::shared_ptr<Port> port)
    {
        mPort = std::move(port);
        mCanceled.exchange(false);
    }
    const boost::shared_ptr<Port>& getAdapter() const { return mPort; }

    // A packet adapter's cancel step: detach the port first, then raise the flag, so a worker that still
    // finds the port in another owner's hands sees the flag.
    void cancel()
    {
        mPort.reset();
        mCanceled.exchange(true);
    }
    bool isCanceled() const { return mCanceled.load(); }

    // Detaches the port, raises the flag, and waits for both workers to end; queued operations never run.
    // A running operation sees the port gone or the flag within one slice and completes. Called by the
    // service when the I/O object goes; safe to call twice.
    void stop()
    {
        cancel();
        mWorkers.stop();
    }

protected:
    // Queues a read: reads run beside the writes, at most two operations at a time.
    template <typename Run, typename Handler> void startRead(Run run, Handler&& handler)
    {
        ++*mReadsUnderWay;
        start(false, std::move(run),
              [underWay = mReadsUnderWay,
               handler = std::decay_t<Handler>(std::forward<Handler>(handler))](auto&&... arguments) mutable
              {
                  --*underWay;
                  handler(std::forward<decltype(arguments)>(arguments)...);
              });
    }

    // Whether a read started by startRead has yet to complete; one that takes bytes without a worker may
    // start only when none is, so that no read overtakes another.
    bool readsUnderWay() const { return *mReadsUnderWay > 0; }

    // Queues a write behind the writes started before it.
    template <typename Run, typename Handler> void startWrite(Run run, Handler&& handler)
    {
        start(true, std::move(run), std::forward<Handler>(handler));
    }

    // Completes an operation without running it: handler(result...) later on the owner io_context.
    template <typename Result, typename Handler> void completeAtOnce(Result result, Handler&& handler)
    {
        postOwnerStep(mOwner, [handler = std::decay_t<Handler>(std::forward<Handler>(handler)),
                               result = std::move(result)]() mutable { std::apply(handler, std::move(result)); });
    }

    // The completion of an operation that found no port: operation_aborted and empty data.
    template <typename Result> static Result aborted()
    {
        Result result{};
        std::get<0>(result) = boost::asio::error::operation_aborted;
        return result;
    }

private:
    template <typename Run, typename Handler> void start(bool write, Run run, Handler&& handler)
    {
        using Stored = std::decay_t<Handler>;
        if (!mPort)
        {
            completeAtOnce(aborted<typename Run::Result>(), std::forward<Handler>(handler));
            return;
        }
        BridgeOperation<Port, Run, Stored> operation(std::move(run), mPort, mCanceled, mOwner,
                                                     Stored(std::forward<Handler>(handler)));
        if (write)
            mWorkers.postWrite(std::move(operation));
        else
            mWorkers.post(std::move(operation));
    }

    boost::asio::io_context& mOwner;
    // The port and the flag come before the workers, so they exist before any worker can run and after the
    // last one has ended.
    boost::shared_ptr<Port> mPort;
    std::atomic<bool> mCanceled{false};
    // Shared with the completions, which may outlive the wrapper.
    std::shared_ptr<std::atomic<int>> mReadsUnderWay = std::make_shared<std::atomic<int>>(0);
    BridgeWorkers mWorkers;
};
