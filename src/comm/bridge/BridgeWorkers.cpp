#include "comm/bridge/BridgeWorkers.h"

#include <boost/core/ref.hpp>

namespace
{
void runLoop(boost::asio::io_context& loop)
{
    loop.run();
}
} // namespace

BridgeWorkers::BridgeWorkers()
    : mIdleWork(mLoop.get_executor()), mWriteLane(mLoop.get_executor()), mFirstThread(runLoop, boost::ref(mLoop)),
      mSecondThread(runLoop, boost::ref(mLoop))
{
}

BridgeWorkers::~BridgeWorkers()
{
    stop();
}

void BridgeWorkers::stop()
{
    if (mStopped)
        return;
    mStopped = true;
    mIdleWork.reset();
    mLoop.stop();
    mFirstThread.join();
    mSecondThread.join();
}
