// tvx-agent with the test build's own tools after the catalogue.
#include "TestTools.h"

#include "torvex/agent/AgentEntry.h"

int main(int argc, char** argv)
{
    return agent::runAgent(argc, argv, agent_test::testTools());
}
