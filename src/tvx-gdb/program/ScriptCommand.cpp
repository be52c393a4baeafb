// tvx-gdb script: a Lua script, from a file, standard input or the command line, against the target behind
// a GDB server, with the symbols of an ELF file when asked.
#include "tvx-gdb/program/TvxGdbCommands.h"
#include "tvx-gdb/program/TvxGdbRun.h"
#include "tvx-gdb/program/TvxGdbWatchdogs.h"

#include "image/ElfData.h"
#include "tvx-gdb/GdbClient.h"
#include "tvx-gdb/script/GdbScript.h"
#include "utils/HomeDirectory.h"
#include "utils/PluginLibrary.h"

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

namespace po = boost::program_options;
namespace fs = boost::filesystem;

namespace tvxgdb
{

namespace
{

// Ties an ELF machine number to the family name shown in messages and to that family's unit size
// in bytes, which symbolsFitTarget compares with the client's lauSize.
struct SymbolFamily
{
    std::uint16_t machine;
    const char* family;
    int lauInBytes;
};

// The mismatch message in symbolsFitTarget names the target from its unit size alone (2 is C28x,
// else C29), so a new row here needs that choice extended as well.
constexpr SymbolFamily kSymbolFamilies[] = {
    {141, "C28x", 2},
    {146, "C29", 1},
};

// The source and the directory its modules are looked for in: the file's own, or the working directory for
// --eval and standard input (and for a file named without a directory).
bool readScriptSource(const po::variables_map& options, std::string& source, std::string& directory,
                      std::string& error)
{
    // Neither option has a default, so a non-zero count means it was given on the command line.
    const bool file = options.count("script") != 0;
    const bool eval = options.count("eval") != 0;
    if (file && eval)
    {
        error = "Specify either a script file or --eval, not both.";
        return false;
    }
    if (!file && !eval)
    {
        error = "No script given. Pass a file name, '-' to read standard input, or --eval.";
        return false;
    }
    // The error_code overload keeps a failing lookup from throwing; directory is then empty and
    // the script can still run.
    boost::system::error_code ignored;
    directory = fs::current_path(ignored).string();
    if (eval)
    {
        source = options["eval"].as<std::string>();
        return true;
    }
    const std::string path = options["script"].as<std::string>();
    if (path == "-")
    {
        // Reads up to end of input, so an interactive run waits here until the stream is closed.
        source.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        error = (boost::format("Unable to read the script file '%1%'.") % path).str();
        return false;
    }
    std::ostringstream text;
    // An empty file inserts nothing and sets failbit on text, yet str() still yields the empty
    // source, so the file counts as read.
    text << in.rdbuf();
    source = text.str();
    // "recipes/a.lua" gives "recipes", while "a.lua" has an empty parent and keeps the working
    // directory set above.
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty())
        directory = parent.string();
    return true;
}

// The script's own directory comes first, so its modules are listed ahead of those in ~/tvx and of
// the shipped ones. Without a home directory the list has two entries instead of three.
std::vector<std::string> moduleDirectories(const std::string& scriptDirectory, const std::string& programDirectory)
{
    std::vector<std::string> directories{scriptDirectory};
    if (const auto home = findHomeDirectory())
        directories.push_back((*home / "tvx").string());
    directories.push_back((fs::path(programDirectory) / "scripts").string());
    return directories;
}

// The symbol file must be built for the family of the target's unit size.
bool symbolsFitTarget(const GdbScript& host, const std::string& path, int lauSize, std::string& error)
{
    // host.elfData must be set; runAgainstServer tests it before calling.
    const std::uint16_t machine = host.elfData->getMachine();
    // Machine 141 with a unit size of 2 matches the first row and passes. Machine 141 with a size
    // of 1 stops at the same row with "built for C28x, and the target is a C29".
    for (const auto& family : kSymbolFamilies)
    {
        if (family.machine != machine)
            continue;
        if (family.lauInBytes == lauSize)
            return true;
        error = (boost::format("The symbol file '%1%' is built for %2%, and the target is a %3%; pass the .out file "
                               "of the application on the target.") %
                 path % family.family % (lauSize == 2 ? "C28x" : "C29"))
                    .str();
        return false;
    }
    error = (boost::format("The symbol file '%1%' is built for the ELF machine %2%, which is neither C28x nor C29.") %
             path % machine)
                .str();
    return false;
}

// Steps that need the server: connect, check the symbols against the target, run.
void runAgainstServer(GdbScript& host, const Connection& connection, int reportedLau, const std::string& elfPath,
                      const std::string& source, Outcome& outcome)
{
    const std::string channel = channelText(connection);
    auto client = std::make_shared<GdbClient>(channel, connection.littleEndian, connection.lauOption);
    if (!client->open())
    {
        outcome = Outcome{kConnection, "client", (boost::format("Unable to reach the GDB server at %1%.") % channel).str()};
        return;
    }
    // Declared after client, so it is destroyed first, while the object it refers to still exists,
    // on each return below.
    const ClientClose closer(*client);
    // Has to come before the symbol check, which reads client->lauSize.
    settleLauSize(*client, connection.lauOption, reportedLau);
    std::string error;
    if (host.elfData && !symbolsFitTarget(host, elfPath, client->lauSize, error))
    {
        outcome = Outcome{kUsage, "client", error};
        return;
    }
    // 0 is success, 1 becomes a target error, and other values become a script error with the
    // host's message.
    const int run = host.runScript(client, source);
    if (run != 0)
        outcome = Outcome{run == 1 ? kTargetError : kScriptError, "client", host.errorMessage};
    // Called after good and failed scripts alike, while closer has not yet been destroyed.
    statusAfterRun(*client, channel, outcome);
}

} // namespace

