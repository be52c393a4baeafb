// The server's lifecycle: the engine, the documentation index and the tools at start, the event loop and the
// transport, and the shutdown at the end of input or on SIGINT.
#include "torvex/agent/McpServer.h"

#include "torvex/agent/tools/EngineTools.h"
#include "torvex/agent/tools/GdbTools.h"
#include "torvex/agent/tools/SeccfgTools.h"

#include "torvex/host/EngineLibrary.h"
#include "torvex/impl/Torvex.h"

#include <boost/asio/post.hpp>

#include <iostream>

namespace agent {

McpServer::McpServer() : mGdbRunner(std::make_unique<GdbToolRunner>()) {}

McpServer::~McpServer()
{
    // Nothing waits for the threads: the reader may be blocked on the input for good.
    mTransport.reset();
    if (mEventThread.joinable())
        mEventThread.detach();
}

McpServer& McpServer::instance()
{
    static McpServer* server = new McpServer();
    return *server;
}

bool McpServer::start(std::FILE* output, const ToolSetup& extraTools)
{
    // The loader's own lines go to standard error: standard output carries the protocol only.
    mEngine = host::startToolEngine(std::cerr, mLastError);
    if (!mEngine)
        return false;
    prepareTools(mEngine);
    if (extraTools)
        extraTools(*this);

    mTransport = std::make_unique<McpStdioTransport>(mEventLoop, output);
    mWorkGuard.emplace(mEventLoop.get_executor());
    mTransport->start([this](const std::string& line, std::string& reply) { onRequest(line, reply); },
        [this] { shutdown(); }, [this](const std::string& line) { return onOutOfBand(line); });
    mEventThread = std::thread([this] { mEventLoop.run(); });
    return true;
}

void McpServer::prepareTools(Torvex* engine)
{
    mEngine = engine;
    // A corpus that does not load is reported by the documentation tools, not here.
    mDocIndex = std::make_unique<DocIndex>(corpusDir());
    registerTools();
}

void McpServer::join()
{
    if (mEventThread.joinable())
        mEventThread.join();
}

void McpServer::requestStop()
{
    boost::asio::post(mEventLoop, [this] { shutdown(); });
}

void McpServer::shutdown()
{
    // May run twice (SIGINT, then the end of input): every step bears a repeat.
    // The server object outlives the process's end, so its session's server is stopped here.
    mGdbRunner->stopSessionQuietly();
    if (mEngine)
        mEngine->disable();
    if (mTransport)
        mTransport->stop();
    mWorkGuard.reset();
}

void McpServer::registerTools()
{
    // The catalogue's tools, in the order tools/list shows them.
    addTool(versionTool());
    addEngineTools(*this, mEngine);
    addRazTool(*this, mEngine);
    for (auto* family : {gdbScriptTools, mcuTools, gdbSessionTools})
    {
        for (ToolDefinition& tool : family(*this))
            addTool(std::move(tool));
    }
    addSeccfgTools(*this);
    addDocumentationTools();
}

} // namespace agent
