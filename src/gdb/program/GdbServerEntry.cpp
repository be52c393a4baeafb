// The server program's start-up, its run until Ctrl-C or the last client's departure, and its end.
#include "gdb/program/GdbServerEntry.h"

#include "gdb/action/GdbServerAction.h"
#include "gdb/program/GdbServerTexts.h"
#include "image/JsonParse.h"
#include "torvex/targets/TorvexConfigurator.h"
#include "utils/InterruptWaiter.h"
#include "utils/ReservedStdout.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>
#include <boost/program_options.hpp>

#include <unistd.h>

#include <atomic>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace po = boost::program_options;
namespace fs = boost::filesystem;

namespace gdbserver
{

namespace
{

constexpr unsigned kHelpLineLength = 80;
constexpr unsigned kHelpDescriptionColumn = 40;
constexpr unsigned int kDefaultServerPort = 3334;

// The current action; serverMutex guards it against the Ctrl-C path, which only ever tries the lock.
std::unique_ptr<GdbServerAction> GdbServer;
std::mutex serverMutex;
// Set on the Ctrl-C thread and read by runGdbServer without serverMutex, hence atomic. It stays
// set, so every later check of the exit status still sees the interrupt.
std::atomic<bool> interruptRequested{false};

// The steps of a Ctrl-C. They run on a thread of their own, not in signal context: interrupting the action
// takes locks of the I/O machinery, which a handler could find held by the very thread it interrupted.
void onInterrupt()
{
    // exchange returns the earlier value, so the first Ctrl-C goes on and a second one ends the
    // process at once, without destructors, even when the graceful path hangs.
    if (interruptRequested.exchange(true))
        _exit(kInterrupted);
    // A failed try means the action is being created or destroyed at this moment. Waiting for it
    // could block the exit, so the process ends directly, as it does when no action exists yet.
    std::unique_lock<std::mutex> lock(serverMutex, std::try_to_lock);
    if (!lock.owns_lock() || !GdbServer)
        _exit(kInterrupted);
    std::cerr << "\nGDB server gracefully exiting..." << std::endl;
    // The lock is still held here, which keeps destroyServer from deleting the action in the
    // middle of this call.
    GdbServer->interrupt();
}

void log_handler(std::string line)
{
    std::cerr << line << std::endl;
}

// Waits for an onInterrupt that is still using the action. While the reset runs, a new Ctrl-C
// finds the lock taken and exits directly.
void destroyServer()
{
    std::lock_guard<std::mutex> lock(serverMutex);
    GdbServer.reset();
}

int usageError(const std::string& message)
{
    std::cerr << "Error: " << message << std::endl;
    return kUsage;
}

// The server options document: the chip definition and where things are.
bool buildServerOptions(const std::string& chipText, const std::string& ccsBase, const std::string& target,
                        const fs::path& dataDir, std::string& options)
{
    // The chip text goes in unquoted, so it must be JSON itself: {"a":1} becomes {"chip":{"a":1}}.
    // Text that does not parse gives false and leaves the caller's options untouched.
    rapidjson::Document document;
    if (!parseJsonObject(document, (boost::format("{\"chip\":%1%}") % chipText).str()))
        return false;
    auto& allocator = document.GetAllocator();
    // Passing the allocator to rapidjson::Value copies the characters. The data directory below
    // needs this, as its string is a temporary that dies at the end of the statement.
    document.AddMember("ccs_base_dir", rapidjson::Value(ccsBase.c_str(), allocator), allocator);
    document.AddMember("configuration_name", rapidjson::Value(target.c_str(), allocator), allocator);
    document.AddMember("target_data_dir", rapidjson::Value(dataDir.string().c_str(), allocator), allocator);
    options = toCompactJson(document);
    return true;
}

} // namespace

int runGdbServer(int argc, char** argv)
{
    // Comes before the options are read, so a Ctrl-C during start-up already reaches onInterrupt,
    // which finds no action and ends with kInterrupted.
    startInterruptWaiter(onInterrupt);
    redirectStdoutForReport();

    po::options_description visible(
        "tvx-gdb-server --ccs-base-path=<ccs-base-path> [options] <target> <emu-port>\noptions", kHelpLineLength,
        kHelpDescriptionColumn);
    visible.add_options()("help", "produce help message")("version", "print the version")(
        "server-port", po::value<unsigned int>()->default_value(kDefaultServerPort), "server port")(
        "ccs-base-path", po::value<std::string>(), "CCS base path")("non-intrusive", "non-intrusive attach")(
        "single", "single session")("core", po::value<int>(), "initial CPU core (C29: 1, 2 or 3)");
    // Kept apart from the visible options so that the help does not list the positional arguments
    // as switches, while the parser still knows both.
    po::options_description hidden;
    hidden.add_options()("target", po::value<std::string>(), "target configuration")(
        "emu-port", po::value<std::string>(), "emulator port");
    po::options_description all;
    all.add(visible).add(hidden);
    po::positional_options_description positional;
    // One value is allowed for each name. A third bare argument makes the parser throw, which ends
    // in usageError below.
    positional.add("target", 1).add("emu-port", 1);

    po::variables_map options;
    try
    {
        po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), options);
        po::notify(options);
    }
    catch (const std::exception& error)
    {
        return usageError(error.what());
    }
    // Help and version are answered before the checks for required arguments, so both work on a
    // command line that has nothing else.
    if (options.count("help"))
    {
        reportStream() << helpText(visible) << std::flush;
        return kSuccess;
    }
    if (options.count("version"))
    {
        reportStream() << kVersion << std::endl;
        return kSuccess;
    }
    if (!options.count("ccs-base-path"))
        return usageError("Please specify ccs-base-path.");
    if (!options.count("target"))
        return usageError("Please specify target.");
    if (!options.count("emu-port"))
        return usageError("Please specify emu-port.");
    const unsigned int serverPort = options["server-port"].as<unsigned int>();
    if (serverPort < 1 || serverPort > 65535)
        return usageError("Invalid server port; expecting 1 to 65535.");
    std::optional<int> core;
    if (options.count("core"))
    {
        core = options["core"].as<int>();
        if (*core < 1 || *core > 3)
            return usageError("Invalid core; expecting 1, 2 or 3.");
    }
    const std::string ccsBase = options["ccs-base-path"].as<std::string>();
    const std::string target = options["target"].as<std::string>();
    const std::string emuPortTyped = options["emu-port"].as<std::string>();
    const bool nonIntrusive = options.count("non-intrusive") > 0;
    const bool single = options.count("single") > 0;

    // The link names the running executable, so the definitions are found beside it whatever the
    // working directory: /opt/tvx/server leads to /opt/tvx/targets.
    const fs::path dataDir = fs::read_symlink("/proc/self/exe").parent_path() / "targets";
    TorvexConfigurator catalogue;
    if (!catalogue.loadTargetDefinitions(dataDir))
    {
        std::cerr << "Error: Unable to load target definitions: " << catalogue.mLastError << std::endl;
        return kFailure;
    }
    catalogue.setBinaryFile("dummy.out", std::string());
    std::vector<std::string> names;
    catalogue.getConfigNames(std::list<std::string>{"jtag"}, names, false);
    std::string chipText;
    // A name that is not in the JTAG list is never activated. It leaves chipText empty and so
    // falls into the branch below that lists the available names.
    if (std::find(names.begin(), names.end(), target) != names.end())
    {
        if (!catalogue.activate(target))
        {
            std::cerr << "Error: " << catalogue.mLastError << std::endl;
            return kFailure;
        }
        // recipe and banner are there to receive output of getTargetConfig; the chip text alone is
        // used afterwards.
        std::string recipe;
        std::string banner;
        catalogue.getTargetConfig(recipe, chipText, banner);
    }
    if (chipText.empty())
    {
        std::cerr << "Error: Unable to retrieve target definition for '" << target << "'.\n"
                  << "Available JTAG targets:\n";
        for (const auto& name : names)
            std::cerr << "  " << name << "\n";
        std::cerr << std::flush;
        return kUsage;
    }
    std::string serverOptions;
    if (!buildServerOptions(chipText, ccsBase, target, dataDir, serverOptions))
    {
        std::cerr << "Error: Unable to read settings." << std::endl;
        return kFailure;
    }
    // The typed text is kept unchanged for the ready record; the copy may gain a port option
    // object.
    std::string emuPort = emuPortTyped;
    if (core)
    {
        // An option object starts with ":{", so finding it means the user has already chosen what
        // to attach to.
        if (emuPort.find(":{") != std::string::npos)
            return usageError(
                "Pass --core or a port option object, not both; each selects what the server attaches to.");
        // With xds110 and --core=3 this gives xds110:{"core":3}, the same form a user may type.
        emuPort += ":{\"core\":" + std::to_string(*core) + "}";
    }

    // This thread uses the action through a plain pointer and without the lock. That holds because
    // destroyServer is called from this thread alone, and it lets onInterrupt take the lock during
    // the long calls below.
    GdbServerAction* action = nullptr;
    {
        std::lock_guard<std::mutex> lock(serverMutex);
        GdbServer = std::make_unique<GdbServerAction>();
        action = GdbServer.get();
    }
    if (!action->prepareToRun(emuPort, serverPort, nonIntrusive, serverOptions))
    {
        std::cerr << "Error: " << action->errorString << std::endl;
        // The status is worked out before destroyServer, since errorKind lives in the action. An
        // interrupted preparation can also look like a failure, so the interrupt takes precedence
        // over the failure class.
        const int status = interruptRequested ? kInterrupted : exitStatusForFailure(action->errorKind);
        destroyServer();
        return status;
    }
    // A Ctrl-C may arrive too late to make the preparation fail. Without this check the server
    // would go on to start.
    if (interruptRequested)
    {
        action->cancel();
        destroyServer();
        return kInterrupted;
    }
    if (!nonIntrusive && action->targetHaltedAtAttach)
        std::cerr << "Target halted on attach; pass --non-intrusive to observe a running target." << std::endl;
    action->run(log_handler);
    // Set before the ready record is written, because a client may connect as soon as it has read
    // the record.
    if (single)
        action->stopAfterSessionClose();

    ReadyRecord record;
    record.port = serverPort;
    record.target = target;
    // Records the port as typed, without the object added for --core; the core has its own field.
    record.emuPort = emuPortTyped;
    record.nonIntrusive = nonIntrusive;
    record.core = core;
    record.lauSize = action->lauSize;
    reportStream() << readyRecordText(record) << std::endl;
    std::cerr << "GDB server started. Press Ctrl-C to abort." << std::endl;

    if (single)
        action->cancelAfterSessionClose();
    action->join();
    if (interruptRequested)
        action->cancel();
    // Has to be read before destroyServer deletes the action.
    if (action->targetHaltedAtRelease)
        std::cerr << "The target was halted at exit; the probe releases it, and it runs again." << std::endl;
    destroyServer();
    // Tells an end by Ctrl-C from one where join returned because the session work was over.
    return interruptRequested ? kInterrupted : kSuccess;
}

} // namespace gdbserver
