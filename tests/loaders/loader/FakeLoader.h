/*
 * Plays scripted loader runs on a real I/O context without any device or network traffic. FakeJob
 * builds one FakeLoader per script, gives it an adapter on the engine's loader loop and adds it to
 * the engine's list. Once started, a loader arms a timer for a step, reports that step from the
 * timer's handler and moves on until the script ends, a final state is reported or a cancel
 * arrives. What the loaders did goes into the Journal they share, which must outlive them.
 */
#pragma once

#include "loaders/loader/Loader.h"
#include "loaders/loader/LoaderEngine.h"
#include "utils/ThreadName.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <gmock/gmock.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A network layer that only offers its I/O context: the fake loaders exchange nothing.
class FakeNetAdapter : public NetAdapter
{
public:
    explicit FakeNetAdapter(boost::asio::io_context& io) : mIo(io) {}
    void asyncPutRequest(const boost::shared_ptr<NetDataUnit>&, NetHandler handler) override
    {
        // Posting keeps the handler from running inside the caller's own call; it sees the error
        // on a later turn of the loop.
        boost::asio::post(mIo, [handler] { handler(boost::asio::error::operation_not_supported, {}); });
    }
    void asyncGetIndication(unsigned int, NetHandler handler) override
    {
        boost::asio::post(mIo, [handler] { handler(boost::asio::error::operation_not_supported, {}); });
    }
    void cancel() override { mCanceled = true; }
    bool isCanceled() override { return mCanceled; }
    void getErrorCounters(int* first, int* second) override { *first = *second = 0; }
    boost::asio::io_context* getIoContext() override { return &mIo; }
    void setLogHandler(boost::function<void(std::string)> handler, int level, int) override
    {
        mLog = std::move(handler);
        mLevel = level;
    }
    void log(int level, const std::string& line)
    {
        // A line passes when its level is at most mLevel. With the initial 0, a level 1 line is
        // dropped even if a handler is set.
        if (mLog && mLevel >= level)
            mLog("[net] " + line);
    }

private:
    boost::asio::io_context& mIo;
    std::atomic<bool> mCanceled{false};
    boost::function<void(std::string)> mLog;
    int mLevel = 0;
};

// What the fake loaders of one job did, in order, from any thread.
class Journal
{
public:
    void add(std::string entry)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEntries;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mEntries;
};

// One report of a script; `hang` waits for cancel and then reports Canceled.
struct Step
{
    Loader::LoaderState state;
    double progress;
    boost::shared_ptr<LoaderEvent> event;
    bool hang = false;
    int delayMs = 0;
};

inline Step report(Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event = {})
{
    // An omitted event becomes an explicit no-event object, so the progress callback receives a
    // non-null pointer.
    return {state, progress, event ? event : LoaderEvent::makeNoEvent()};
}

inline Step hangUntilCancel()
{
    // State, progress and event here are not meant to be reported: cancelling ends the wait in the
    // error branch of next(), which reports Canceled with an event of its own.
    return {Loader::Running, 0.0, {}, true};
}

// A loader that plays a script of reports on its network adapter's I/O context, with a timer between
// steps, and records what the host does to it. setParameter is a mock, to check what the host tells it.
class FakeLoader : public Loader
{
public:
    FakeLoader(int index, Journal& journal, std::vector<Step> script)
        : mIndex(index), mJournal(journal), mScript(std::move(script))
    {
        // This default still applies when a test sets an expectation without an action. Loader 0
        // given "a" and "b" journals "0 a=b" and returns true.
        ON_CALL(*this, setParameter)
            .WillByDefault(
                [this](const std::string& name, const std::string& value)
                {
                    mJournal.add(std::to_string(mIndex) + " " + name + "=" + value);
                    return true;
                });
    }

