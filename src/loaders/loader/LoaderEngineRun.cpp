/*
 * Carries a prepared job through its run on two threads. The engine thread starts the loaders,
 * handles their reports and calls the owner back; a loader thread per stage runs the loop the
 * loaders and adapters work on. Reports cross from loader to engine by being posted, so the engine
 * thread can join a loader thread without that thread waiting for it. Stages go from the highest
 * index down to 0, and a failure, a cancel or the end of stage 0 closes the run.
 */
#include "loaders/loader/LoaderEngine.h"

#include "image/Logging.h"
#include "utils/SharedProcessor.h"
#include "utils/ThreadName.h"

#include <boost/asio/post.hpp>
#include <boost/format.hpp>

namespace {

const char* const kEngineThreadName = "Engine IoService";
const char* const kLoaderThreadName = "Loader IoService";

boost::posix_time::ptime localNow()
{
    return boost::posix_time::microsec_clock::local_time();
}

} // namespace

void LoaderEngine::run(EngineCallback callback)
{
    // The work guard keeps the engine loop from returning while its queue is empty between
    // reports; endRun releases it.
    mWork.emplace(mEngineIo.get_executor());
    mRunActive = true;
    // The engine thread and the loader threads it starts join the link's other threads (setUpLoaders).
    const SharedProcessorScope shared(mLinkProcessor);
    // Named before its loop runs anything, so every handler sees the name.
    std::thread thread([this] {
        nameCurrentThread(kEngineThreadName, LongThreadName::Shortened);
        mEngineIo.run();
    });
    boost::asio::post(mEngineIo, [this, callback] { startFirstLoader(callback); });
    // Assigning to a std::thread that is still joinable would terminate the process, so an earlier
    // handle is released first.
    if (mEngineThread.joinable())
        mEngineThread.detach();
    mEngineThread = std::move(thread);
}

void LoaderEngine::cancel()
{
    if (mRunActive)
        boost::asio::post(mEngineIo, [this] { doCancel(); });
}

void LoaderEngine::startFirstLoader(EngineCallback callback)
{
    openComLogFile();
    if (loaders.empty())
    {
        // Nothing to run: the owner still hears that the job ended, and how.
        callback(0.0, 0, Loader::Failed, LoaderEvent::makeErrorOccurred("The job has no loader."));
        endRun();
        return;
    }
    mCurrentIndex = loaders.size() - 1;
    if (!banner.empty())
        callback(0.0, int(mCurrentIndex), Loader::Completed,
                 LoaderEvent::makeInfo((boost::format("%1%\n") % banner).str()));
    startCurrentLoader(callback);
}

void LoaderEngine::startCurrentLoader(const EngineCallback& callback)
{
    mStageStart = localNow();
    const auto& loader = loaders[mCurrentIndex];
    if (mCurrentIndex == 0)
        loader->setParameter("final-stage", "1");
    // The handler holds a plain pointer to the engine, so the engine has to outlive the loader's
    // reports.
    loader->start([this, callback](Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event) {
        onLoaderProgress(state, progress, std::move(event), callback);
    });
    mLoaderWork.emplace(mLoaderIo.get_executor());
    std::thread thread([this] {
        nameCurrentThread(kLoaderThreadName, LongThreadName::Shortened);
        mLoaderIo.run();
    });
    if (mLoaderThread.joinable())
        mLoaderThread.detach();
    mLoaderThread = std::move(thread);
}

void LoaderEngine::onLoaderProgress(Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event,
                                    EngineCallback callback)
{
    if (!mRunActive)
        return;
    // Final states and reports without an event bypass the filter, so it cannot swallow the end of
    // a stage.
    if (state == Loader::Running && event && mReportFilter)
    {
        const std::size_t index = mCurrentIndex;
        if (mReportFilter(overallProgress(index, progress), int(index), *event))
            return;
    }
    boost::asio::post(mEngineIo, [this, state, event = std::move(event), progress, callback = std::move(callback)] {
        handleLoaderProgress(state, event, progress, callback);
    });
}

void LoaderEngine::handleLoaderProgress(Loader::LoaderState state, boost::shared_ptr<LoaderEvent> event,
                                        double progress, EngineCallback callback)
{
    // Checked again because a report may have been queued before the run ended. After doCancel
    // this also drops the loader's own late Canceled report, so the callback doesn't hear it.
    if (!mRunActive)
        return;
    const std::size_t count = loaders.size();
    const std::size_t index = mCurrentIndex;
    const double overall = overallProgress(index, progress);
    // With three loaders, Completed at index 2 or 1 leads on to the next stage, while Completed at
    // index 0 or Failed at index 2 ends the run.
    const bool endsRun = state != Loader::Running && (index == 0 || state == Loader::Canceled || state == Loader::Failed);
    // The run's final record is its last word: the link closes before it, so nothing the port reports
    // on closing (such as a peer that went away after its own end) follows it.
    if (endsRun)
    {
        stopCurrentLoader();
        loaders[index].reset();
    }
    callback(overall, int(index), state, event);
    if (state == Loader::Running)
        return;

    const long long elapsedMs = (localNow() - mStageStart).total_microseconds() / 1000;
    const std::string elapsedLine = "* Elapsed milliseconds: " + std::to_string(elapsedMs);
    const std::string doneLine = "  -> Done with loader " + std::to_string(index) + " of " + std::to_string(count);
    Logging() << elapsedLine;
    Logging() << doneLine;
    log(elapsedLine);
    log(doneLine);

    if (endsRun)
    {
        log("Loader engine is out of work.");
        endRun();
        return;
    }
    // Here index is at least 1, so the subtraction below cannot wrap. The old thread must be
    // joined before the index changes, since that thread reads it.
    stopCurrentLoader();
    loaders[index].reset();
    mCurrentIndex = index - 1;
    // The loop stopped when it ran out of work, and a stopped io_context returns from run at once
    // until it is restarted.
    mLoaderIo.restart();
    startCurrentLoader(callback);
}

// Loaders that already ran count as whole shares.
double LoaderEngine::overallProgress(std::size_t index, double progress) const
{
    // With three loaders, index 1 at progress 0.5 gives (3 - 1 - 1 + 0.5) / 3 = 0.5.
    const std::size_t count = loaders.size();
    return (double(count - index - 1) + progress) / double(count);
}

void LoaderEngine::doCancel()
{
    if (!mRunActive || loaders.empty())
        return;
    log("Loader engine actively shutting down (due to cancel)");
    stopCurrentLoader();
    log("Loader thread joined");
    loaders[mCurrentIndex].reset();
    endRun();
}

// Must run on the engine thread, as it joins the loader thread. The guard is released before the
// join, because otherwise the idle loop would never return. An entry already reset is skipped.
void LoaderEngine::stopCurrentLoader()
{
    if (const auto& loader = loaders[mCurrentIndex])
        loader->cancel();
    mLoaderWork.reset();
    if (mLoaderThread.joinable())
        mLoaderThread.join();
}

// Clearing the loaders means another run needs a new set-up. Reports still queued find the run
// inactive, and the engine loop returns once they are drained.
void LoaderEngine::endRun()
{
    closeComLogFile();
    loaders.clear();
    mRunActive = false;
    mWork.reset();
}
