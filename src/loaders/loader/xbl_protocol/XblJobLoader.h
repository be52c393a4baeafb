#pragma once

#include "loaders/loader/LoaderFrame.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/shared_ptr.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

// What the XBL loaders and the XBL target simulator share around their steps: beginning a run on the
// network adapter's io_context, a cancel that may come from any thread, and reports that stop after the
// final one.
class XblJobLoader : public LoaderFrame
{
public:
    // Stops the run's timer and the hold on the io_context, then cancels the network adapter.
    void cancel() override;

protected:
    XblJobLoader(std::string className, std::string logFormat);
    ~XblJobLoader() override;

    // Takes the callback and marks the run Running. `holdIo`: the run keeps the io_context busy and owns a
    // timer until cancelled. Without a network adapter the run fails at once with "No network adapter." and
    // the result is null.
    boost::asio::io_context* beginRun(ProgressCallback callback, bool holdIo);
    // The timer of a run begun with `holdIo`; use it on the io_context's thread.
    std::shared_ptr<boost::asio::steady_timer> runTimer();

    // Reports with the current state and progress; a report with a state other than Running is the final
    // one, and nothing is reported after it.
    void report(boost::shared_ptr<LoaderEvent> event);
    void fail(const std::string& text, bool link = false);
    void canceled();

    bool mFinalReported = false;

private:
    // cancel() may come from another thread; it touches only these and the adapter.
    std::mutex mCancelMutex;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mWork;
    std::shared_ptr<boost::asio::steady_timer> mTimer;
};
