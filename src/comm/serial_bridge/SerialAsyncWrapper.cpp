#include "comm/serial_bridge/SerialAsyncWrapper.h"

#include <boost/core/ref.hpp>

namespace
{
void runLoop(boost::asio::io_context& loop)
{
    loop.run();
}
} // namespace

SerialAsyncWrapper::SerialAsyncWrapper(boost::asio::io_context& owner)
    : mOwner(owner), mPrivateWork(mPrivateLoop.get_executor()), mFirstThread(runLoop, boost::ref(mPrivateLoop)),
      mSecondThread(runLoop, boost::ref(mPrivateLoop))
{
}

SerialAsyncWrapper::~SerialAsyncWrapper()
{
    stop();
}

void SerialAsyncWrapper::setAdapter(boost::shared_ptr<SerialAdapter> port)
{
    mPort = std::move(port);
    mCanceled.exchange(false);
}

void SerialAsyncWrapper::cancel()
{
    mPort.reset();
    mCanceled.exchange(true);
}

void SerialAsyncWrapper::stop()
{
    if (mStopped)
        return;
    mStopped = true;
    // A running read sees the port gone or the flag within one slice and completes; the stopped loop then
    // hands no queued operation to a worker. Those are destroyed with the loop, uncalled.
    cancel();
    mPrivateWork.reset();
    mPrivateLoop.stop();
    mFirstThread.join();
    mSecondThread.join();
}
