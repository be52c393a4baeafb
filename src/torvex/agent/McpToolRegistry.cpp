// The tool registry: tools/list, and tools/call with its argument check, its call tracking for
// cancellations, and the answer for a tool that throws.
#include "torvex/agent/McpServer.h"

#include "image/JsonParse.h"
#include "torvex/agent/AgentJson.h"
#include "torvex/agent/McpErrorCodes.h"

#include <boost/format.hpp>

#include <algorithm>

namespace agent {

namespace {

// Sorts a parsed value by its JSON Schema type name. "integer" takes 5 but not 5.0, while "number"
// takes both. A type name not listed here accepts any value, so a misspelt type in a schema
// switches the check off for that property.
bool matchesType(const std::string& type, const rapidjson::Value& value)
{
    if (type == "integer")
        return value.IsInt64() || value.IsUint64(); // never set for a number written as a real
    if (type == "number")
        return value.IsNumber();
    if (type == "string")
        return value.IsString();
    if (type == "boolean")
        return value.IsBool();
    if (type == "array")
        return value.IsArray();
    if (type == "object")
        return value.IsObject();
    return true;
}

} // namespace

// Returns the message for the first bad argument in document order, or an empty string when
// nothing is wrong. Only top-level names and types are compared: "required", array items and
// nested objects are not looked at, so a handler must check for missing arguments itself. With
// "limit" declared as integer, {"limit": "5"} gives "'limit' must be of type integer."
std::string checkToolArguments(const rapidjson::Value& inputSchema, const rapidjson::Value& arguments)
{
    const rapidjson::Value* known = findMember(inputSchema, "properties");
    const rapidjson::Value* properties = known && known->IsObject() ? known : nullptr;
    const rapidjson::Value* additional = findMember(inputSchema, "additionalProperties");
    // Only an explicit false closes the schema; without the member, or with a schema object in its
    // place, unknown arguments pass.
    const bool closed = additional && additional->IsBool() && !additional->GetBool();
    if (!arguments.IsObject())
        return {};
    for (const auto& argument : arguments.GetObject())
    {
        // Looked up by the whole name: one holding a NUL byte is not cut there.
        const auto property = properties ? properties->FindMember(argument.name) : rapidjson::Value::ConstMemberIterator();
        // The null test must come first: without properties the iterator is a default one that may
        // not be compared or dereferenced.
        if (!properties || property == properties->MemberEnd())
        {
            if (closed)
                return (boost::format("Unknown argument '%1%'; the tool's input schema lists the ones it takes.") %
                        textOf(argument.name)).str();
            continue;
        }
        const rapidjson::Value* type = findMember(property->value, "type");
        // A property without a type, or with a list of types, accepts any value.
        if (type && type->IsString() && !matchesType(textOf(*type), argument.value))
            return (boost::format("'%1%' must be of type %2%.") % textOf(argument.name) % textOf(*type)).str();
    }
    return {};
}

// Names are not checked for duplicates. The lookup in handleToolsCall takes the first match, so a
// second tool of the same name would be listed but never called.
void McpServer::addTool(ToolDefinition tool)
{
    mTools.push_back(std::move(tool));
}

void McpServer::handleToolsList(const rapidjson::Value& id, std::string& reply)
{
    rapidjson::Document result(rapidjson::kObjectType);
    auto& allocator = result.GetAllocator();
    rapidjson::Value descriptors(rapidjson::kArrayType);
    for (const ToolDefinition& tool : mTools)
    {
        rapidjson::Value descriptor(rapidjson::kObjectType);
        descriptor.AddMember("name", textValue(tool.name, allocator), allocator);
        descriptor.AddMember("description", textValue(tool.description, allocator), allocator);
        // Schemas are deep-copied into the reply's allocator because the tool keeps its own for
        // later listings and calls.
        descriptor.AddMember("inputSchema", rapidjson::Value(tool.inputSchema, allocator), allocator);
        if (!tool.outputSchema.IsNull())
            descriptor.AddMember("outputSchema", rapidjson::Value(tool.outputSchema, allocator), allocator);
        rapidjson::Value annotations(rapidjson::kObjectType);
        annotations.AddMember("readOnlyHint", !tool.writes, allocator);
        descriptor.AddMember("annotations", annotations, allocator);
        // AddMember and PushBack move their value and leave it null, which is why each round
        // builds a new descriptor.
        descriptors.PushBack(descriptor, allocator);
    }
    result.AddMember("tools", descriptors, allocator);
    makeResultResponse(id, result, reply);
}

void McpServer::handleToolsCall(const rapidjson::Value& id, const rapidjson::Value& params, std::string& reply)
{
    const rapidjson::Value* name = findMember(params, "name");
    if (!name || !name->IsString())
        return makeErrorResponse(id, kInvalidParams, "Invalid params: missing tool name", reply);
    // A call without arguments is checked and run as if it had sent an empty object.
    rapidjson::Document arguments(rapidjson::kObjectType);
    if (const rapidjson::Value* given = findMember(params, "arguments"))
    {
        if (!given->IsObject())
            return makeErrorResponse(id, kInvalidParams, "Invalid params: 'arguments' must be an object", reply);
        arguments.CopyFrom(*given, arguments.GetAllocator());
    }
    const std::string toolName = textOf(*name);
    const auto tool =
        std::find_if(mTools.begin(), mTools.end(), [&](const ToolDefinition& each) { return each.name == toolName; });
    if (tool == mTools.end())
        return makeErrorResponse(id, kInvalidParams,
            (boost::format("Invalid params: unknown tool '%1%'") % toolName).str(), reply);
    // All refusals up to here return before the call tracking starts, so they have no state to
    // undo.
    const std::string refusal = checkToolArguments(tool->inputSchema, arguments);
    if (!refusal.empty())
        return makeArgumentError(id, refusal, reply);

    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Ids are compared as JSON text, which keeps the number 7 and the string "7" apart.
        const auto cancelled = std::find(mCancelledRequestIds.begin(), mCancelledRequestIds.end(), toCompactJson(id));
        if (cancelled != mCancelledRequestIds.end())
        {
            // Cancelled before it arrived: it vanishes, and the id may serve a later call.
            mCancelledRequestIds.erase(cancelled);
            reply.clear();
            return;
        }
        // The tracking fields and the canceller are set up under one lock. If the reset came after
        // the unlock, a cancellation handled in between under this mutex would be wiped out.
        mCallInProgress = true;
        rapidjson::Document callId;
        callId.CopyFrom(id, callId.GetAllocator());
        mCurrentCallId.Swap(callId);
        mCancelRequested = false;
        toolCanceller().reset(); // the server's mutex first, then the canceller's
    }
    // A copy, not a reference: sessionId() returns the runner's own string, which the tool may
    // change.
    const std::string sessionBefore = mGdbRunner->sessionId();
    // The mutex is not held while the tool runs, so another thread can take it to record a
    // cancellation.
    runTool(*tool, arguments, id, reply);
    bool cancelled = false;
    {
        // Ending the call and reading the flag under one lock gives a cancellation a clear side:
        // either it is seen here, or it finds no call in progress.
        std::lock_guard<std::mutex> lock(mMutex);
        mCallInProgress = false;
        cancelled = mCancelRequested;
    }
    if (cancelled)
    {
        // The client gave up on this call: a session it started would be one nobody knows of.
        if (!mGdbRunner->sessionId().empty() && mGdbRunner->sessionId() != sessionBefore)
            mGdbRunner->stopSessionQuietly();
        reply.clear();
    }
}

void McpServer::runTool(const ToolDefinition& tool, const rapidjson::Value& arguments, const rapidjson::Value& id,
    std::string& reply)
{
    // A handler answers its own failures; one that throws still gets a tool result, and the call tracking
    // goes back to idle after it.
    std::string failure;
    // Only a handler that returns normally leaves from inside the try; both catch blocks fall
    // through to the common answer below.
    try
    {
        tool.handler(arguments, id, reply);
        return;
    }
    catch (const std::exception& error)
    {
        // Copied because the exception object is gone once the catch block ends.
        failure = error.what();
    }
    catch (...)
    {
        failure = "an exception of unknown type";
    }
    // The handler may have written part of a reply before it threw.
    reply.clear();
    makeTextResult(id, (boost::format("Internal error in tool '%1%': %2%") % tool.name % failure).str(), true, reply);
}

} // namespace agent
