// The request dispatch: each line checked as one JSON-RPC 2.0 message, notifications dropped, malformed
// requests answered with their error codes, methods handed to their handlers; initialize and ping answered
// here, and notifications/cancelled taken out of band on the reader thread.
#include "torvex/agent/McpServer.h"

#include "image/JsonParse.h"
#include "torvex/agent/AgentJson.h"
#include "torvex/agent/McpErrorCodes.h"
#include "torvex/agent/ToolTexts.h"
#include "torvex/host/ToolVersion.h"

#include <algorithm>
#include <array>

namespace agent {

namespace {

constexpr unsigned kRequestDepth = 32;
// Keeps mCancelledRequestIds bounded, since a client may cancel ids that no later call takes up;
// the 65th entry pushes out the oldest.
constexpr std::size_t kMaxQueuedCancellations = 64;

// Offered when the client names no version or one outside the list below.
const char* const kDefaultProtocolVersion = "2025-06-18";
const std::array<const char*, 3> kProtocolVersions{"2025-06-18", "2025-03-26", "2024-11-05"};

// The guidance sent with initialize. The error code range 1-13 is fixed text here, whereas
// toolLookupErrorCode takes its range from the corpus, so a corpus with other codes calls for an
// edit.
std::string instructionsText()
{
    return std::string("tvx-agent drives Morvale Torvex for TI C2000 (F28x) and C29 (F29x) microcontrollers and "
                       "serves the Torvex manual.\n"
                       "\n"
                       "- Reads: 'mcu_status', 'mcu_read_memory', 'mcu_read_registers' attach non-intrusively; the "
                       "application keeps running.\n"
                       "- Writes: 'mcu_halt', 'mcu_resume', 'mcu_reset', 'mcu_step', 'mcu_write_memory', "
                       "'mcu_write_register', 'mcu_run_to', 'run_gdb_script' change device state. Confirm with the "
                       "user first on a device that controls hardware.\n"
                       "- Connection: 'target' (list_targets) + 'emu_port' (list_ports: 'xds110', 'xds110:<serial>', "
                       "or 'sim', a built-in simulator) spawns a server for one call, about 2-3 s each. "
                       "'gdb_session_start' returns a 'session_id' that keeps a halt between calls. 'port' reaches "
                       "a GDB server that is already listening.\n"
                       "- F29H85x: 'core' 1/2/3 selects the CPU; 'ap' selects an access port (0 HSM SEC-AP, 1 C29 "
                       "SEC-AP, 2 CPU1, 4 CPU2, 5 CPU3). Read a peripheral through the port of the core that owns "
                       "it, one register at a time.\n"
                       "- ") +
           kC28xAddressNote +
           "\n"
           "- Recipes: 'run_gdb_script' with \"require 'status_29h85x'\" or \"require 'status_28x'\" runs a "
           "shipped script; its header states its Effect.\n"
           "\n"
           "Errors: a failed GDB tool reports the exit status, its meaning and the command that ran. "
           "'lookup_error_code' covers the Torvex flash error codes 1-13 only; for probe and target messages such "
           "as 'Connect:95' use 'search_docs'.\n"
           "\n"
           "Documentation: 'search_docs', then 'get_section' on a result id; 'lookup_command', "
           "'lookup_api_function'.\n"
           "Firmware programming is not exposed.\n"
           "C29 security configuration (seccfg): read 'explain_seccfg' first; it routes between explaining a build "
           "and authoring a profile.";
}

// Ids compared as JSON values: texts byte for byte, numbers by value (an integer of either sign range
// against another, a fraction by its double).
bool sameId(const rapidjson::Value& a, const rapidjson::Value& b)
{
    if (a.IsString() && b.IsString())
        return a.GetStringLength() == b.GetStringLength() &&
               std::equal(a.GetString(), a.GetString() + a.GetStringLength(), b.GetString());
    // A string and a number never match, so "7" does not cancel 7.
    if (!a.IsNumber() || !b.IsNumber())
        return false;
    // Once either side is a fraction or in exponent form, both are compared as doubles, so 7
    // equals 7.0.
    if (a.IsDouble() || b.IsDouble())
        return a.GetDouble() == b.GetDouble();
    if (a.IsInt64() && b.IsInt64())
        return a.GetInt64() == b.GetInt64();
    // At least one side is above INT64_MAX here. A negative number is not a uint64, so -1 against
    // 18446744073709551615 is no match, although their bit patterns agree.
    return a.IsUint64() && b.IsUint64() && a.GetUint64() == b.GetUint64();
}

} // namespace

// Clears reply first, so a reply still empty on return means nothing is to be sent. The id is
// checked before the version and the method, so that their errors can carry it; a message without
// an id that fails one of those two checks is dropped in silence.
void McpServer::onRequest(const std::string& line, std::string& reply)
{
    reply.clear();
    const rapidjson::Value noId;
    // Declared outside the try, like request, because the catch block answers with it. It points
    // to the null id until a valid one is found, so a failure before that is answered with a null
    // id.
    const rapidjson::Value* id = &noId;
    rapidjson::Document request; // outlives the handlers, which the id points into
    try
    {
        if (!parseStrictJson(request, line, kRequestDepth))
            return makeErrorResponse(noId, kParseError, "Parse error", reply);
        // An array ends here too, so a JSON-RPC batch gets one error and none of its entries runs.
        if (!request.IsObject())
            return makeErrorResponse(noId, kInvalidRequest, "Invalid Request", reply);
        const rapidjson::Value* givenId = findMember(request, "id");
        // An explicit null id is refused here and not taken for a notification; only a missing id
        // makes one.
        if (givenId && !givenId->IsString() && !givenId->IsNumber())
            return makeErrorResponse(noId, kInvalidRequest, "Invalid Request: 'id' must be a string or a number", reply);
        if (givenId)
            id = givenId;
        const rapidjson::Value* version = findMember(request, "jsonrpc");
        if (!version || !isText(*version, "2.0"))
        {
            if (givenId)
                makeErrorResponse(*id, kInvalidRequest, "Invalid Request: 'jsonrpc' must be \"2.0\"", reply);
            return;
        }
        const rapidjson::Value* method = findMember(request, "method");
        if (!method || !method->IsString())
        {
            if (givenId)
                makeErrorResponse(*id, kInvalidRequest, "Invalid Request: 'method' must be a string", reply);
            return;
        }
        // A notification is never answered, whatever its method.
        if (!givenId)
            return;
        // Missing params and params given as an array both become an empty object, so handlers can
        // look up members without checking the type first.
        const rapidjson::Value* params = findMember(request, "params");
        const rapidjson::Value noParams(rapidjson::kObjectType);
        dispatch(textOf(*method), *id,
            params && params->IsObject() ? *params : noParams, reply);
    }
    catch (const std::exception&)
    {
        // A handler that failed unexpectedly: the request is answered and the server goes on.
        reply.clear();
        makeErrorResponse(*id, kInternalError, "Internal error", reply);
    }
}

// Names are compared whole and case-sensitively. Only requests with a valid id get here, so each
// branch, the last one included, must leave a response in reply.
void McpServer::dispatch(const std::string& method, const rapidjson::Value& id, const rapidjson::Value& params,
    std::string& reply)
{
    if (method == "initialize")
        handleInitialize(id, params, reply);
    else if (method == "tools/list")
        handleToolsList(id, reply);
    else if (method == "tools/call")
        handleToolsCall(id, params, reply);
    else if (method == "prompts/list")
        handlePromptsList(id, reply);
    else if (method == "prompts/get")
        handlePromptsGet(id, params, reply);
    else if (method == "resources/list")
        handleResourcesList(id, reply);
    else if (method == "resources/templates/list")
        handleResourceTemplatesList(id, reply);
    else if (method == "resources/read")
        handleResourcesRead(id, params, reply);
    else if (method == "ping")
        makeResultResponse(id, rapidjson::Value(rapidjson::kObjectType), reply);
    else
        makeErrorResponse(id, kMethodNotFound, "Method not found", reply);
}

void McpServer::handleInitialize(const rapidjson::Value& id, const rapidjson::Value& params, std::string& reply)
{
    // Stays the default unless the client asks for a listed version: "2024-11-05" is echoed,
    // "2023-01-01" gets "2025-06-18". It points to a literal, so StringRef can hold it without a
    // copy.
    const char* chosen = kDefaultProtocolVersion;
    if (const rapidjson::Value* asked = findMember(params, "protocolVersion"))
        for (const char* version : kProtocolVersions)
            if (isText(*asked, version))
                chosen = version;

    rapidjson::Document result(rapidjson::kObjectType);
    auto& allocator = result.GetAllocator();
    result.AddMember("protocolVersion", rapidjson::StringRef(chosen), allocator);
    rapidjson::Value capabilities(rapidjson::kObjectType);
    capabilities.AddMember("tools", rapidjson::Value(rapidjson::kObjectType), allocator);
    capabilities.AddMember("prompts", rapidjson::Value(rapidjson::kObjectType), allocator);
    rapidjson::Value resources(rapidjson::kObjectType);
    resources.AddMember("listChanged", false, allocator);
    capabilities.AddMember("resources", resources, allocator);
    result.AddMember("capabilities", capabilities, allocator);
    rapidjson::Value serverInfo(rapidjson::kObjectType);
    serverInfo.AddMember("name", "tvx-agent", allocator);
    serverInfo.AddMember("version", rapidjson::StringRef(host::kToolVersion), allocator);
    result.AddMember("serverInfo", serverInfo, allocator);
    result.AddMember("instructions", textValue(instructionsText(), allocator), allocator);
    makeResultResponse(id, result, reply);
}

// Returns true when the line is consumed; false passes it on to the normal way, where onRequest
// treats it like any other line.
bool McpServer::onOutOfBand(const std::string& line)
{
    // A cheap text test that spares other lines a second parse. The text may also occur inside an
    // argument of some tool call, so the parsed method is checked before anything is cancelled.
    if (line.find("notifications/cancelled") == std::string::npos)
        return false;
    try
    {
        rapidjson::Document message;
        if (!parseStrictJson(message, line, kRequestDepth) || !message.IsObject())
            return false;
        const rapidjson::Value* method = findMember(message, "method");
        if (!method || !isText(*method, "notifications/cancelled"))
            return false;
        const rapidjson::Value* params = findMember(message, "params");
        const rapidjson::Value* requestId = params ? findMember(*params, "requestId") : nullptr;
        if (!requestId)
            return true;
        // Held across both the comparison and the action taken on it, so the state guarded by
        // mMutex cannot change between the two.
        std::lock_guard<std::mutex> lock(mMutex);
        if (mCallInProgress && sameId(*requestId, mCurrentCallId))
        {
            // Raised before cancel(), so the flag is already set when the cancel takes effect.
            mCancelRequested = true;
            toolCanceller().cancel();
        }
        else
        {
            // The id matches no running call: it may be still waiting, finished or unknown. It is
            // kept as JSON text, where the string "7" keeps its quotes and stays distinct from the
            // number 7.
            mCancelledRequestIds.push_back(toCompactJson(*requestId));
            if (mCancelledRequestIds.size() > kMaxQueuedCancellations)
                mCancelledRequestIds.pop_front();
        }
        return true;
    }
    catch (const std::exception&)
    {
        // Out of memory on the reader thread: the line takes the normal way and is answered there.
        return false;
    }
}

} // namespace agent
