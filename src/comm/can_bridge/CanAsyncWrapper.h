#pragma once

#include "comm/adapters/CanAdapter.h"
#include "comm/can_bridge/CanTransfers.h"

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>
#include <type_traits>
#include <utility>

// The CAN bridge's implementation: the blocking port calls of one CAN packet adapter run on two private
// threads, and every completion is posted back to the owner io_context, the one the packet adapter runs on.
//
// Everything but the operations themselves (setAdapter, cancel, the starts, destruction) belongs to the
// owner's thread; the worker threads only read the canceled flag and lock their own weak port reference.
//
// Read handlers are called as handler(const boost::system::error_code&, boost::shared_ptr<CanMessage>),
// write handlers as handler(const boost::system::error_code&): exactly once, always later, always on the
// owner io_context, for every operation that gets to run. Operations still queued when the bridge stops are
// dropped uncalled.
//
// Writes run one after another: a port confirms its frames in sending order from one queue, so two writes
// waiting at once could each take the other's confirmation. A read runs beside them on the other thread.
class CanAsyncWrapper : private boost::noncopyable
{
public:
    template <typename Handler> class ReadOperation;
    template <typename Handler> class WriteOperation;

    explicit CanAsyncWrapper(boost::asio::io_context& owner);
    ~CanAsyncWrapper();

    boost::asio::io_context& getOwnerContext() { return mOwner; }

    // Attaches a port (an empty pointer detaches it) and clears the canceled flag.
    void setAdapter(boost::shared_ptr<CanAdapter> port);
    const boost::shared_ptr<CanAdapter>& getAdapter() const { return mPort; }

    // The packet adapter's cancel step: detach the port first, then raise the flag, so a worker that still
    // finds the port in another owner's hands sees the flag.
    void cancel();
    bool isCanceled() const { return mCanceled.load(); }

    // Detaches the port, raises the flag, and waits for both workers to end; queued operations never run.
    // Called by the service when the I/O object goes; safe to call twice.
    void stop();

    // One received frame; the frame is empty unless the code is success.
    template <typename Handler> void asyncRead(CanDeadline deadline, Handler&& handler);

    // Sends the frame and waits for the port's confirmation of it.
    template <typename Handler>
    void asyncWrite(boost::shared_ptr<CanMessage> frame, CanDeadline deadline, Handler&& handler);

private:
    using OwnerWork = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    boost::asio::io_context& mOwner;
    boost::asio::io_context mPrivateLoop;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mPrivateWork;
    boost::asio::strand<boost::asio::io_context::executor_type> mWriteStrand;
    // The port and the flag come before the threads, so they exist before any worker can run.
    boost::shared_ptr<CanAdapter> mPort;
    std::atomic<bool> mCanceled{false};
    boost::thread mFirstThread;
    boost::thread mSecondThread;
    bool mStopped = false;
};

// One read, run on a worker thread. It holds work on the owner io_context from its start until it is
// destroyed, whether it ran or was dropped.
template <typename Handler> class CanAsyncWrapper::ReadOperation
{
public:
    ReadOperation(CanDeadline deadline, boost::weak_ptr<CanAdapter> port, const std::atomic<bool>& canceled,
                  boost::asio::io_context& owner, Handler handler)
        : mDeadline(deadline), mPort(std::move(port)), mCanceled(&canceled), mOwnerWork(owner.get_executor()),
          mHandler(std::move(handler))
    {
    }

    void operator()()
    {
        CanReadResult result = runCanRead(mDeadline, mPort, *mCanceled);
        mPort.reset();
        boost::asio::post(mOwnerWork.get_executor(),
                          [handler = std::move(mHandler), code = result.code, frame = std::move(result.frame)]() mutable
                          { handler(code, std::move(frame)); });
        mOwnerWork.reset();
    }

private:
    CanDeadline mDeadline;
    boost::weak_ptr<CanAdapter> mPort;
    const std::atomic<bool>* mCanceled;
    OwnerWork mOwnerWork;
    Handler mHandler;
};

// One write, run on a worker thread; the same holds as for a read.
template <typename Handler> class CanAsyncWrapper::WriteOperation
{
public:
    WriteOperation(boost::shared_ptr<CanMessage> frame, CanDeadline deadline, boost::weak_ptr<CanAdapter> port,
                   const std::atomic<bool>& canceled, boost::asio::io_context& owner, Handler handler)
        : mFrame(std::move(frame)), mDeadline(deadline), mPort(std::move(port)), mCanceled(&canceled),
          mOwnerWork(owner.get_executor()), mHandler(std::move(handler))
    {
    }

    void operator()()
    {
        const boost::system::error_code code = runCanWrite(mFrame, mDeadline, mPort, *mCanceled);
        mPort.reset();
        boost::asio::post(mOwnerWork.get_executor(), [handler = std::move(mHandler), code]() mutable { handler(code); });
        mOwnerWork.reset();
    }

private:
    boost::shared_ptr<CanMessage> mFrame;
    CanDeadline mDeadline;
    boost::weak_ptr<CanAdapter> mPort;
    const std::atomic<bool>* mCanceled;
    OwnerWork mOwnerWork;
    Handler mHandler;
};

template <typename Handler> void CanAsyncWrapper::asyncRead(CanDeadline deadline, Handler&& handler)
{
    using Stored = std::decay_t<Handler>;
    if (!mPort)
    {
        boost::asio::post(mOwner, [handler = Stored(std::forward<Handler>(handler))]() mutable
                          { handler(boost::system::error_code(boost::asio::error::operation_aborted),
                                    boost::shared_ptr<CanMessage>()); });
        return;
    }
    boost::asio::post(mPrivateLoop,
                      ReadOperation<Stored>(deadline, mPort, mCanceled, mOwner, Stored(std::forward<Handler>(handler))));
}

template <typename Handler>
void CanAsyncWrapper::asyncWrite(boost::shared_ptr<CanMessage> frame, CanDeadline deadline, Handler&& handler)
{
    using Stored = std::decay_t<Handler>;
    if (!mPort || !frame)
    {
        boost::asio::post(mOwner, [handler = Stored(std::forward<Handler>(handler))]() mutable
                          { handler(boost::system::error_code(boost::asio::error::operation_aborted)); });
        return;
    }
    boost::asio::post(mWriteStrand, WriteOperation<Stored>(std::move(frame), deadline, mPort, mCanceled, mOwner,
                                                           Stored(std::forward<Handler>(handler))));
}
