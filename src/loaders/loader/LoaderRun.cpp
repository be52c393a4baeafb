/*
 * Runs a loader's sequence as a chain of asynchronous steps on the adapter's I/O context. startRun
 * posts the first step; steps then send units, exchange requests for replies or wait, and each
 * completion either calls the next step or ends the run. The ends meet in finish, which reports a
 * single final state; once mEnded is set, later completions are dropped. The options decide
 * whether a cancel is logged, ends the run by itself, or stays silent in an exchange.
 */
#include "loaders/loader/LoaderRun.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

LoaderRun::LoaderRun(std::string className, std::string logFormat)
    : LoaderRun(std::move(className), std::move(logFormat), RunOptions())
{
}

LoaderRun::LoaderRun(std::string className, std::string logFormat, RunOptions options)
    : LoaderFrame(std::move(className), std::move(logFormat)), mOptions(options),
      mTransport(std::make_unique<LoaderLink>(*this))
{
}

LoaderRun::~LoaderRun()
{
    // The same lock covers mWork and mTimer in startRun, cancelRun, holdsIo and after.
    std::lock_guard<std::mutex> lock(mHoldMutex);
    mWork.reset();
}

// Clears the end and cancel marks of an earlier run, so the adapter must be in place before the
// call. The first step is posted, not called, and so runs on the I/O context's thread rather than
// inside startRun.
void LoaderRun::startRun(ProgressCallback callback, std::function<void()> firstStep)
{
    mProgressCallback = std::move(callback);
    mEnded = false;
    mCancelRequested = false;
    boost::asio::io_context* io = mNetAdapter ? mNetAdapter->getIoContext() : nullptr;
    if (!io)
    {
        // The callback is already stored, so this failure reaches the caller, as a link error;
        // firstStep is never run.
        fail("No network adapter.", true);
        return;
    }
    // Without holdsIo no timer is made here, and `after` drops its step when there is none.
    if (mOptions.holdsIo)
    {
        std::lock_guard<std::mutex> lock(mHoldMutex);
        mTimer = std::make_shared<boost::asio::steady_timer>(*io);
        mWork.emplace(io->get_executor());
    }
    // Set before the post, because the first step may start on another thread at once and
    // cancelRun's posted step ends only a run that is Running.
    mRunStatus = Running;
    boost::asio::post(*io, std::move(firstStep));
}

void LoaderRun::cancel()
{
    if (mOptions.logsCancel)
        commLog(1, "Loader cancel requested");
    // The second line is written only when this call really cancelled the adapter, not for a
    // repeated cancel or a missing adapter.
    if (cancelRun() && mOptions.logsCancel)
        commLog(1, "Loader canceled");
}

bool LoaderRun::cancelRun()
{
    // Marked before the adapter is looked at, so that steps polling cancelRequested see it even
    // when this returns false.
    mCancelRequested = true;
    if (!mNetAdapter || mNetAdapter->isCanceled())
        return false;
    mNetAdapter->cancel();
    boost::asio::io_context* io = mNetAdapter->getIoContext();
    if (mOptions.cancelEndsRun && io)
    {
        // Runs after the adapter's own cancel step; when an aborted completion came first, it does nothing.
        boost::asio::post(*io,
                          [this]
                          {
                              if (mRunStatus == Running)
                                  canceled();
                          });
    }
    // Letting go of the work lets the I/O context run out once its pending handlers are done.
    std::lock_guard<std::mutex> lock(mHoldMutex);
    mWork.reset();
    // The timer belongs to the I/O context's thread: its cancel runs there.
    if (mTimer && io)
        boost::asio::post(*io, [timer = mTimer] { timer->cancel(); });
    return true;
}

// Turns true in startRun with holdsIo and stays so until cancelRun or the destructor lets go;
// finish does not change it.
bool LoaderRun::holdsIo()
{
    std::lock_guard<std::mutex> lock(mHoldMutex);
    return mWork.has_value();
}

