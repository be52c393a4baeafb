// The JSON-RPC dispatch of tvx-server and its bridge to the engine's programming run.
#include "torvex/server/TorvexServer.h"

#include "image/JsonParse.h"
#include "torvex/host/EngineFeedback.h"
#include "torvex/impl/Torvex.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/asio/post.hpp>
#include <boost/format.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <map>
#include <vector>

namespace {

// Both arguments are inserted as finished JSON text, so a string id must arrive with its quotes:
// the id "a" ends the reply with "id": "a".
const char* const kResultReply = "{\"jsonrpc\": \"2.0\", \"result\": %1%, \"id\": %2%}";
const char* const kParseErrorReply =
    "{\"jsonrpc\": \"2.0\", \"error\": {\"code\": -32700, \"message\": \"Parse error\"}, \"id\": null}";
const char* const kInvalidRequestReply =
    "{\"jsonrpc\": \"2.0\", \"error\": {\"code\": -32600, \"message\": \"Invalid Request\"}, \"id\": null}";
const char* const kMethodNotFoundReply =
    "{\"jsonrpc\": \"2.0\", \"error\": {\"code\": -32601, \"message\": \"Method not found\"}, \"id\": %1%}";

// These are parseRequest's failure results, with 0 for success. The reply texts above spell out
// the same codes themselves, so changing one means changing the other.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;

struct ParsedRequest
{
    std::string method;
    std::string params; // empty when the request has none
    // Compact JSON rather than plain text, so that a reply returns a number as a number, a string
    // with its quotes and null as null.
    std::string id;
};

// A JSON text is UTF-8 without a NUL: a string of other bytes (an id, say) would be written back into a reply
// that is no JSON text, and a raw NUL would end the parse early.
bool parseRpcJson(rapidjson::Document& document, const std::string& text)
{
    return parseStrictJson(document, text);
}

// Fills `parsed` only after all checks have passed; on failure it is left as it was. An id is
// required, so a request without one is refused as invalid instead of being run as a notification.
int parseRequest(const std::string& text, ParsedRequest& parsed)
{
    rapidjson::Document document;
    if (!parseRpcJson(document, text))
        return kParseError;
    if (!document.IsObject())
        return kInvalidRequest;
    const auto version = document.FindMember("jsonrpc");
    const auto method = document.FindMember("method");
    const auto id = document.FindMember("id");
    // The version must be the string "2.0"; the number 2.0 is refused. Comparing by length keeps
    // an escaped NUL from cutting the text short and making a longer string match.
    if (version == document.MemberEnd() || !version->value.IsString() ||
        std::string(version->value.GetString(), version->value.GetStringLength()) != "2.0")
        return kInvalidRequest;
    if (method == document.MemberEnd() || !method->value.IsString())
        return kInvalidRequest;
    if (id == document.MemberEnd() || !(id->value.IsString() || id->value.IsNumber() || id->value.IsNull()))
        return kInvalidRequest;
    // Hyphens become underscores, so "get-status" and "get_status" name the same method.
    parsed.method = boost::algorithm::replace_all_copy(
        std::string(method->value.GetString(), method->value.GetStringLength()), "-", "_");
    parsed.id = toCompactJson(id->value);
    const auto params = document.FindMember("params");
    // Params are checked only when a load reads them: absent ones become empty text and a null
    // becomes "null", and parseLoadParams refuses both.
    parsed.params = params == document.MemberEnd() ? std::string() : toCompactJson(params->value);
    return 0;
}

struct LoadParams
{
    std::string file;
    std::string port;
    std::string passphrase;
};

std::string memberText(const rapidjson::Value& value)
{
    return std::string(value.GetString(), value.GetStringLength());
}

// Requires `file` and `port` as strings. The passphrase may come as `pass` or `passphrase`: each
// must be a string if present, `pass` wins when both are given, and with neither the passphrase
// stays empty. `load` is written only when the result is true.
bool parseLoadParams(const std::string& text, LoadParams& load)
{
    rapidjson::Document document;
    if (text.empty() || !parseRpcJson(document, text) || !document.IsObject())
        return false;
    const auto file = document.FindMember("file");
    const auto port = document.FindMember("port");
    const auto pass = document.FindMember("pass");
    const auto passphrase = document.FindMember("passphrase");
    const auto end = document.MemberEnd();
    if (file == end || !file->value.IsString() || port == end || !port->value.IsString())
        return false;
    if ((pass != end && !pass->value.IsString()) || (passphrase != end && !passphrase->value.IsString()))
        return false;
    load.file = memberText(file->value);
    load.port = memberText(port->value);
    if (pass != end)
        load.passphrase = memberText(pass->value);
    else if (passphrase != end)
        load.passphrase = memberText(passphrase->value);
    return true;
}

// {"info":…,"progress":…,"error":…}, the progress always with a fraction.
std::string resultObject(const TorvexServer::ProgressRecord& record)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("info");
    // The explicit length lets a NUL inside the text be escaped instead of ending it.
    writer.String(record.info.data(), rapidjson::SizeType(record.info.size()));
    writer.Key("progress");
    writer.Double(record.progress);
    writer.Key("error");
    writer.String(record.error.data(), rapidjson::SizeType(record.error.size()));
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// boost::format does not scan inserted arguments for directives, so a "%" in an error text or an
// id comes out unchanged.
std::string makeResultReply(const TorvexServer::ProgressRecord& record, const std::string& id)
{
    return (boost::format(kResultReply) % resultObject(record) % id).str();
}

} // namespace

