#pragma once

#include "loaders/loader/LoaderExchange.h"
#include "loaders/loader/LoaderFrame.h"
#include "loaders/loader/LoaderTransport.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The kit a loader's run is written with. A loader class derives from LoaderRun, keeps its parameters and
// its image, and writes its run as a chain of steps, each started from the completion of the one before:
//
//     void MyLoader::start(ProgressCallback callback) { startRun(std::move(callback), [this] { stepPing(); }); }
//
//     void MyLoader::stepPing()
//     {
//         exchange(request({0x3E}), {250, 40, {"No response to ping.", true, "No response.", true}, {}},
//                  [this](const Unit& reply) {
//                      if (!validPing(reply))
//                          return fail("Invalid ping response.");
//                      report(LoaderEvent::makeConnectionEstablished());
//                      stepProgram();
//                  });
//     }
//
// Every step, completion and report runs on the network adapter's I/O context, one at a time; each loader
// decides its own texts, attempts and time-outs, which the kit takes as arguments. A run ends with
// exactly one final report (finish, fail, canceled). Once it has ended, reports, sends, exchanges and pauses
// do nothing: a step need not ask whether the run still goes on. cancel() may come from any thread.
class LoaderRun : public LoaderFrame
{
public:
    // Cancels the network adapter unless it is cancelled already; its operations under way then complete
    // with operation_aborted. Also lets go of the run's hold on the I/O context (RunOptions::holdsIo).
    void cancel() override;

protected:
    using Unit = loader::Unit;
    // The completion of a send or a wait: the unit, or the error (operation_aborted once the adapter is
    // cancelled, also for a failure that arrives while it is being cancelled).
    using UnitHandler = std::function<void(const boost::system::error_code& code, const Unit& unit)>;

    // What a loader's run does beyond the common part; fixed for the loader class.
    struct RunOptions
    {
        // The run keeps the I/O context from running out of work until cancel(), and owns the timer of
        // after().
        bool holdsIo = false;
        // cancel() ends a run still going as cancelled once the adapter's own cancel step has run: a request
        // put just before the cancel is dropped by the network layer without an answer.
        bool cancelEndsRun = false;
        // An exchange that the cancel ends ends the run without a report; otherwise it reports the cancel.
        bool exchangeCancelIsSilent = false;
        // With exchangeCancelIsSilent: an exchange whose request the cancel stops before it is put still reports
        // the cancel (or fails, Failures::putCancelFails); only a cancelled wait for the reply is silent.
        bool putCancelReports = false;
        // cancel() writes "Loader cancel requested" and, when it cancels the adapter, "Loader canceled"
        // (communication log, level 1).
        bool logsCancel = false;
    };

    using Failure = loader::Failure;
    using Failures = loader::Failures;
    using ExchangeRules = loader::ExchangeRules;

    LoaderRun(std::string className, std::string logFormat);
    LoaderRun(std::string className, std::string logFormat, RunOptions options);
    ~LoaderRun() override;

    // Takes the callback, marks the run Running and posts `firstStep` to the adapter's I/O context. Without a
    // network adapter the run ends at once with the link failure "No network adapter.".
    void startRun(ProgressCallback callback, std::function<void()> firstStep);

    // A report of the running run, with the current progress (mProgress).
    void report(boost::shared_ptr<LoaderEvent> event);
    // The final report; only the first one of a run is sent.
    void finish(LoaderState state, boost::shared_ptr<LoaderEvent> event);
    // Final reports of a failure (an ErrorOccurred event, marked as a link failure with `link`) and of the
    // cancel (a NoEvent event). A loader may add its log lines to them.
    virtual void fail(const std::string& text, bool link = false);
    void fail(const Failure& failure) { fail(failure.text, failure.link); }
    virtual void canceled();
    bool ended() const { return mEnded; }

    // Puts `unit` with no reply awaited; `done` gets the completion.
    void send(const Unit& unit, UnitHandler done);
    // Waits up to `timeoutMs` (0: without a limit) for the next received unit.
    void waitForUnit(unsigned timeoutMs, UnitHandler done);
    // An adapter parameter message: the JSON text, for the packet adapter. `next` once the packet adapter took
    // it; the run fails with `refused` when it did not, with `failed` when the put itself failed, and ends as
    // cancelled on the cancel.
    void sendParameter(const std::string& json, std::function<void()> next, const Failure& refused,
                       const Failure& failed);
    void sendParameter(const std::string& json, std::function<void()> next, const Failure& refused)
    {
        sendParameter(json, std::move(next), refused, refused);
    }
    // As sendParameter, for a step that fails on every error: the cancel, too, fails the run with `failure`.
    void sendParameterFailingOnCancel(const std::string& json, std::function<void()> next, const Failure& failure);
    // Sends `request` and hands its reply to `onReply`; time-outs, errors and refusals end the run as `rules`
    // say, and the cancel as RunOptions::exchangeCancelIsSilent says.
    void exchange(const Unit& request, const ExchangeRules& rules, std::function<void(const Unit& reply)> onReply);
    // Runs `next` after `delay`, unless the adapter was cancelled by then. Needs RunOptions::holdsIo.
    void after(std::chrono::milliseconds delay, std::function<void()> next);

    // Cancels as cancel() does, without its log lines; true when it cancelled the adapter.
    bool cancelRun();
    // Whether cancel() came since the run started. The network layer learns of a cancel only at its next
    // turn on the I/O context; until then a send would still go out.
    bool cancelRequested() const { return mCancelRequested; }

    // The transport the run's requests and blocks take: the link, unless the loader chose another.
    LoaderTransport& transport() { return *mTransport; }
    // Makes a transport of type T for this run the one it takes, and returns it.
    template <class T> T& useTransport()
    {
        auto made = std::make_unique<T>(*this);
        T& chosen = *made;
        mTransport = std::move(made);
        return chosen;
    }
    // Whether the run holds the I/O context now.
    bool holdsIo();

    static bool isAborted(const boost::system::error_code& code);
    // A completion without error whose unit is present and carries no error result.
    static bool confirmedOk(const boost::system::error_code& code, const Unit& unit);

private:
    // The transports act through the run's sends, exchanges and final reports.
    friend class LoaderTransport;
    friend class LoaderLink;
    friend class LoaderMailbox;

    // `done` as a run needs it: nothing once the run has ended, and a failure that arrives while the adapter
    // is being cancelled counts as the cancel (a pending full-duplex wait, for one, ends with timed_out when
    // its layer is cancelled; the adapter shows itself cancelled a step later).
    UnitHandler judged(UnitHandler done);
    // Starts one operation of the adapter for `done`: nothing once the run has ended, none on a cancelled
    // adapter (`done` gets operation_aborted at once).
    void operate(UnitHandler done, const std::function<void(NetHandler)>& start);
    void putParameter(const std::string& json, std::function<void()> next, const Failure& refused,
                      const Failure& failed, bool cancelFails);
    // The end of an exchange that the cancel stopped before its request was put, and after.
    void putCanceled(const Failures& failures);
    void exchangeCanceled();

    RunOptions mOptions;
    bool mEnded = false;
    std::unique_ptr<LoaderTransport> mTransport;
    std::atomic<bool> mCancelRequested{false};
    // cancel() may come from another thread; it touches only these and the adapter.
    std::mutex mHoldMutex;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mWork;
    std::shared_ptr<boost::asio::steady_timer> mTimer;
};
