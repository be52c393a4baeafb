/*
 * Runs the server's life cycle: start brings up the engine, then the transport, then the
 * event-loop thread. That order matters, because the loop's run returns as soon as nothing is
 * pending, so the transport has to queue its work first. Stopping does not halt the loop; it
 * disables the engine and closes the transport, and the loop then runs empty and lets join return.
 */
#include "torvex/server/TorvexServer.h"
#include "torvex/server/ServerReport.h"

#include "torvex/host/EngineLibrary.h"
#include "torvex/impl/Torvex.h"
#include "torvex/server/IpcRemoteCommand.h"
#include "utils/ThreadName.h"

#include <boost/asio/post.hpp>
#include <boost/format.hpp>


TorvexServer::TorvexServer(std::chrono::steady_clock::duration connectionDeadline)
    : mConnectionDeadline(connectionDeadline)
{
}

TorvexServer::~TorvexServer()
{
    mTransport.reset();
    mRecords.clear();
    // Destroying a std::thread that is still joinable would call std::terminate; after join there
    // is nothing to detach.
    if (mEventLoopThread.joinable())
        mEventLoopThread.detach();
}

TorvexServer& TorvexServer::instance()
{
    static TorvexServer server;
    return server;
}

bool TorvexServer::start(const boost::program_options::variables_map& options, std::ostream& out)
{
    mEngine = host::startToolEngine(out, mLastError, [&out](Torvex& engine) {
        std::string version;
        engine.getVersion(version);
        server::writeReportLine(out, "Torvex Impl version: " + version);
    });
    if (!mEngine)
        return false;
    if (!openTransport(options))
        return false;

    // The name is longer than the 15 characters Linux keeps: the thread keeps the name it inherited.
    boost::asio::post(mEventLoop, [] { nameCurrentThread("TorvexServer IoService", LongThreadName::Offered); });
    // Shown before the event loop serves anything, so no line of a request comes before it.
    server::writeReportLine(out, "TorvexServer started. Press Ctrl-C to abort.");
    mEventLoopThread = std::thread([this] { mEventLoop.run(); });
    return true;
}

bool TorvexServer::openTransport(const boost::program_options::variables_map& options)
{
    // The counts are checked because a map built without runServer's defaults may lack an entry,
    // and as() on an absent option throws.
    const std::string interface = options.count("rpc-interface") ? options["rpc-interface"].as<std::string>() : "http";
    // One option serves both transports: a port for http, a channel name for ipc.
    std::string port = options.count("rpc-port") ? options["rpc-port"].as<std::string>() : "";
    if (interface == "http")
    {
        const std::string address =
            options.count("bind-address") ? options["bind-address"].as<std::string>() : "127.0.0.1";
        mTransport = std::make_unique<HttpRemoteCommand>(mEventLoop, address, mConnectionDeadline);
        if (port.empty())
            port = "8080";
    }
    else if (interface == "ipc")
    {
        mTransport = std::make_unique<IpcRemoteCommand>(mEventLoop);
        if (port.empty())
            port = "tvx-server-ipc";
    }
    else
    {
        mLastError = (boost::format("Unsupported RPC interface: %1%") % interface).str();
        return false;
    }
    if (!mTransport->open(port, [this](const std::string& request, std::string& reply) { handleRequest(request, reply); }))
    {
        mLastError = (boost::format("Unable to start server. %1%") % mTransport->getErrorString()).str();
        return false;
    }
    return true;
}

void TorvexServer::join()
{
    if (mEventLoopThread.joinable())
        mEventLoopThread.join();
    // A run the stop page ended may still report: its feedback must not outlive the event loop.
    if (mEngine)
        mEngine->disable();
}

// Work posted before the thread runs the loop stays queued, so an interrupt during a start that
// succeeds still takes effect once the loop runs.
void TorvexServer::requestStop()
{
    boost::asio::post(mEventLoop, [this] { stop(); });
}

void TorvexServer::stop()
{
    if (mEngine)
        mEngine->disable();
    if (mTransport)
        mTransport->close();
}
