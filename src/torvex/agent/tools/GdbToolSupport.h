#pragma once

#include "torvex/agent/McpServer.h"
#include "torvex/agent/gdb/GdbToolRunner.h"

#include <rapidjson/document.h>

#include <functional>
#include <string>

// What the GDB tools share: the connection arguments that name the server a call runs against, the time
// limit, the handler body of the tools that run a Lua recipe, and the shapes of their results.
namespace agent {

constexpr int kDefaultGdbTimeoutMs = 60000;
constexpr int kMinGdbTimeoutMs = 1000;
constexpr int kMaxGdbTimeoutMs = 600000;

// Rewrites the value a script emitted, in place.
using ResultPostProcess = std::function<void(rapidjson::Value& result, rapidjson::Document::AllocatorType&)>;

// Adds the nine connection properties ("target" … "timeout_ms") to a tool's properties object.
void gdbToolInputSchema(rapidjson::Value& properties, rapidjson::Document::AllocatorType& allocator);

// Reads the connection arguments and the time limit; false with the refusal in `message`. The engine, when
// there is one, gives the EmuPack directory.
bool parseGdbConnection(const rapidjson::Value& arguments, Torvex* engine, GdbToolRunner::Connection& connection,
    int& timeoutMs, std::string& message);
// Reads "timeout_ms" when present; the caller sets the default first.
bool parseTimeoutArg(const rapidjson::Value& arguments, int& timeoutMs, std::string& message);

// The whole handling of a call that runs `script` against the connection its arguments name.
void runScriptTool(McpServer& server, const rapidjson::Value& arguments, const std::string& script,
    const rapidjson::Value& id, std::string& response, const ResultPostProcess& postProcess = {});

// The diagnostic members of a failed run, each only where it says something.
void runDiagnosticsToJson(const GdbToolRunner::RunOutcome& outcome, rapidjson::Value& object,
    rapidjson::Document::AllocatorType& allocator);
// The outcome's error, then its diagnostics after a blank line.
std::string runOutcomeMessage(const GdbToolRunner::RunOutcome& outcome);
// The failure result of a symbol run, its text followed by `hint` when there is one.
void makeRunFailureResult(const GdbToolRunner::RunOutcome& outcome, const std::string& hint,
    const rapidjson::Value& id, std::string& response);

// A JSON integer that fits a signed 64-bit one.
bool isSigned64(const rapidjson::Value* value);

} // namespace agent