void LoaderRun::report(boost::shared_ptr<LoaderEvent> event)
{
    if (mEnded || !mProgressCallback)
        return;
    mProgressCallback(Running, mProgress, std::move(event));
}

// The first end wins. If a cancel and a failure both arrive, the one handled first is reported and
// the other returns at the check. mEnded is set before the callback, so a call back into the run
// from there cannot report a second end.
void LoaderRun::finish(LoaderState state, boost::shared_ptr<LoaderEvent> event)
{
    if (mEnded)
        return;
    mEnded = true;
    mRunStatus = state;
    if (mProgressCallback)
        mProgressCallback(state, mProgress, std::move(event));
}

void LoaderRun::fail(const std::string& text, bool link)
{
    finish(Failed, link ? LoaderEvent::makeLinkError(text) : LoaderEvent::makeErrorOccurred(text));
}

void LoaderRun::canceled()
{
    finish(Canceled, LoaderEvent::makeNoEvent());
}

// Wraps a handler so that a cancel is not mistaken for a link error. Success and an abort go
// straight through; another error is posted once more, and is turned into operation_aborted if the
// adapter turns out to be cancelled by then.
LoaderRun::UnitHandler LoaderRun::judged(UnitHandler done)
{
    return [this, done = std::move(done)](const boost::system::error_code& code, const Unit& unit)
    {
        if (mEnded)
            return;
        if (!code || isAborted(code))
        {
            done(code, unit);
            return;
        }
        // The cancel step of the layers below, when one is under way, runs before this.
        boost::asio::post(*mNetAdapter->getIoContext(),
                          [this, done, code, unit]
                          {
                              // Tested again because the run may have ended while this step was
                              // queued.
                              if (mEnded)
                                  return;
                              done(mNetAdapter->isCanceled()
                                       ? boost::system::error_code(boost::asio::error::operation_aborted)
                                       : code,
                                   unit);
                          });
    };
}

// `start` is called before this returns or not at all, so it may capture the caller's arguments by
// reference, as send does with `unit`.
void LoaderRun::operate(UnitHandler done, const std::function<void(NetHandler)>& start)
{
    if (mEnded)
        return;
    // A cancelled network layer drops requests without an answer.
    if (mNetAdapter->isCanceled())
    {
        // Here `done` runs inside the call itself, not later from the I/O context.
        done(boost::asio::error::operation_aborted, Unit());
        return;
    }
    start([handler = judged(std::move(done))](const boost::system::error_code& code,
                                              boost::shared_ptr<NetDataUnit> unit) { handler(code, unit); });
}

void LoaderRun::send(const Unit& unit, UnitHandler done)
{
    operate(std::move(done), [this, &unit](NetHandler handler) { mNetAdapter->asyncPutRequest(unit, handler); });
}

void LoaderRun::waitForUnit(unsigned timeoutMs, UnitHandler done)
{
    operate(std::move(done),
            [this, timeoutMs](NetHandler handler) { mNetAdapter->asyncGetIndication(timeoutMs, handler); });
}

void LoaderRun::sendParameter(const std::string& json, std::function<void()> next, const Failure& refused,
                              const Failure& failed)
{
    putParameter(json, std::move(next), refused, failed, false);
}

void LoaderRun::sendParameterFailingOnCancel(const std::string& json, std::function<void()> next,
                                             const Failure& failure)
{
    putParameter(json, std::move(next), failure, failure, true);
}

// The order of the tests matters. An abort ends the run as cancelled unless cancelFails is set;
// then it falls through to `failed` like other errors. `refused` is for a put that went through
// but came back with no unit or a result other than Ok.
void LoaderRun::putParameter(const std::string& json, std::function<void()> next, const Failure& refused,
                             const Failure& failed, bool cancelFails)
{
    send(
        loader::parameterUnit(json),
        [this, next = std::move(next), refused, failed, cancelFails](const boost::system::error_code& code,
                                                                     const Unit& confirmation)
        {
            if (isAborted(code) && !cancelFails)
                canceled();
            else if (code)
                fail(failed);
            else if (!confirmation || confirmation->mResult != NetDataUnit::Ok)
                fail(refused);
            else
                next();
        });
}

