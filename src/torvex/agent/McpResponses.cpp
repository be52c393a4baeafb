// The response builders: JSON-RPC results and errors, and the tool results inside them, each one compact
// line.
#include "torvex/agent/McpServer.h"

#include "image/JsonParse.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace agent {

namespace {

using ResponseWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Passes the length explicitly, so a text with a NUL inside is written whole, where the
// pointer-only overload would stop at the NUL.
void writeText(ResponseWriter& writer, const std::string& text)
{
    writer.String(text.data(), rapidjson::SizeType(text.size()));
}

// {"jsonrpc":"2.0","id":id,<member>:<what writeBody writes>}
template <typename Body>
void writeResponse(const rapidjson::Value& id, const char* member, Body writeBody, std::string& response)
{
    // The response is put together in a local buffer and assigned at the end, which replaces
    // whatever the string held. Writer adds no line breaks of its own and escapes those inside
    // strings, so the result is always one line, as the transport's line framing needs.
    rapidjson::StringBuffer buffer;
    ResponseWriter writer(buffer);
    writer.StartObject();
    writer.Key("jsonrpc");
    writer.String("2.0");
    writer.Key("id");
    // Writes the id with the type it came with: 7 stays a number, "7" a string, and null stays
    // null.
    id.Accept(writer);
    writer.Key(member);
    // Must write exactly one JSON value, since a key has just been written and the object is
    // closed right after.
    writeBody(writer);
    writer.EndObject();
    response.assign(buffer.GetString(), buffer.GetSize());
}

// A tool result: {"content":[{"type":"text","text":text}],["structuredContent":...,]"isError":isError}.
template <typename Structured>
void writeToolResult(const rapidjson::Value& id, const std::string& text, Structured writeStructured, bool isError,
    std::string& response)
{
    // A tool's failure also travels under "result", with isError true; the "error" member is left
    // to makeErrorResponse.
    writeResponse(id, "result", [&](ResponseWriter& writer) {
        writer.StartObject();
        writer.Key("content");
        writer.StartArray();
        writer.StartObject();
        writer.Key("type");
        writer.String("text");
        writer.Key("text");
        writeText(writer, text);
        writer.EndObject();
        writer.EndArray();
        // Runs inside the open object, so the callback writes either nothing or a key followed by
        // its value.
        writeStructured(writer);
        writer.Key("isError");
        writer.Bool(isError);
        writer.EndObject();
    }, response);
}

} // namespace

void McpServer::makeResultResponse(const rapidjson::Value& id, const rapidjson::Value& result, std::string& response)
{
    writeResponse(id, "result", [&](ResponseWriter& writer) { result.Accept(writer); }, response);
}

// For failures of the request itself, with one of the codes from McpErrorCodes.h. A tool that ran
// and failed answers through the tool result builders instead.
void McpServer::makeErrorResponse(const rapidjson::Value& id, int64_t code, const std::string& message,
    std::string& response)
{
    writeResponse(id, "error", [&](ResponseWriter& writer) {
        writer.StartObject();
        writer.Key("code");
        writer.Int64(code);
        writer.Key("message");
        writeText(writer, message);
        writer.EndObject();
    }, response);
}

void McpServer::makeTextResult(const rapidjson::Value& id, const std::string& text, bool isError, std::string& response)
{
    // The empty callback leaves structuredContent out entirely, rather than writing it as null.
    writeToolResult(id, text, [](ResponseWriter&) {}, isError, response);
}

void McpServer::makeToolResult(const rapidjson::Value& id, const std::string& text, const rapidjson::Value& structured,
    bool isError, std::string& response)
{
    writeToolResult(id, text, [&](ResponseWriter& writer) {
        writer.Key("structuredContent");
        structured.Accept(writer);
    }, isError, response);
}

// Takes the result first and the id second, the reverse of the other builders. Both have the same
// type, so swapped arguments would still compile.
void McpServer::makeOkResult(const rapidjson::Value& result, const rapidjson::Value& id, std::string& response)
{
    // The result goes out twice: as JSON text for clients that read only content, and as a value
    // under structuredContent. A result of 5 gives the text "5" and {"ok":true,"result":5}.
    writeToolResult(id, toCompactJson(result), [&](ResponseWriter& writer) {
        writer.Key("structuredContent");
        writer.StartObject();
        writer.Key("ok");
        writer.Bool(true);
        writer.Key("result");
        result.Accept(writer);
        writer.EndObject();
    }, false, response);
}

// Reports refused arguments as a tool result with isError true, not as a JSON-RPC error. The
// message appears both as the text and under "error", and "refused" lets a client tell this case
// from other failures.
void McpServer::makeArgumentError(const rapidjson::Value& id, const std::string& message, std::string& response)
{
    writeToolResult(id, message, [&](ResponseWriter& writer) {
        writer.Key("structuredContent");
        writer.StartObject();
        writer.Key("ok");
        writer.Bool(false);
        writer.Key("error");
        writeText(writer, message);
        writer.Key("refused");
        writer.String("arguments");
        writer.EndObject();
    }, true, response);
}

} // namespace agent
