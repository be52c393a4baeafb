// The program's start: the watchdogs, the two passes over the command line and the command's run.
#include "tvx-gdb/program/TvxGdbEntry.h"

#include "tvx-gdb/program/TvxGdbCommands.h"
#include "tvx-gdb/program/TvxGdbOptions.h"
#include "tvx-gdb/program/TvxGdbReport.h"
#include "tvx-gdb/program/TvxGdbWatchdogs.h"

#include <boost/program_options.hpp>

#include <iostream>

#include <pthread.h>
#include <signal.h>

namespace po = boost::program_options;

namespace tvxgdb
{

namespace
{

// The first pass: the general options and the command, whatever else the line holds. Returns -1 when the
// command is to run, else the status to end with.
int readCommand(int argc, char** argv, std::string& command)
{
    po::options_description options = generalOptions();
    options.add_options()("command", po::value<std::string>())("rest", po::value<std::vector<std::string>>());
    po::positional_options_description positional;
    positional.add("command", 1).add("rest", -1);
    const po::parsed_options parsed =
        po::command_line_parser(argc, argv).options(options).positional(positional).allow_unregistered().run();
    po::variables_map values;
    po::store(parsed, values);

    for (std::size_t i = 0; i < parsed.options.size(); ++i)
        if (parsed.options[i].string_key == "command" && i != 0)
            return failUsage(argc, argv, "Invalid command syntax.");
    if (values.count("help"))
    {
        std::cout << helpText() << std::flush;
        return kSuccess;
    }
    if (values.count("version"))
    {
        std::cout << kVersion << std::endl;
        return kSuccess;
    }
    if (!values.count("command"))
        return failUsage(argc, argv, "No command given. Try --help.");
    command = values["command"].as<std::string>();
    if (command != "script" && command != "load" && command != "symbols")
        return failUsage(argc, argv, "Invalid command: " + command);
    return -1;
}

int runCommand(int argc, char** argv, const std::string& command)
{
    po::positional_options_description positional;
    const po::options_description options = commandOptions(command, positional);
    po::variables_map values;
    po::store(po::command_line_parser(argc, argv).options(options).positional(positional).run(), values);
    po::notify(values);
    if (command == "symbols")
        return runSymbols(values);
    if (command == "script")
        return runScript(values);
    return runLoad(values);
}

} // namespace

int runTvxGdb(int argc, char** argv)
{
    // A write to a standard stream whose reader has gone (a parent that died with our pipes) fails instead
    // of ending the program, which still stops its server and ends with its own status.
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
    // SIGINT is blocked before any other thread exists, so that every thread inherits the block.
    watchInterrupts();
    watchParentFromEnvironment();
    try
    {
        std::string command;
        const int status = readCommand(argc, argv, command);
        if (status >= 0)
            return status;
        return runCommand(argc, argv, command);
    }
    catch (const po::error& error)
    {
        return failUsage(argc, argv, error.what());
    }
    catch (const std::exception& error)
    {
        writeErrorLine(error.what());
        return kFailure;
    }
    catch (...)
    {
        writeErrorLine("Exception of unknown type.");
        return kFailure;
    }
}

} // namespace tvxgdb