// Checks the options and input files before launching anything, so a usage error costs no server
// start. Once the server is up, failures are stored in outcome instead of returned, so that the
// stop calls and the final report at the end are reached.
int runScript(const po::variables_map& options)
{
    // Done first so that later output on stdout cannot mix with the document, and so that the
    // failWith calls below can write one.
    const bool json = options["json"].as<bool>();
    if (json)
        reserveStandardOutput();
    Connection connection;
    std::string error;
    if (!readConnection(options, connection, error))
        return failWith(Outcome{kUsage, "client", error});
    const int timeoutMs = options["timeout"].as<int>();
    if (timeoutMs < 0)
        return failWith(Outcome{kUsage, "client", "Invalid --timeout; expecting a number of milliseconds, 0 for none."});
    std::string source;
    std::string scriptDirectory;
    if (!readScriptSource(options, source, scriptDirectory, error))
        return failWith(Outcome{kUsage, "client", error});
    // An empty path stands for "no symbols", whether --elf is absent or given as an empty text.
    const std::string elfPath = options.count("elf") ? options["elf"].as<std::string>() : "";
    if (!elfPath.empty() && !checkSymbolFile(elfPath, error))
        return failWith(Outcome{kUsage, "client", error});

    // Created before the server starts so that the bound covers the start, but after the script
    // was read, so waiting on standard input does not count.
    TimeoutWatchdog watchdog(timeoutMs);
    ServerStart server;
    Outcome outcome;
    if (!server.start(connection, timeoutMs, outcome))
        return failWith(outcome);

    // Lives outside the try block because finishRun reads it afterwards; it is still null when its
    // construction throws.
    std::unique_ptr<GdbScript> host;
    try
    {
        const std::string programDirectory = PluginLibrary::ownBinaryDirectory();
        host = std::make_unique<GdbScript>(moduleDirectories(scriptDirectory, programDirectory), programDirectory);
        // Symbols are loaded before the connection is made, so an unreadable ELF file ends the run
        // without touching the target.
        if (!elfPath.empty() && !host->loadSymbols(elfPath))
            outcome = Outcome{kFailure, "client", host->errorMessage};
        else
            runAgainstServer(*host, connection, server.reportedLau(), elfPath, source, outcome);
    }
    catch (const std::exception& exception)
    {
        // Replaces whatever outcome was set before the throw, and lets control go on to the stop
        // calls.
        outcome = Outcome{kFailure, "client", (boost::format("Exception: %1%") % exception.what()).str()};
    }
    catch (...)
    {
        outcome = Outcome{kFailure, "client", "Exception of unknown type."};
    }
    // The server is stopped while the watchdog is still active, so a shutdown that hangs stays
    // within the bound.
    server.stop();
    watchdog.stop();
    return finishRun(outcome, host.get(), false, timeoutMs);
}

} // namespace tvxgdb
