// seccfg_schema as the deliverable serves it: the reference file packaged beside the program of the build
// tree, and the packaging fault of an installation without it.
#include "../AgentSession.h"

#include "../../cli/CliProcess.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

namespace agent_test {

namespace {

// The seccfg_schema answer of a fresh agent process.
ToolAnswer schemaAnswer(const std::string& program)
{
    TemporaryDirectory home;
    AgentSession session(program, {"mcp"}, {{"HOME", home.path().string()}});
    session.sendLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"seccfg_schema"}})");
    std::string line;
    EXPECT_TRUE(session.readLine(line)) << session.errorText();
    session.closeInput();
    session.readToEnd();
    EXPECT_EQ(session.wait(), 0);
    ToolAnswer answer = readToolAnswer(line);
    EXPECT_TRUE(answer.wellFormed) << line;
    return answer;
}

} // namespace

TEST(SeccfgSchemaProcess, TheBuildTreeServesThePackagedReference)
{
    const ToolAnswer answer = schemaAnswer(std::string(TVX_BIN_DIR) + "/tvx-agent");
    EXPECT_FALSE(answer.isError) << answer.text;
    EXPECT_EQ(answer.text, hextest::readFile(std::string(TVX_SOURCE_DIR) + "/docs/reference/seccfg-schema.md"));
    EXPECT_TRUE(answer.structured.IsNull());
}

TEST(SeccfgSchemaProcess, AnInstallationWithoutTheReferenceSaysSo)
{
    const CliStage stage(CliStage::Engine::Fake, "tvx-agent");
    ASSERT_FALSE(boost::filesystem::exists(stage.directory() + "/tvx-agent-share/reference/seccfg-schema.md"));
    const ToolAnswer answer = schemaAnswer(stage.program());
    EXPECT_TRUE(answer.isError);
    EXPECT_EQ(answer.text, "seccfg schema reference not found (packaging issue).");
}

} // namespace agent_test
