#pragma once

#include "comm/adapters/SerialAdapter.h"
#include "comm/serial_bridge/SerialTransfers.h"

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>
#include <type_traits>
#include <utility>
#include <vector>

// The serial bridge's implementation: the blocking port calls of one packet adapter run on two private
// threads, and every completion is posted back to the owner io_context, the one the packet adapter runs on.
//
// Everything but the operations themselves (setAdapter, cancel, the starts, destruction) belongs to the
// owner's thread; the worker threads only read the canceled flag and lock their own weak port reference.
//
// Read handlers are called as handler(const boost::system::error_code&, std::vector<char>), write handlers
// as handler(const boost::system::error_code&): exactly once, always later, always on the owner io_context,
// for every operation that gets to run. Operations still queued when the bridge stops are dropped uncalled.
class SerialAsyncWrapper : private boost::noncopyable
{
public:
    template <typename Handler> class ReadOperation;
    template <typename Handler> class WriteOperation;

    explicit SerialAsyncWrapper(boost::asio::io_context& owner);
    ~SerialAsyncWrapper();

    boost::asio::io_context& getOwnerContext() { return mOwner; }

    // Attaches a port (an empty pointer detaches it) and clears the canceled flag.
    void setAdapter(boost::shared_ptr<SerialAdapter> port);
    const boost::shared_ptr<SerialAdapter>& getAdapter() const { return mPort; }

    // A packet adapter's cancel step: detach the port first, then raise the flag, so a worker that still
    // finds the port in another owner's hands sees the flag.
    void cancel();
    bool isCanceled() const { return mCanceled.load(); }

    // Detaches the port, raises the flag, and waits for both workers to end; queued operations never run.
    // Called by the service when the I/O object goes; safe to call twice.
    void stop();

    // Exactly `count` bytes; a count of 0 succeeds at once with no bytes. Counts above 65535 are read in
    // several port calls.
    template <typename Handler> void asyncRead(unsigned long count, SerialDeadline deadline, Handler&& handler)
    {
        startRead({SerialReadKind::Exact, count, 0, deadline}, std::forward<Handler>(handler));
    }

    // Byte by byte up to and including the first `delimiter`.
    template <typename Handler> void asyncReadUntilDelimiter(char delimiter, SerialDeadline deadline, Handler&& handler)
    {
        startRead({SerialReadKind::UntilDelimiter, 0, delimiter, deadline}, std::forward<Handler>(handler));
    }

    // Whatever arrives up to `count` bytes (0: no limit) until the deadline; at the deadline it succeeds with
    // the bytes it holds, and times out only when it holds none.
    template <typename Handler> void asyncCollect(unsigned long count, SerialDeadline deadline, Handler&& handler)
    {
        startRead({SerialReadKind::Collecting, count, 0, deadline}, std::forward<Handler>(handler));
    }

    template <typename Handler> void asyncWrite(std::vector<char> data, Handler&& handler);

private:
    using OwnerWork = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    template <typename Handler> void startRead(const SerialReadRequest& request, Handler&& handler);

    boost::asio::io_context& mOwner;
    boost::asio::io_context mPrivateLoop;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mPrivateWork;
    // The port and the flag come before the threads, so they exist before any worker can run.
    boost::shared_ptr<SerialAdapter> mPort;
    std::atomic<bool> mCanceled{false};
    boost::thread mFirstThread;
    boost::thread mSecondThread;
    bool mStopped = false;
};

// One read, run on a worker thread. It holds work on the owner io_context from its start until it is
// destroyed, whether it ran or was dropped.
template <typename Handler> class SerialAsyncWrapper::ReadOperation
{
public:
    ReadOperation(const SerialReadRequest& request, boost::weak_ptr<SerialAdapter> port,
                  const std::atomic<bool>& canceled, boost::asio::io_context& owner, Handler handler)
        : mRequest(request), mPort(std::move(port)), mCanceled(&canceled), mOwnerWork(owner.get_executor()),
          mHandler(std::move(handler))
    {
    }

    void operator()()
    {
        SerialReadResult result = runSerialRead(mRequest, mPort, *mCanceled);
        mPort.reset();
        boost::asio::post(mOwnerWork.get_executor(),
                          [handler = std::move(mHandler), code = result.code, data = std::move(result.data)]() mutable
                          { handler(code, std::move(data)); });
        mOwnerWork.reset();
    }

private:
    SerialReadRequest mRequest;
    boost::weak_ptr<SerialAdapter> mPort;
    const std::atomic<bool>* mCanceled;
    OwnerWork mOwnerWork;
    Handler mHandler;
};

// One write, run once on a worker thread; it looks at neither a deadline nor the canceled flag.
template <typename Handler> class SerialAsyncWrapper::WriteOperation
{
public:
    WriteOperation(std::vector<char> data, boost::weak_ptr<SerialAdapter> port, boost::asio::io_context& owner,
                   Handler handler)
        : mData(std::move(data)), mPort(std::move(port)), mOwnerWork(owner.get_executor()), mHandler(std::move(handler))
    {
    }

    void operator()()
    {
        const boost::system::error_code code = runSerialWrite(mData, mPort);
        mPort.reset();
        boost::asio::post(mOwnerWork.get_executor(),
                          [handler = std::move(mHandler), code]() mutable { handler(code); });
        mOwnerWork.reset();
    }

private:
    std::vector<char> mData;
    boost::weak_ptr<SerialAdapter> mPort;
    OwnerWork mOwnerWork;
    Handler mHandler;
};

template <typename Handler> void SerialAsyncWrapper::startRead(const SerialReadRequest& request, Handler&& handler)
{
    using Stored = std::decay_t<Handler>;
    const bool attached = static_cast<bool>(mPort);
    if (!attached || (request.kind == SerialReadKind::Exact && request.count == 0))
    {
        boost::system::error_code code;
        if (!attached)
            code = boost::asio::error::operation_aborted;
        boost::asio::post(mOwner, [handler = Stored(std::forward<Handler>(handler)), code]() mutable
                          { handler(code, std::vector<char>()); });
        return;
    }
    boost::asio::post(mPrivateLoop,
                      ReadOperation<Stored>(request, mPort, mCanceled, mOwner, Stored(std::forward<Handler>(handler))));
}

template <typename Handler> void SerialAsyncWrapper::asyncWrite(std::vector<char> data, Handler&& handler)
{
    using Stored = std::decay_t<Handler>;
    if (!mPort)
    {
        boost::asio::post(mOwner, [handler = Stored(std::forward<Handler>(handler))]() mutable
                          { handler(boost::system::error_code(boost::asio::error::operation_aborted)); });
        return;
    }
    boost::asio::post(mPrivateLoop,
                      WriteOperation<Stored>(std::move(data), mPort, mOwner, Stored(std::forward<Handler>(handler))));
}
