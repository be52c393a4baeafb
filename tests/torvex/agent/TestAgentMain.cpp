// tvx-agent with the test build's own tools after the catalogue.
#include "TestTools.h"

#include "torvex/agent/AgentEntry.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    const char* tools = std::getenv("TORVEX_GDB_TOOLS_DIR");
    return agent::runAgent(argc, argv, agent_test::testTools(tools ? tools : "."));
}
