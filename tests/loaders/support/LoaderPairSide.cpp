/*
 * Runs one loader plug-in on its own io_context and thread and collects what it reports. A
 * constructor loads the plug-in and builds bridge and stack over the given port; start() then
 * connects them and launches the thread. Reports arrive through record() and are read from the
 * test's thread, so the list and the final index are shared under mMutex, and mChanged wakes the
 * waiting calls.
 */
#include "loaders/support/LoaderPairSide.h"

#include "loaders/loader/LoaderFactory.h"
#include "loaders/loader/LoaderWiring.h"

#include <boost/make_shared.hpp>

namespace loader_pair {

Report reportOf(int state, double progress, const boost::shared_ptr<LoaderEvent>& event)
{
    // Without an event the type is -1 and the data empty, so such a report can still be compared
    // and printed.
    return {state, progress, event ? event->type : -1, event ? event->data : std::string()};
}

bool operator==(const Report& a, const Report& b)
{
    // Progress is compared exactly, without a tolerance.
    return a.state == b.state && a.progress == b.progress && a.type == b.type && a.data == b.data;
}

std::ostream& operator<<(std::ostream& out, const Report& report)
{
    return out << "{" << report.state << ", " << report.progress << ", " << report.type << ", " << report.data
               << "}";
}

LoaderSide::LoaderSide(const std::string& moduleName, boost::shared_ptr<SerialAdapter> port,
                       const std::string& packetProtocol)
{
    mLoader = createLoader(moduleName);
    if (!mLoader)
    {
        mError = "Unable to load the loader plug-in " + moduleName + ".";
        // An early return leaves mStack empty and the reason in mError; start() then does nothing.
        return;
    }
    if (!port)
    {
        mError = "No serial port.";
        return;
    }
    mBridge = boost::make_shared<SerialBridge>(mIo);
    mBridge->setAdapter(std::move(port));
    mStack = makeSerialStack(mBridge, packetProtocol, "NoNet", mError);
}

LoaderSide::LoaderSide(const std::string& moduleName, boost::shared_ptr<CanAdapter> port, std::size_t frameLength)
{
    mLoader = createLoader(moduleName);
    if (!mLoader)
    {
        mError = "Unable to load the loader plug-in " + moduleName + ".";
        return;
    }
    if (!port)
    {
        mError = "No CAN port.";
        return;
    }
    mCanBridge = boost::make_shared<CanBridge>(mIo);
    mCanBridge->setAdapter(std::move(port));
    mStack = makeCanStack(mCanBridge, frameLength, "CanPacket", "Iso15765Net", mError);
}

LoaderSide::~LoaderSide()
{
    stop();
    // The stack's steps hold plain addresses into the io_context's work: the loader, which owns the
    // stack, goes once the thread has run dry, and before the bridge and the io_context.
    mLoader.reset();
    mStack.reset();
    mBridge.reset();
    mCanBridge.reset();
}

void LoaderSide::start()
{
    // A call while the thread is still joinable is ignored, so the loader is not started twice.
    if (!ready() || !mStack || mThread.joinable())
        return;
    mLoader->setAdapter(mStack);
    mLoader->start([this](Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event) {
        record(state, progress, event);
    });
    // The work guard keeps run() from returning while the loader has nothing queued; stop()
    // releases it.
    mWork.emplace(mIo.get_executor());
    mThread = std::thread([this] { mIo.run(); });
}

void LoaderSide::record(Loader::LoaderState state, double progress, const boost::shared_ptr<LoaderEvent>& event)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReports.push_back(reportOf(int(state), progress, event));
        // Only the first report that is not Running sets the index; later ones are still stored,
        // so reportsAfterFinal() can count them.
        if (state != Loader::Running && !mFinalIndex)
            mFinalIndex = mReports.size() - 1;
    }
    mChanged.notify_all();
}

bool LoaderSide::awaitFinal(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // The condition is tested before waiting, so a final report made before this call returns true
    // at once.
    return mChanged.wait_for(lock, limit, [this] { return mFinalIndex.has_value(); });
}

bool LoaderSide::awaitReports(std::size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, limit, [this, count] { return mReports.size() >= count; });
}

std::vector<Report> LoaderSide::reports() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Returns a copy made under the lock, since the loader's thread may still append.
    return mReports;
}

std::size_t LoaderSide::reportsAfterFinal() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // With the final report at index 2 of 4, this gives 4 - 2 - 1 = 1; without a final report it
    // gives 0.
    return mFinalIndex ? mReports.size() - *mFinalIndex - 1 : 0;
}

void LoaderSide::cancel()
{
    if (mLoader)
        mLoader->cancel();
}

void LoaderSide::stop()
{
    // The order matters: the cancel ends pending waits, dropping the guard lets run() return once
    // its work has run out, and only then can the join finish. A loader still waiting for a
    // request would otherwise keep the thread alive.
    cancel();
    mWork.reset();
    if (mThread.joinable())
        mThread.join();
}

} // namespace loader_pair
