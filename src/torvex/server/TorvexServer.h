#pragma once

#include "torvex/server/HttpRemoteCommand.h"
#include "torvex/server/RemoteCommand.h"

#include <boost/asio/io_context.hpp>
#include <boost/program_options/variables_map.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

class Torvex;

// tvx-server's one server object: it loads and starts the engine, opens the transport, and answers the
// JSON-RPC requests the transport hands it. Request handling, transport completions and the engine's
// feedback all run on the one event-loop thread, so the request state needs no lock; the event loop has
// no work guard and ends when the transport has nothing pending.
class TorvexServer
{
public:
    struct ProgressRecord
    {
        double progress = 0.0;
        std::string info;
        std::string error;
    };
    using RecordPointer = std::shared_ptr<ProgressRecord>;

    explicit TorvexServer(std::chrono::steady_clock::duration connectionDeadline = HttpRemoteCommand::kConnectionDeadline);
    ~TorvexServer();
    TorvexServer(const TorvexServer&) = delete;
    TorvexServer& operator=(const TorvexServer&) = delete;

    // The process's server, made on first use.
    static TorvexServer& instance();

    // Loads and starts the engine beside the executable, opens the transport the options name and starts
    // the event-loop thread, showing "TorvexServer started." before it serves. Lines the program shows go to
    // `out`; false with the reason in lastError().
    bool start(const boost::program_options::variables_map& options, std::ostream& out);
    // Waits for the event-loop thread.
    void join();
    // Posts stop onto the event loop: the engine is disabled and the transport closed. Any thread.
    void requestStop();
    const std::string& lastError() const { return mLastError; }

    // The engine requests go to: start takes the loaded one; tests give their own.
    void useEngine(Torvex* engine) { mEngine = engine; }
    boost::asio::io_context& eventLoop() { return mEventLoop; }

    // One request text in, one reply text out; on the event loop.
    void handleRequest(const std::string& request, std::string& reply);

private:
    bool openTransport(const boost::program_options::variables_map& options);
    void stop();
    void load(const std::string& file, const std::string& passphrase, const std::string& port);
    void shutdown();
    void onFeedback(const std::string& feedback);
    void processFeedback(const std::string& feedback);

    const std::chrono::steady_clock::duration mConnectionDeadline;
    std::string mLastError;
    Torvex* mEngine = nullptr;
    boost::asio::io_context mEventLoop;
    std::thread mEventLoopThread;
    std::deque<RecordPointer> mRecords;
    bool mBusy = false;
    double mLastProgress = 0.0;
    std::unique_ptr<RemoteCommand> mTransport;
};