// Sends a request and waits for a reply that rules.judge accepts. A timeout repeats the whole
// request while attempts remain: with attempts 3 it goes out at most three times, then noReply is
// reported; 1 means no repeat.
void LoaderRun::exchange(const Unit& request, const ExchangeRules& rules,
                         std::function<void(const Unit& reply)> onReply)
{
    if (mEnded)
        return;
    // A cancelled network layer drops the request: as a cancel of its put.
    if (mNetAdapter->isCanceled())
    {
        putCanceled(rules.failures);
        return;
    }
    // Shared between two handlers that outlive this call: `sent` sets it and `reply` reads it, to
    // tell a cancel of the put from a cancel of the wait.
    auto put = std::make_shared<bool>(false);
    loader::ExchangeHandlers handlers;
    handlers.judge = rules.judge;
    // A refusal ends the run at once with the verdict's own event and is not retried.
    handlers.refused = [this](const loader::Verdict& verdict) { finish(Failed, verdict.refusal); };
    handlers.sent = [put] { *put = true; };
    handlers.reply = judged(
        [this, request, rules, put, onReply = std::move(onReply)](const boost::system::error_code& code,
                                                                  const Unit& reply)
        {
            if (isAborted(code))
            {
                if (*put)
                    exchangeCanceled();
                else
                    putCanceled(rules.failures);
            }
            else if (code == boost::asio::error::timed_out)
            {
                if (rules.attempts > 1)
                {
                    // The copy carries the lowered count, and the renewed call checks again for an
                    // ended run and a cancelled adapter.
                    ExchangeRules again = rules;
                    --again.attempts;
                    exchange(request, again, onReply);
                }
                else
                {
                    fail(rules.failures.noReply);
                }
            }
            else if (code || !reply)
            {
                fail(rules.failures.otherError);
            }
            else
            {
                onReply(reply);
            }
        });
    loader::exchange(*mNetAdapter, request, rules.timeoutMs, std::move(handlers));
}

void LoaderRun::putCanceled(const Failures& failures)
{
    // With this pair of options nothing is reported here; the end is then left to the step
    // cancelRun posts when cancelEndsRun is set.
    if (mOptions.exchangeCancelIsSilent && !mOptions.putCancelReports)
        return;
    if (failures.putCancelFails)
        fail(failures.otherError);
    else
        canceled();
}

void LoaderRun::exchangeCanceled()
{
    if (!mOptions.exchangeCancelIsSilent)
        canceled();
}

// There is one timer per run, and setting a new expiry aborts a wait still pending, so a second
// call replaces the earlier step instead of adding to it.
void LoaderRun::after(std::chrono::milliseconds delay, std::function<void()> next)
{
    if (mEnded)
        return;
    std::shared_ptr<boost::asio::steady_timer> timer;
    {
        std::lock_guard<std::mutex> lock(mHoldMutex);
        timer = mTimer;
    }
    if (!timer)
        return;
    timer->expires_after(delay);
    timer->async_wait(
        [this, next = std::move(next)](const boost::system::error_code& expired)
        {
            // An aborted wait, an ended run or a cancelled adapter drops the step without a
            // report.
            if (!expired && !mEnded && !mNetAdapter->isCanceled())
                next();
        });
}

bool LoaderRun::isAborted(const boost::system::error_code& code)
{
    return code == boost::asio::error::operation_aborted;
}

bool LoaderRun::confirmedOk(const boost::system::error_code& code, const Unit& unit)
{
    // The null test comes before the result is read, since a completion without an error may still
    // bring no unit.
    return !code && unit && unit->mResult == NetDataUnit::Ok;
}
