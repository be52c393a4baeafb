// tvx-agent's documentation tools over any structured document: the input, split at its first NUL byte,
// is structured.json (beside a fixed two-section index) and an argument value. Each of the seven tools,
// the prompt and the section resource gets a request with that value in each of its arguments; every reply
// is one JSON-RPC 2.0 object on one line, and a tools/call is answered with a tool result or an error.
#include "FuzzScratchFolder.h"

#include "image/JsonParse.h"
#include "torvex/agent/McpServer.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

const char* const kIndex =
    R"({"schema_version":1,"source":"docs","source_hash":"h","sections":[)"
    R"({"id":"1","title":"Error codes","label":"error-codes","level":1,"path":[],"xrefs":["2"]},)"
    R"({"id":"2","title":"load","label":"load","level":2,"path":["tvx-cli"],"xrefs":[]}]})";

// The corpus folder, with the index and a body written once and named by TORVEX_DOCS_CORPUS_DIR; each
// input rewrites structured.json.
const FuzzScratchFolder& toolCorpus()
{
    static const FuzzScratchFolder folder("doc-tools");
    static const bool written = [] {
        boost::filesystem::create_directories(folder.path / "sections");
        std::ofstream(folder.path.string() + "/index.json", std::ios::binary) << kIndex;
        std::ofstream(folder.path.string() + "/sections/1.md", std::ios::binary) << "# Error codes\n";
        return ::setenv("TORVEX_DOCS_CORPUS_DIR", folder.path.string().c_str(), 1) == 0;
    }();
    if (!written)
        abort();
    return folder;
}

bool isResponse(const std::string& reply, bool toolCall)
{
    rapidjson::Document document;
    if (reply.find('\n') != std::string::npos || !parseStrictJson(document, reply) || !document.IsObject())
        return false;
    const auto version = document.FindMember("jsonrpc");
    if (version == document.MemberEnd() || version->value != "2.0" || !document.HasMember("id"))
        return false;
    if (!toolCall || !document.HasMember("result"))
        return true;
    const rapidjson::Value& result = document["result"];
    return result.IsObject() && result.HasMember("content") && result["content"].IsArray() &&
           result["content"].Size() == 1 && result.HasMember("isError") && result["isError"].IsBool();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = std::min(input.find('\0'), input.size());
    const std::string value = split < input.size() ? input.substr(split + 1) : "\"load\"";
    std::ofstream(toolCorpus().path.string() + "/structured.json", std::ios::binary | std::ios::trunc)
        << input.substr(0, split);

    agent::McpServer server;
    server.prepareTools(nullptr);
    const struct
    {
        const char* method;
        std::string params;
        bool toolCall;
    } requests[] = {
        {"tools/call", R"({"name":"capabilities"})", true},
        {"tools/call", R"({"name":"search_docs","arguments":{"query":)" + value + "}}", true},
        {"tools/call", R"({"name":"search_docs","arguments":{"query":"load","top_k":)" + value + "}}", true},
        {"tools/call", R"({"name":"get_section","arguments":{"section_id":)" + value + "}}", true},
        {"tools/call", R"({"name":"list_sections","arguments":{"prefix":)" + value + "}}", true},
        {"tools/call", R"({"name":"lookup_error_code","arguments":{"code":)" + value + "}}", true},
        {"tools/call", R"({"name":"lookup_command","arguments":{"name":)" + value + "}}", true},
        {"tools/call", R"({"name":"lookup_api_function","arguments":{"name":)" + value + "}}", true},
        {"prompts/get", R"({"name":"using_torvex_docs","arguments":{"question":)" + value + "}}", false},
        {"resources/read", R"({"uri":)" + value + "}", false},
    };
    for (const auto& request : requests)
    {
        std::string reply;
        server.onRequest(std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + request.method + R"(","params":)" +
                             request.params + "}",
            reply);
        if (!isResponse(reply, request.toolCall))
            abort();
    }
    return 0;
}
