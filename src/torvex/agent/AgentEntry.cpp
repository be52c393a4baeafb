#include "torvex/agent/AgentEntry.h"

#include "torvex/agent/AgentOptions.h"
#include "torvex/agent/RegisterCommand.h"
#include "utils/InterruptWaiter.h"
#include "utils/ReservedStdout.h"

#include <boost/format.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace agent {

namespace {

// A C stream on a copy of the standard output the program was started with; the process's standard-output
// stream (which leads to standard error by now) when there is none.
std::FILE* protocolStream()
{
    const int kept = reportDescriptor();
    const int copy = kept < 0 ? -1 : fcntl(kept, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (copy >= 0)
    {
        if (std::FILE* stream = fdopen(copy, "wb"))
            return stream;
        close(copy);
    }
    return stdout;
}

int runMcp(const McpServer::ToolSetup& extraTools)
{
    // Before the server's threads start, so that they inherit the blocked SIGINT; queueing the shutdown
    // is no work for a signal handler.
    startInterruptWaiter([] { McpServer::instance().requestStop(); });
    McpServer& server = McpServer::instance();
    try
    {
        if (!server.start(protocolStream(), extraTools))
        {
            std::cerr << server.lastError() << std::endl;
            return 1;
        }
    }
    catch (const std::exception& error)
    {
        // No thread to be had, or no memory: the server did not start.
        std::cerr << "Unable to start the MCP server: " << error.what() << std::endl;
        return 1;
    }
    server.join();
    return 0;
}

} // namespace

int runAgent(int argc, char** argv, const McpServer::ToolSetup& extraTools)
{
    // Standard output carries the protocol only: from here on a stray print lands on standard error.
    redirectStdoutForReport();
    AgentCommandLine commandLine;
    try
    {
        commandLine = parseAgentCommandLine(argc, argv);
    }
    catch (const std::exception& error)
    {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    if (commandLine.help || commandLine.command.empty())
    {
        printUsage(reportStream());
        return 0;
    }
    if (commandLine.command == "register")
        return runRegister(commandLine.registration);
    if (commandLine.command == "mcp")
        return runMcp(extraTools);
    std::cerr << boost::format("Unknown command: %1%") % commandLine.command << std::endl;
    printUsage(reportStream());
    return 1;
}

} // namespace agent