    MOCK_METHOD(bool, setParameter, (const std::string& name, const std::string& value), (override));
    bool setProgData(boost::shared_ptr<ProgData>) override { return true; }
    void setAdapter(std::unique_ptr<NetAdapter>& adapter) override
    {
        // Takes ownership and leaves the caller's pointer null. The cast is unchecked, so the
        // adapter must be a FakeNetAdapter. Call this before start(), cancel() and
        // setLogHandler(), which use the adapter, and in the first two cases the timer as well.
        mAdapter.reset(static_cast<FakeNetAdapter*>(adapter.release()));
        mTimer = std::make_unique<boost::asio::steady_timer>(*mAdapter->getIoContext());
    }
    void start(ProgressCallback callback) override
    {
        mCallback = std::move(callback);
        mJournal.add(std::to_string(mIndex) + " start");
        // start() itself reports nothing; the script begins on the adapter's loop. The posted work
        // holds a bare this, so the loader must still exist when it runs.
        boost::asio::post(*mAdapter->getIoContext(),
                          [this]
                          {
                              mJournal.add(std::to_string(mIndex) + " runs on " + currentThreadName());
                              log(1, "started");
                              next();
                          });
    }
    void cancel() override
    {
        // The flag is set at once on the calling thread, while the timer is touched on the loop,
        // because an asio timer must not be used from two threads at the same time.
        mAdapter->cancel();
        boost::asio::post(*mAdapter->getIoContext(), [this] { mTimer->cancel(); });
    }
    std::string getMessage() override { return {}; }
    void setLogHandler(LogHandler handler, int loaderLevel, int networkLevel, int packetLevel) override
    {
        // The adapter gets its copy first; moving the handler into mLog before this would hand the
        // adapter an empty one.
        mAdapter->setLogHandler(handler, networkLevel, packetLevel);
        mLog = std::move(handler);
        mLevel = loaderLevel;
    }
    void destroy() override { delete this; }

    FakeNetAdapter& adapter() { return *mAdapter; }

private:
    void log(int level, const std::string& line)
    {
        if (mLog && mLevel >= level)
            mLog("[loader " + std::to_string(mIndex) + "] " + line);
        // The same event also goes out through the adapter under the network level, so "started"
        // can appear twice: as "[loader 0] started" and as "[net] loader 0 started".
        mAdapter->log(level, "loader " + std::to_string(mIndex) + " " + line);
    }

    void next()
    {
        if (mStep >= mScript.size() || mEnded)
            return;
        const Step step = mScript[mStep++];
        if (step.hang)
            mTimer->expires_after(std::chrono::hours(1));
        else
            mTimer->expires_after(std::chrono::milliseconds(step.delayMs));
        mTimer->async_wait(
            [this, step](const boost::system::error_code& error)
            {
                // The flag is checked besides the error because a timer that has already expired
                // can no longer be cancelled: its handler arrives without an error, and the step
                // must still not be reported.
                if (error || mAdapter->isCanceled())
                {
                    if (!mEnded)
                        mCallback(Canceled, 0.0, LoaderEvent::makeErrorOccurred("canceled"));
                    mEnded = true;
                    return;
                }
                // A state other than Running ends the script, and later steps are not played. For
                // a Running step followed by a Completed one, the handler runs twice and the third
                // next() returns at once.
                mEnded = step.state != Running;
                // The callback must not destroy the loader, since next() uses its members right
                // afterwards.
                mCallback(step.state, step.progress, step.event);
                next();
            });
    }

    int mIndex;
    Journal& mJournal;
    std::vector<Step> mScript;
    std::size_t mStep = 0;
    bool mEnded = false;
    std::unique_ptr<FakeNetAdapter> mAdapter;
    std::unique_ptr<boost::asio::steady_timer> mTimer;
    ProgressCallback mCallback;
    LogHandler mLog;
    int mLevel = 0;
};

// Places fake loaders into an engine, each with its adapter on the engine's loader loop and a log
// handler into the engine's communication log.
class FakeJob
{
public:
    FakeJob(LoaderEngine& engine, std::vector<std::vector<Step>> scripts, int loaderLevel = 0, int netLevel = 0)
    {
        for (std::size_t index = 0; index < scripts.size(); ++index)
        {
            auto* loader = new testing::NiceMock<FakeLoader>(int(index), journal, scripts[index]);
            std::unique_ptr<NetAdapter> adapter(new FakeNetAdapter(engine.loaderIo()));
            // The adapter must be in place before setLogHandler(), which passes the handler on to
            // it.
            loader->setAdapter(adapter);
            loader->setLogHandler([&engine](std::string line) { engine.log(line); }, loaderLevel, netLevel, 0);
            fakes.push_back(loader);
            // The deleter goes through destroy(), so the loader deletes itself. The pointers in
            // fakes dangle once the engine lets go of its list.
            engine.loaders.push_back(boost::shared_ptr<Loader>(loader, [](Loader* l) { l->destroy(); }));
        }
    }

    Journal journal;
    std::vector<testing::NiceMock<FakeLoader>*> fakes; // owned by the engine's list
};
