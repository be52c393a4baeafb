#include "comm/can_bridge/CanAsyncWrapper.h"

#include <boost/core/ref.hpp>

namespace
{
void runLoop(boost::asio::io_context& loop)
{
    loop.run();
}
} // namespace

CanAsyncWrapper::CanAsyncWrapper(boost::asio::io_context& owner)
    : mOwner(owner), mPrivateWork(mPrivateLoop.get_executor()), mWriteStrand(mPrivateLoop.get_executor()),
      mFirstThread(runLoop, boost::ref(mPrivateLoop)), mSecondThread(runLoop, boost::ref(mPrivateLoop))
{
}

CanAsyncWrapper::~CanAsyncWrapper()
{
    stop();
}

void CanAsyncWrapper::setAdapter(boost::shared_ptr<CanAdapter> port)
{
    mPort = std::move(port);
    mCanceled.exchange(false);
}

void CanAsyncWrapper::cancel()
{
    mPort.reset();
    mCanceled.exchange(true);
}

void CanAsyncWrapper::stop()
{
    if (mStopped)
        return;
    mStopped = true;
    // A running operation sees the port gone or the flag within one slice and completes; the stopped loop
    // then hands no queued operation to a worker. Those are destroyed with the loop, uncalled.
    cancel();
    mPrivateWork.reset();
    mPrivateLoop.stop();
    mFirstThread.join();
    mSecondThread.join();
}
