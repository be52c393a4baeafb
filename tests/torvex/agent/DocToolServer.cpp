/*
 * Puts request lines straight into an agent::McpServer and reads its reply from a string, with no
 * engine behind it. call goes through callLine and request, then readToolAnswer unpacks the reply.
 * A corpus must be written before the object is made, because the constructor prepares the tools.
 */
#include "DocToolServer.h"

#include "McpTestServer.h"

#include "image/JsonParse.h"


namespace agent_test {

DocToolServer::DocToolServer(const std::string& corpus) : corpusSetting("TORVEX_DOCS_CORPUS_DIR", corpus)
{
    server.prepareTools(nullptr);
}

std::string DocToolServer::request(const std::string& line)
{
    // Not empty, so a request that leaves the reply untouched cannot pass for an empty answer.
    std::string reply = "left over";
    server.onRequest(line, reply);
    return reply;
}

std::string DocToolServer::callLine(const std::string& tool, const std::string& arguments)
{
    return request(toolCall("1", tool, arguments));
}

ToolAnswer DocToolServer::call(const std::string& tool, const std::string& arguments)
{
    return readToolAnswer(callLine(tool, arguments));
}

void writeCorpus(const TemporaryDirectory& corpus, const std::string& sectionsArray, const std::string& structured,
    const std::vector<std::pair<std::string, std::string>>& bodies)
{
    writeBelow(corpus, "index.json",
        R"({"schema_version":1,"source":"docs","source_hash":"abc","sections":)" + sectionsArray + "}");
    if (!structured.empty())
        writeBelow(corpus, "structured.json", structured);
    for (const auto& [id, text] : bodies)
        writeBelow(corpus, "sections/" + id + ".md", text);
}

} // namespace agent_test