// Runs on the event loop and answers before it returns. An accepted load, a shutdown and
// get_status share the end of the function, where the oldest queued record becomes the reply;
// version, a refused load and an unknown method set their own reply and leave the queue alone. A
// client thus starts a run with load and follows it by repeating get_status, which takes one
// record per call.
void TorvexServer::handleRequest(const std::string& request, std::string& reply)
{
    ParsedRequest parsed;
    switch (parseRequest(request, parsed))
    {
    case kParseError:
        reply = kParseErrorReply;
        return;
    case kInvalidRequest:
        reply = kInvalidRequestReply;
        return;
    default:
        break;
    }

    if (parsed.method == "load")
    {
        LoadParams params;
        if (!parseLoadParams(parsed.params, params))
        {
            reply = kInvalidRequestReply;
            return;
        }
        // Refused while a run goes on: the run's queued records, its final one among them, stay for the
        // client that follows it.
        if (mBusy)
        {
            ProgressRecord refused;
            refused.error = "Programming already in progress";
            reply = makeResultReply(refused, parsed.id);
            return;
        }
        mLastProgress = 0.0;
        load(params.file, params.passphrase, params.port);
    }
    else if (parsed.method == "version")
    {
        // Answered from a record of its own, so that no run's record is lost.
        ProgressRecord version;
        if (mEngine)
            mEngine->getVersion(version.info);
        reply = makeResultReply(version, parsed.id);
        return;
    }
    else if (parsed.method == "shutdown")
        shutdown();
    else if (parsed.method != "get_status")
    {
        reply = (boost::format(kMethodNotFoundReply) % parsed.id).str();
        return;
    }

    // A client that asks faster than the engine reports gets the last progress again: after a
    // reply with 0.4 and no new feedback, the next get_status also says 0.4, with empty info and
    // error.
    if (mRecords.empty())
    {
        auto record = std::make_shared<ProgressRecord>();
        record->progress = mLastProgress;
        mRecords.push_back(record);
    }
    // This copy of the shared pointer keeps the record alive after pop_front.
    const RecordPointer oldest = mRecords.front();
    mRecords.pop_front();
    reply = makeResultReply(*oldest, parsed.id);
    mLastProgress = oldest->progress;
}

// Queues one blank record first and writes a failure at any checked step into it; handleRequest
// then sends that record as the reply to the load itself. If the run starts, the record stays
// blank and the reply shows progress 0.0 with no error.
void TorvexServer::load(const std::string& file, const std::string& passphrase, const std::string& port)
{
    // Drops what nobody fetched from an earlier run. The caller has already refused the load if a
    // run was still going on.
    mRecords.clear();
    auto record = std::make_shared<ProgressRecord>();
    mRecords.push_back(record);
    if (!mEngine)
    {
        record->error = "Unable to enable Torvex.";
        return;
    }

    int32_t result = mEngine->openFile(file, passphrase);
    if (result != 0)
    {
        record->error = mEngine->getResultText(result);
        return;
    }
    std::map<std::string, std::vector<std::string>> configurations;
    result = mEngine->getConfigurations(configurations);
    if (result != 0)
    {
        record->error = mEngine->getResultText(result);
        return;
    }
    // Only the first group in the map's key order is considered: with groups "a" and "b", the
    // first entry of "a" is used, and an empty "a" fails the load.
    if (configurations.empty() || configurations.begin()->second.empty())
    {
        record->error = "No target choices available for this file.";
        return;
    }
    const auto& [group, entries] = *configurations.begin();
    result = mEngine->setComInterface(group, entries.front());
    if (result != 0)
    {
        record->error = mEngine->getResultText(result);
        return;
    }
    mEngine->setPort(port);
    std::string unused;
    result = mEngine->prepareAction("program", unused);
    if (result == 0)
        result = mEngine->performAction([this](const std::string& feedback) { onFeedback(feedback); });
    // Covers a failure of either prepareAction or performAction; mBusy stays false, so the client
    // can send another load.
    if (result != 0)
    {
        record->error = mEngine->getResultText(result);
        return;
    }
    // Setting this after performAction cannot overwrite a quick finish: feedback is only posted to
    // the event loop, which is busy with this request, so the final element is processed later and
    // clears the flag then.
    mBusy = true;
}

// The queue is emptied first so that the "ok" record is the oldest one, which handleRequest then
// sends as the reply to this request.
void TorvexServer::shutdown()
{
    mRecords.clear();
    if (mEngine)
        mEngine->disable();
    auto record = std::make_shared<ProgressRecord>();
    record->info = "ok";
    mRecords.push_back(record);
    if (mTransport)
        mTransport->stop();
}

void TorvexServer::onFeedback(const std::string& feedback)
{
    // An engine thread: only the copy crosses onto the event loop.
    boost::asio::post(mEventLoop, [this, feedback] { processFeedback(feedback); });
}

// Turns each element of a feedback text into a record of its own, in order, for later get_status
// calls.
void TorvexServer::processFeedback(const std::string& feedback)
{
    for (const host::FeedbackElement& element : host::readFeedbackElements(feedback, true))
    {
        // A progress-only record nobody fetched yet is overtaken by the next one.
        if (!mRecords.empty())
        {
            // Only the front record can be dropped: with 0.2 waiting alone, a new 0.3 replaces it.
            // A front record with text or an error stays until fetched, and later records line up
            // behind it. Progress 1.0 is kept too, so the client gets to see completion.
            const ProgressRecord& oldest = *mRecords.front();
            if (oldest.error.empty() && oldest.info.empty() && oldest.progress != 1.0)
                mRecords.pop_front();
        }
        auto record = std::make_shared<ProgressRecord>();
        record->progress = element.progress;
        record->info = element.text;
        record->error = element.error;
        mRecords.push_back(record);
        // A new load is accepted from here on, although the final record may still wait in the
        // queue; such a load would clear it.
        if (element.isFinal())
            mBusy = false;
    }
}
