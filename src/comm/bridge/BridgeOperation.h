#pragma once

#include "comm/bridge/OwnerSteps.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/weak_ptr.hpp>
#include <tuple>
#include <type_traits>
#include <utility>

// The port calls of one operation: `call` with the stored arguments, the port and the canceled flag. Its
// result is the tuple of the completion's arguments, the error code first.
template <typename Port, auto call, typename... Arguments> class BridgeRun
{
public:
    using Result = std::invoke_result_t<decltype(call), const Arguments&..., const boost::weak_ptr<Port>&,
                                        const std::atomic<bool>&>;

    explicit BridgeRun(Arguments... arguments) : mArguments(std::move(arguments)...) {}

    Result operator()(const boost::weak_ptr<Port>& port, const std::atomic<bool>& canceled) const
    {
        return std::apply([&](const Arguments&... arguments) { return call(arguments..., port, canceled); },
                          mArguments);
    }

private:
    std::tuple<Arguments...> mArguments;
};

// One operation of a bridge, queued on its private loop. `Run` makes the blocking port calls and returns the
// completion's arguments as a tuple whose first element is the error code; `Handler` receives them on the
// owner io_context.
//
// The operation holds work on the owner io_context from its start until its handler has run there, or until
// it is destroyed uncalled when the bridge stops first. An owner that runs only while operations are out
// therefore neither returns before a completion nor stays after it.
template <typename Port, typename Run, typename Handler> class BridgeOperation
{
public:
    BridgeOperation(Run run, boost::weak_ptr<Port> port, const std::atomic<bool>& canceled,
                    boost::asio::io_context& owner, Handler handler)
        : mRun(std::move(run)), mPort(std::move(port)), mCanceled(&canceled), mOwnerWork(owner.get_executor()),
          mHandler(std::move(handler))
    {
    }

    void operator()()
    {
        auto result = mRun(mPort, *mCanceled);
        // The port is let go before the handler is posted, so no completion keeps a released port alive.
        mPort.reset();
        boost::asio::io_context& owner = mOwnerWork.get_executor().context();
        postOwnerCompletion(
            owner, [handler = std::move(mHandler), result = std::move(result), work = std::move(mOwnerWork)]() mutable
            { std::apply(handler, std::move(result)); });
    }

private:
    Run mRun;
    boost::weak_ptr<Port> mPort;
    const std::atomic<bool>* mCanceled;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mOwnerWork;
    Handler mHandler;
};
