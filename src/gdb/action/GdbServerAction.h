#pragma once

#include "emu/EmuPort.h"
#include "gdb/action/GdbServer.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// One GDB server for one debug target, from start to end: prepareToRun connects the adapter and starts the
// server; run relays the server's log lines to a callback on an I/O thread of its own; the host ends it by
// interrupt and cancel, or by cancelAfterSessionClose once the last client has gone.
class GdbServerAction : private boost::noncopyable
{
public:
    // Failure classes of prepareToRun (errorKind).
    enum ErrorKind : int
    {
        NoError = 0,
        General = 1,
        EmulatorInstallation = 2,
        Connection = 3,
        ServerStart = 4,
        PortOptions = 5,
    };

    GdbServerAction();
    virtual ~GdbServerAction();

    // Reads the options document and the probe text, connects the adapter and starts the server on
    // 127.0.0.1:port; false with errorString and errorKind set.
    bool prepareToRun(std::string emuPort, unsigned int port, bool nonIntrusive, std::string options);
    // Starts the log relay on the I/O thread; the callback must not be empty.
    void run(boost::function<void(std::string)> logCallback);
    // Waits for the I/O thread; at once when there is none. On the I/O thread itself it throws.
    void join();
    // From any thread: stops the server's I/O; the relay drains and ends.
    void interrupt();
    // Reads the adapter: only while no server serves it (before the start, after the end).
    bool isTargetHalted();
    void releaseAdapter();
    void stopAfterSessionClose();
    void cancel();
    // Blocks until the last client has gone (or an interrupt), then ends everything.
    void cancelAfterSessionClose();
    void drainLog();
    // The log timer's handler.
    void pollServerLogEntry(const boost::system::error_code& error);

    std::string errorString;
    int errorKind = NoError;
    std::uint32_t lauSize = 1;
    bool targetHaltedAtAttach = false;
    bool targetHaltedAtRelease = false;

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    bool fail(int kind, std::string text);
    void armLogTimer();
    // Hands every line waiting now to the callback; the first wait is at most timeoutMs.
    void relayWaitingLines(unsigned int timeoutMs);

    boost::shared_ptr<EmuAdapter> adapter;
    boost::shared_ptr<GdbServer> server;
    boost::function<void(std::string)> logCallback;
    boost::asio::io_context ioContext;
    boost::asio::deadline_timer logTimer;
    boost::thread ioThread;
    std::unique_ptr<WorkGuard> workGuard;
    std::atomic<bool> interruptPending{false};
    std::atomic<bool> serverStarted{false};
};
