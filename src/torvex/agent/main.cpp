/*
 * Passes the command line to agent::runAgent and returns its result as the exit status.
 */
#include "torvex/agent/AgentEntry.h"

int main(int argc, char** argv)
{
    return agent::runAgent(argc, argv);
}
