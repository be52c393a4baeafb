#pragma once

#include "torvex/agent/DocIndex.h"
#include "torvex/agent/McpStdioTransport.h"
#include "torvex/agent/gdb/GdbToolRunner.h"
#include "utils/SubprocessRunner.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <rapidjson/document.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class Torvex;

namespace agent {

// Runs one tool call: writes the whole JSON-RPC response into `response` through the builders of
// McpServer; a response left empty sends nothing.
using ToolHandler =
    std::function<void(const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& response)>;

// One MCP tool as tools/list shows it and tools/call runs it.
struct ToolDefinition
{
    std::string name;
    std::string description;
    rapidjson::Document inputSchema;  // built by emptyInputSchema or objectInputSchema
    rapidjson::Document outputSchema; // null when the tool declares none
    ToolHandler handler;
    bool writes = false; // changes the device, a GDB session or the settings: readOnlyHint false
};

// The refusal of the first argument, in request order, that the input schema does not take; empty when
// all are taken. "required" is the handlers' own check.
std::string checkToolArguments(const rapidjson::Value& inputSchema, const rapidjson::Value& arguments);

// tvx-agent's MCP server: the engine, the documentation index and the tools, wired to the standard-I/O
// transport. Every request runs on the one event-loop thread, in arrival order, and only that thread
// writes replies; the transport's reader thread handles cancellations at once, under the server's mutex.
class McpServer
{
public:
    // Adds tools after the catalogue; a build of the agent for tests registers its own through it.
    using ToolSetup = std::function<void(McpServer&)>;

    McpServer();
    ~McpServer();
    McpServer(const McpServer&) = delete;
    McpServer& operator=(const McpServer&) = delete;

    // The process's server, made on first use and never destroyed: the threads it detaches at the end may
    // still hold it.
    static McpServer& instance();

    // Loads and enables the engine beside the executable, builds the documentation index and the tools, and
    // starts the transport on `output` and the event-loop thread. False with the reason in lastError().
    bool start(std::FILE* output, const ToolSetup& extraTools = {});
    // Builds the documentation index from corpusDir() and registers the catalogue's tools; start calls it
    // once the engine runs. A server that is not started (a test's) may call it with no engine.
    void prepareTools(Torvex* engine);
    // Waits until the event loop has run out of work after the shutdown.
    void join();
    // Queues the shutdown on the event loop; any thread.
    void requestStop();
    const std::string& lastError() const { return mLastError; }

    void addTool(ToolDefinition tool);
    const std::vector<ToolDefinition>& tools() const { return mTools; }
    // Null until start built it.
    const DocIndex* docIndex() const { return mDocIndex.get(); }
    // The engine the settings come from; null in a server that was not started.
    Torvex* engine() const { return mEngine; }
    // The GDB tools' runner and the one GDB session, which live as long as the server.
    GdbToolRunner& gdbRunner() { return *mGdbRunner; }
    // The cancellation of the child process that the running tool call waits for: the runner's.
    subprocess::SubprocessCanceller& toolCanceller() { return mGdbRunner->canceller(); }

    // The transport's line handler (event-loop thread): one response in `reply`, or none.
    void onRequest(const std::string& line, std::string& reply);
    // The transport's out-of-band filter (reader thread): consumes notifications/cancelled.
    bool onOutOfBand(const std::string& line);

    // Response builders; each writes one compact JSON line into `response`.
    static void makeResultResponse(const rapidjson::Value& id, const rapidjson::Value& result, std::string& response);
    static void makeErrorResponse(const rapidjson::Value& id, int64_t code, const std::string& message,
        std::string& response);
    static void makeTextResult(const rapidjson::Value& id, const std::string& text, bool isError,
        std::string& response);
    static void makeToolResult(const rapidjson::Value& id, const std::string& text, const rapidjson::Value& structured,
        bool isError, std::string& response);
    static void makeOkResult(const rapidjson::Value& result, const rapidjson::Value& id, std::string& response);
    static void makeArgumentError(const rapidjson::Value& id, const std::string& message, std::string& response);

private:
    void registerTools();
    ToolDefinition versionTool();
    void addDocumentationTools();
    void shutdown();
    void dispatch(const std::string& method, const rapidjson::Value& id, const rapidjson::Value& params,
        std::string& reply);
    void handleInitialize(const rapidjson::Value& id, const rapidjson::Value& params, std::string& reply);
    void handleToolsList(const rapidjson::Value& id, std::string& reply);
    void handleToolsCall(const rapidjson::Value& id, const rapidjson::Value& params, std::string& reply);
    void runTool(const ToolDefinition& tool, const rapidjson::Value& arguments, const rapidjson::Value& id,
        std::string& reply);
    void handlePromptsList(const rapidjson::Value& id, std::string& reply);
    void handlePromptsGet(const rapidjson::Value& id, const rapidjson::Value& params, std::string& reply);
    void handleResourcesList(const rapidjson::Value& id, std::string& reply);
    void handleResourceTemplatesList(const rapidjson::Value& id, std::string& reply);
    void handleResourcesRead(const rapidjson::Value& id, const rapidjson::Value& params, std::string& reply);

    // The tools' handlers: each answers its call once through the builders above.
    void toolVersion(const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& reply);
    void toolCapabilities(const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& reply);
    void toolSearchDocs(const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& reply);
    void toolGetSection(const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& reply);
    void toolListSections(const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& reply);
    void toolLookupErrorCode(const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& reply);
    void toolLookupCommand(const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& reply);
    void toolLookupApiFunction(const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& reply);
    // The index when it is loaded and, with `lookup`, holds a structured object; otherwise the call is
    // answered with the corpus-unavailable text and the result is null.
    const DocIndex* usableCorpus(bool lookup, const rapidjson::Value& id, std::string& reply) const;

    std::string mLastError;
    Torvex* mEngine = nullptr;
    std::unique_ptr<DocIndex> mDocIndex;
    std::unique_ptr<GdbToolRunner> mGdbRunner;
    std::vector<ToolDefinition> mTools;
    boost::asio::io_context mEventLoop;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mWorkGuard;
    std::unique_ptr<McpStdioTransport> mTransport;
    std::thread mEventThread;

    // Call tracking, shared with the reader thread's cancellations.
    std::mutex mMutex;
    bool mCallInProgress = false;
    rapidjson::Document mCurrentCallId;
    bool mCancelRequested = false;
    std::deque<std::string> mCancelledRequestIds;
};

} // namespace agent
