/*
 * Handles the start, cancellation and reporting of a run. beginRun marks the run Running, and a
 * later status change by fail or canceled makes the next report the last. The mutex guards the
 * timer and the work guard, which cancel may touch from another thread.
 */
#include "loaders/loader/xbl_protocol/XblJobLoader.h"

#include <boost/asio/post.hpp>

XblJobLoader::XblJobLoader(std::string className, std::string logFormat)
    : LoaderFrame(std::move(className), std::move(logFormat))
{
}

XblJobLoader::~XblJobLoader() = default;

boost::asio::io_context* XblJobLoader::beginRun(ProgressCallback callback, bool holdIo)
{
    mProgressCallback = std::move(callback);
    // Cleared before the adapter check; otherwise report would drop the "No network adapter."
    // failure after an earlier finished run.
    mFinalReported = false;
    boost::asio::io_context* io = mNetAdapter ? mNetAdapter->getIoContext() : nullptr;
    if (!io)
    {
        fail("No network adapter.");
        return nullptr;
    }
    if (holdIo)
    {
        std::lock_guard<std::mutex> lock(mCancelMutex);
        mTimer = std::make_shared<boost::asio::steady_timer>(*io);
        // The work guard keeps the io_context's run call from returning while no handler is
        // pending.
        mWork.emplace(io->get_executor());
    }
    mRunStatus = Running;
    return io;
}

std::shared_ptr<boost::asio::steady_timer> XblJobLoader::runTimer()
{
    std::lock_guard<std::mutex> lock(mCancelMutex);
    // The shared copy keeps the timer alive even if a later run replaces it.
    return mTimer;
}

void XblJobLoader::cancel()
{
    commLog(1, "Loader cancel requested");
    if (!mNetAdapter || mNetAdapter->isCanceled())
        return;
    {
        std::lock_guard<std::mutex> lock(mCancelMutex);
        // Lets the io_context run out of work once its remaining handlers are done.
        mWork.reset();
        // The timer belongs to the io_context's thread: its cancel runs there.
        if (mTimer && mNetAdapter->getIoContext())
            boost::asio::post(*mNetAdapter->getIoContext(), [timer = mTimer] { timer->cancel(); });
    }
    mNetAdapter->cancel();
    commLog(1, "Loader canceled");
}

void XblJobLoader::report(boost::shared_ptr<LoaderEvent> event)
{
    if (mFinalReported || !mProgressCallback)
        return;
    // Set before the callback, so a report made from inside it is already dropped.
    if (mRunStatus != Running)
        mFinalReported = true;
    mProgressCallback(mRunStatus, mProgress, std::move(event));
}

void XblJobLoader::fail(const std::string& text, bool link)
{
    // The status must change before the report, which recognises the final event by it.
    mRunStatus = Failed;
    report(link ? LoaderEvent::makeLinkError(text) : LoaderEvent::makeErrorOccurred(text));
}

void XblJobLoader::canceled()
{
    mRunStatus = Canceled;
    report(LoaderEvent::makeNoEvent());
}
