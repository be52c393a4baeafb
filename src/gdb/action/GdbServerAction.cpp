// The action's run: its I/O thread, the log relay, and the ways the server ends.
#include "gdb/action/GdbServerAction.h"

#include "utils/ThreadName.h"

#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>

namespace
{
const char* const kIoThreadName = "GdbServerAction IoService";
constexpr long kLogTickMs = 100;
constexpr unsigned int kLogWaitMs = 10;
} // namespace

GdbServerAction::GdbServerAction() : logTimer(ioContext) {}

GdbServerAction::~GdbServerAction()
{
    // A host that forgot to join still gets no thread running on a destroyed context. The timer and the
    // work guard are touched once that thread has ended (or from that thread itself).
    if (ioThread.joinable() && ioThread.get_id() != boost::this_thread::get_id())
    {
        ioContext.stop();
        ioThread.join();
    }
    else if (ioThread.joinable())
        ioThread.detach();
    workGuard.reset();
    boost::system::error_code ignored;
    logTimer.cancel(ignored);
}

bool GdbServerAction::fail(int kind, std::string text)
{
    errorKind = kind;
    errorString = std::move(text);
    return false;
}

void GdbServerAction::run(boost::function<void(std::string)> callback)
{
    logCallback = std::move(callback);
    workGuard = std::make_unique<WorkGuard>(ioContext.get_executor());
    armLogTimer();
    boost::asio::post(ioContext, [] { nameCurrentThread(kIoThreadName, LongThreadName::Shortened); });
    ioThread = boost::thread([this] { ioContext.run(); });
    serverStarted.exchange(true);
    if (interruptPending.load() && server)
        server->interruptServer();
}

void GdbServerAction::armLogTimer()
{
    logTimer.expires_from_now(boost::posix_time::milliseconds(kLogTickMs));
    logTimer.async_wait([this](const boost::system::error_code& error) { pollServerLogEntry(error); });
}

void GdbServerAction::join()
{
    if (ioThread.joinable())
        ioThread.join();
}

void GdbServerAction::interrupt()
{
    interruptPending.exchange(true);
    if (serverStarted.load() && server)
        server->interruptServer();
}

bool GdbServerAction::isTargetHalted()
{
    if (!adapter)
        return false;
    const int state = adapter->getState();
    return state == EmuPort::StateHalted || state == EmuPort::StateBreakpoint;
}

void GdbServerAction::releaseAdapter()
{
    if (!adapter)
        return;
    targetHaltedAtRelease = isTargetHalted();
    adapter->disconnect();
    adapter.reset();
}

void GdbServerAction::stopAfterSessionClose()
{
    if (server)
        server->requestStopAfterSessionClose();
}

void GdbServerAction::pollServerLogEntry(const boost::system::error_code& error)
{
    if (error || !workGuard)
        return;
    if (interruptPending.load())
    {
        drainLog();
        workGuard.reset();
        return;
    }
    // Every waiting line goes at each tick: a burst must neither fall behind nor overflow the server's log.
    relayWaitingLines(kLogWaitMs);
    armLogTimer();
}

void GdbServerAction::relayWaitingLines(unsigned int timeoutMs)
{
    if (!server || !logCallback)
        return;
    std::string line;
    for (unsigned int wait = timeoutMs; server->pollServerLogEntry(line, wait); wait = 0)
        logCallback(line);
}

void GdbServerAction::drainLog()
{
    relayWaitingLines(0);
}

void GdbServerAction::cancel()
{
    // The log timer and the work guard belong to the I/O thread, whose tick may be re-arming the timer at
    // this moment: they are stopped there.
    boost::asio::post(ioContext,
                      [this]
                      {
                          workGuard.reset();
                          boost::system::error_code ignored;
                          logTimer.cancel(ignored);
                      });
    if (server)
        server->stopServer();
    releaseAdapter();
}

void GdbServerAction::cancelAfterSessionClose()
{
    if (server)
        server->stopServerAfterSessionClose();
    boost::asio::post(ioContext,
                      [this]
                      {
                          boost::system::error_code ignored;
                          logTimer.cancel(ignored);
                          drainLog();
                          workGuard.reset();
                      });
    releaseAdapter();
}
