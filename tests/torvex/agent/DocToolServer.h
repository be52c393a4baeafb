#pragma once

#include "AgentTestFiles.h"

#include "torvex/agent/McpServer.h"

#include <rapidjson/document.h>

#include <string>

namespace agent_test {

// A server that is not started, with no engine: its documentation index is built from `corpus` (named by
// TORVEX_DOCS_CORPUS_DIR for the object's life) and the catalogue's tools are registered.
class DocToolServer
{
public:
    explicit DocToolServer(const std::string& corpus);

    std::string request(const std::string& line);
    std::string callLine(const std::string& tool, const std::string& arguments = "{}");
    ToolAnswer call(const std::string& tool, const std::string& arguments = "{}");

    ScopedEnvironment corpusSetting;
    agent::McpServer server;
};

// Writes a corpus: index.json with the given sections array, structured.json unless it is empty, and one
// body per (id, text) pair.
void writeCorpus(const TemporaryDirectory& corpus, const std::string& sectionsArray, const std::string& structured,
    const std::vector<std::pair<std::string, std::string>>& bodies = {});

} // namespace agent_test
