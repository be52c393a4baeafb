// Run control: continue and its polling until the target stops, single step, the debugger's interrupt, the
// stop query, and the stop replies with their watchpoint details.
#include "gdb/server/GdbServerCommands.h"

#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/format.hpp>

namespace
{

// One debugger alone waits for its stop: poll briskly. With several, the port is shared: poll gently.
const boost::posix_time::microseconds kPollAlone(1000);
const boost::posix_time::microseconds kPollShared(100000);

} // namespace

void GdbServerCommands::noteStop(const std::string& reason)
{
    mLastStop = reason;
    if (watchpointCount() == 0)
        return;
    EmuPort::WatchpointType_t kind = EmuPort::WriteWatch;
    unsigned int address = 0;
    unsigned int pc = 0;
    bool pcKnown = false;
    if (!target().getWatchpointHit(kind, address, pc, pcKnown))
        return;
    mLastStop = "watchpoint";
    mWatchpointHit = {kind, address, pc, pcKnown};
}

void GdbServerCommands::forgetStop()
{
    mLastStop.clear();
}

std::string GdbServerCommands::stopReply() const
{
    std::string middle;
    if (mLastStop == "watchpoint")
    {
        const char* word = mWatchpointHit.kind == EmuPort::ReadWatch     ? "rwatch"
                           : mWatchpointHit.kind == EmuPort::AccessWatch ? "awatch"
                                                                         : "watch";
        middle = (boost::format("%1%:%2$x;") % word % mWatchpointHit.address).str();
    }
    return "T05" + middle + "thread:" + formatThreadId(mCurrentThread) + ";";
}

std::string GdbServerCommands::answerStopQuery() const
{
    if (mLastStop == "interrupt")
        return "T02thread:" + formatThreadId(mCurrentThread) + ";";
    return stopReply();
}

void GdbServerCommands::startContinue(const boost::shared_ptr<GdbTransaction>& transaction)
{
    mPendingContinue = transaction;
    mLastStop.clear();
    if (target().getState() == EmuPort::StateRunning)
    {
        log("Already running.");
        startPolling(transaction);
        return;
    }
    bool stepped = false;
    if (!stepOverTrapAtPc(stepped))
    {
        mPendingContinue.reset();
        reply(transaction, "E01");
        return;
    }
    if (stepped && (isBreakpointAtPc() || watchpointFired()))
    {
        // The step off the breakpoint already reached a stop: the target does not run.
        mPendingContinue.reset();
        noteStop("breakpoint");
        reply(transaction, stopReply());
        return;
    }
    if (!target().run())
    {
        logEmulatorError("The run failed");
        mPendingContinue.reset();
        reply(transaction, "E01");
        return;
    }
    startPolling(transaction);
}

void GdbServerCommands::startPolling(const boost::shared_ptr<GdbTransaction>& transaction)
{
    // Without the I/O thread nothing would ever poll; the continue simply stays pending.
    if (!mOpen)
        return;
    boost::asio::post(mIoContext, [this, transaction] { doWaitForBreakpoint({}, transaction); });
}

void GdbServerCommands::doWaitForBreakpoint(const boost::system::error_code& error,
                                            boost::shared_ptr<GdbTransaction> transaction)
{
    if (error || !transaction || transaction != mPendingContinue)
        return;
    const int state = target().getState();
    // A halt without a watchpoint hit is someone else's halt: the debugger that waits keeps waiting.
    if (state == EmuPort::StateBreakpoint || (state == EmuPort::StateHalted && watchpointFired()))
    {
        mPendingContinue.reset();
        noteStop("breakpoint");
        reply(transaction, stopReply());
        return;
    }
    mPollTimer.expires_from_now(mSessions.size() == 1 ? kPollAlone : kPollShared);
    mPollTimer.async_wait([this, transaction](const boost::system::error_code& waitError)
                          { doWaitForBreakpoint(waitError, transaction); });
}

std::string GdbServerCommands::answerStep()
{
    const int state = target().getState();
    mLastStop.clear();
    if (state == EmuPort::StateRunning || state == EmuPort::StateFreeRunning)
    {
        log("Step refused: the target is running.");
        return "E01";
    }
    bool stepped = false;
    if (!stepOverTrapAtPc(stepped))
        return "E01";
    if (!stepped && !stepAndWaitForHalt())
        return "E01";
    noteStop("step");
    return stopReply();
}

void GdbServerCommands::interruptTarget()
{
    if (!target().halt())
        log("Interrupt failed to halt the target.");
    if (!mPendingContinue)
        return;
    const auto transaction = mPendingContinue;
    mPendingContinue.reset();
    boost::system::error_code ignored;
    mPollTimer.cancel(ignored);
    noteStop("interrupt");
    reply(transaction, "T02thread:" + formatThreadId(mCurrentThread) + ";");
}
