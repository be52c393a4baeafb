#include "torvex/cli/CliEntry.h"

#include "torvex/cli/CliOptions.h"
#include "torvex/cli/ToolOutput.h"
#include "torvex/cli/TorvexCommandLineInterface.h"
#include "torvex/host/EngineLibrary.h"
#include "torvex/impl/Torvex.h"
#include "utils/BoundedFile.h"

#include <boost/format.hpp>
#include <boost/program_options.hpp>

#include <atomic>
#include <csignal>
#include <iostream>
#include <memory>
#include <sstream>

namespace cli {

namespace po = boost::program_options;

namespace {

// The command object, published for the interrupt handler once it exists.
std::atomic<TorvexCommandLineInterface*> publishedCommandObject{nullptr};

extern "C" void onSignal(int signalNumber)
{
    if (signalNumber != SIGINT)
        return;
    if (TorvexCommandLineInterface* commandObject = publishedCommandObject.load())
        commandObject->onInterrupt();
}

void installInterruptHandler()
{
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
}

// A failure while reading the option file: its own status, and a text that never repeats a line of the
// file, which may hold a passphrase.
struct ConfigFileError
{
    std::string text;
};

void readConfigFile(const std::string& path, const po::options_description& description, po::variables_map& options)
{
    // Read whole first: a stream that fails midway (a read error, a file of no line ends such as /dev/zero)
    // would end the parse early as if the file ended there.
    std::string text;
    if (boundedfile::readFile(path, boundedfile::kOptionFileBytes, text) != boundedfile::Outcome::Read)
        throw ConfigFileError{"Unable to load config file."};
    std::istringstream file(text);
    try
    {
        po::store(po::parse_config_file(file, description, false), options);
        po::notify(options);
    }
    catch (const po::invalid_config_file_syntax& syntax)
    {
        throw ConfigFileError{syntax.get_option_name().empty()
                ? std::string("The config file holds a line that is not 'name = value'.")
                : "The config file holds an invalid line for " + syntax.get_option_name() + "."};
    }
    catch (const po::error& parseError)
    {
        throw ConfigFileError{parseError.what()};
    }
}

// The parser refuses "--name=" (nothing after the equal sign) but takes an empty token of its own as the
// value: "--name=" becomes "--name" "", so that both spellings give the empty text. Options that take no
// value keep the spelling the parser refuses with its own message.
std::vector<std::string> withEmptyValuesApart(const std::vector<std::string>& arguments,
    const po::options_description& description)
{
    std::vector<std::string> out;
    for (const std::string& argument : arguments)
    {
        const std::size_t equals = argument.find('=');
        const bool emptyValue = argument.rfind("--", 0) == 0 && equals > 2 && equals == argument.size() - 1;
        bool takesValue = false;
        if (emptyValue)
        {
            try
            {
                const po::option_description* option = description.find_nothrow(argument.substr(2, equals - 2), true);
                // An option of another stage is found by that stage.
                takesValue = option == nullptr || option->semantic()->max_tokens() > 0;
            }
            catch (const po::error&)
            {
                // An ambiguous abbreviation: the parser says so.
            }
        }
        if (!takesValue)
        {
            out.push_back(argument);
            continue;
        }
        out.push_back(argument.substr(0, equals));
        out.emplace_back();
    }
    return out;
}

bool given(const po::variables_map& options, const std::string& name)
{
    const auto found = options.find(name);
    return found != options.end() && !found->second.defaulted();
}

} // namespace

ParseOutcome parseCommandLine(const std::vector<std::string>& arguments, po::variables_map& options, int& exitStatus,
    std::ostream& err)
{
    exitStatus = 0;
    try
    {
        po::options_description firstStage;
        firstStage.add(generalOptions()).add(firstStageHiddenOptions());
        const po::parsed_options parsed = po::command_line_parser(withEmptyValuesApart(arguments, firstStage))
                                              .options(firstStage)
                                              .positional(firstStagePositionals())
                                              .allow_unregistered()
                                              .run();
        po::store(parsed, options);
        po::notify(options);

        // The command word has to come before every option.
        for (std::size_t i = 0; i < parsed.options.size(); ++i)
        {
            if (parsed.options[i].string_key != "command")
                continue;
            if (parsed.options[i].position_key >= 0 && i != 0)
            {
                err << "Invalid command syntax." << std::endl;
                exitStatus = 2;
                return ParseOutcome::Failed;
            }
            break;
        }

        if (options.count("help"))
            return ParseOutcome::Help;
        if (options.count("version"))
            return ParseOutcome::Version;
        if (!options.count("command"))
        {
            err << "Don't know what to do. Try --help." << std::endl;
            exitStatus = 2;
            return ParseOutcome::Failed;
        }

        const std::string command = options["command"].as<std::string>();
        if (!isKnownCommand(command))
        {
            err << "Invalid command: " << command << std::endl;
            exitStatus = 2;
            return ParseOutcome::Failed;
        }

        const CommandOptions commandSet = commandOptions(command);
        po::options_description secondStage;
        secondStage.add(generalOptions()).add(commandSet.hidden).add(commandSet.visible);
        options.clear();
        po::store(po::command_line_parser(withEmptyValuesApart(arguments, secondStage))
                      .options(secondStage)
                      .positional(commandSet.positionals)
                      .run(),
            options);
        po::notify(options);

        if (options.count("config-file"))
            readConfigFile(options["config-file"].as<std::string>(), secondStage, options);

        for (const auto& [former, current] : kFormerNames)
        {
            if (!given(options, former))
                continue;
            if (given(options, current))
            {
                err << boost::format("--%1% is the former name of --%2%; give one or the other.") % former % current
                    << std::endl;
                exitStatus = 2;
                return ParseOutcome::Failed;
            }
            const po::variable_value value = options.find(former)->second;
            options.erase(current);
            options.insert({current, value});
        }
        return ParseOutcome::Run;
    }
    catch (const ConfigFileError& error)
    {
        err << error.text << std::endl;
        exitStatus = 1;
    }
    catch (const po::unknown_option& error)
    {
        // The parser repeats the whole argument; a mistyped option may carry a passphrase after its "=".
        const std::string name = error.get_option_name();
        err << "unrecognised option '" << name.substr(0, name.find('=')) << "'" << std::endl;
        exitStatus = 2;
    }
    catch (po::ambiguous_option& error)
    {
        // Its text repeats the whole argument too: "--key=…" may be a keyset password.
        const std::string name = error.get_option_name();
        error.set_original_token(name.substr(0, name.find('=')));
        err << error.what() << std::endl;
        exitStatus = 2;
    }
    catch (const po::error& error)
    {
        err << error.what() << std::endl;
        exitStatus = 2;
    }
    return ParseOutcome::Failed;
}

int runCommandLine(int argc, char** argv)
{
    installInterruptHandler();
    reserveToolOutput(argc, argv);

    try
    {
        // The dynamic loader's lines are no output of the tool: they go where stray prints go.
        const host::GetInstanceFunction getInstance = host::loadEngineLibrary(std::cout, std::cerr);
        if (!getInstance)
            return 1;

        const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
        po::variables_map options;
        int exitStatus = 0;
        switch (parseCommandLine(arguments, options, exitStatus, std::cerr))
        {
        case ParseOutcome::Failed:
            return exitStatus;
        case ParseOutcome::Help:
            printHelp(toolOutput());
            return 0;
        case ParseOutcome::Version: {
            std::string version;
            getInstance()->getVersion(version);
            toolOutput() << version << std::endl;
            return 0;
        }
        case ParseOutcome::Run:
            break;
        }

        // Lives until the process ends; the interrupt handler may reach it at any moment.
        static TorvexCommandLineInterface commandObject;
        publishedCommandObject.store(&commandObject);
        Torvex* engine = getInstance();
        if (!engine)
        {
            std::cerr << "Error: the engine library gave no engine object." << std::endl;
            return 1;
        }
        if (commandObject.execute(*engine, options))
            return 0;
        std::cerr << "Error: " << commandObject.message() << std::endl;
        return commandObject.status();
    }
    catch (const std::exception& error)
    {
        std::cerr << error.what() << std::endl;
        return 1;
    }
}

} // namespace cli
