#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace agent {

// What `register` takes from the command line; `mcp` ignores all of it.
struct RegisterOptions
{
    std::vector<std::string> hosts; // --host, in command-line order
    bool claude = false;
    bool codex = false;
    bool opencode = false;
    std::string dir;
    bool status = false;
    bool statusJson = false;
    bool print = false;
    bool vscode = false;
    bool dev = false;
    std::string project;
};

struct AgentCommandLine
{
    bool help = false;
    std::string command; // empty when none was given
    RegisterOptions registration;
};

// Every option parsed in one pass, whatever the command, and at most one positional argument (the
// command). Throws the parser's error (a std::exception) for anything it cannot take.
AgentCommandLine parseAgentCommandLine(int argc, const char* const argv[]);

// The usage text, each line flushed.
void printUsage(std::ostream& out);

} // namespace agent
