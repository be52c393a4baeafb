// The GDB tool runner's tvx-gdb runs: scripts against a one-shot server, the session's or a named port,
// and the symbol table commands.
#include "torvex/agent/gdb/GdbToolRunner.h"

#include "tvx-gdb/launcher/GdbServerLauncher.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <cstdlib>

namespace fs = boost::filesystem;

namespace agent
{

namespace
{

const char* const kClientName = "tvx-gdb";

// The program's path in the tools directory, when anything exists there.
bool presentTool(const char* name, std::string& path)
{
    path = (fs::path(GdbToolRunner::toolsDirectory()) / name).string();
    // Selects the overload that does not throw; a path that cannot be examined counts as absent.
    boost::system::error_code ignored;
    return fs::exists(path, ignored);
}

std::string notFound(const std::string& name, const std::string& path)
{
    return name + " not found at " + path + "; the GDB tooling ships next to tvx-agent.";
}

} // namespace

// The canceller exists from construction on, because canceller() dereferences it without a check.
GdbToolRunner::GdbToolRunner() : mCanceller(std::make_unique<subprocess::SubprocessCanceller>())
{
    // A new rapidjson document is null; this makes it an empty object before any session has
    // filled it.
    mSessionInfo.SetObject();
}

// Defined here because the header only forward-declares GdbServerLauncher, and deleting the
// launcher needs the complete type.
GdbToolRunner::~GdbToolRunner()
{
    stopSessionQuietly();
}

std::string GdbToolRunner::toolsDirectory()
{
    const char* configured = std::getenv("TORVEX_GDB_TOOLS_DIR");
    if (configured && *configured)
        return configured;
    boost::system::error_code error;
    // The link is read anew at each call, and a failure is thrown since no directory could be
    // named instead.
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error)
        throw fs::filesystem_error("boost::dll::program_location() failed", error);
    return program.parent_path().string();
}

// Picks the server in a fixed order: a session id wins over a port, and a port over target and
// probe. Only the last case starts a server, for this run alone. The cases differ in the port, the
// LAU size and the server command; the rest of the command line is shared.
bool GdbToolRunner::runScript(const Connection& connection, const std::string& script, int timeoutMs,
                              RunOutcome& outcome)
{
    outcome.reset();
    std::string client;
    if (!presentTool(kClientName, client))
    {
        outcome.error = notFound(kClientName, client);
        return false;
    }
    std::vector<std::string> args{"script", "--json"};
    int port = 0;
    int lauSize = 0;
    if (!connection.sessionId.empty())
    {
        std::string ended;
        // Asked before the general test below, so that a session whose server has exited is
        // reported with that reason and not as an unknown id. The ids are compared first, so a
        // call with another id does not touch the active session.
        if (connection.sessionId == mSessionId && checkSessionEnded(ended))
        {
            outcome.error = ended;
            return false;
        }
        if (!mLauncher || connection.sessionId != mSessionId)
        {
            outcome.error = "No active GDB session named '" + connection.sessionId +
                            "'. Start one with gdb_session_start, or pass 'target' and 'emu_port' for a one-shot run.";
            return false;
        }
        port = mSessionPort;
        // The call's own size wins: with 2 in the session, a call with 0 uses 2 and a call with 1
        // uses 1.
        lauSize = connection.lauSize > 0 ? connection.lauSize : mSessionLauInBytes;
    }
    else if (connection.port > 0)
    {
        port = connection.port;
        lauSize = connection.lauSize > 0 ? connection.lauSize : 0;
    }
    else
    {
        lauSize = connection.lauSize > 0 ? connection.lauSize : 0;
        if (connection.target.empty() || connection.emuPort.empty())
        {
            outcome.error = "Provide 'target' and 'emu_port' (see list_targets and list_ports), or a 'session_id' "
                            "from gdb_session_start, or the 'port' of a running GDB server.";
            return false;
        }
        // The emulator port "sim" needs no probe software, so it is the one that works without the
        // path.
        if (connection.ccsBasePath.empty() && connection.emuPort != "sim")
        {
            outcome.error = "ccs-base-path is not set; reaching a JTAG probe needs a TI EmuPack. Configure it with "
                            "set_ccs_base_path.";
            return false;
        }
        // Chosen here and not by the server, because the server command and the client's --port
        // must carry the same number.
        port = findFreePort();
        if (port == 0)
        {
            outcome.error = "Unable to find a free TCP port for the GDB server.";
            return false;
        }
        // Never halts the target, and ends with the run's one client session.
        args.push_back("--server-cmd=tvx-gdb-server " + serverArguments(connection, port, true, true));
    }
    args.push_back("--port");
    args.push_back(std::to_string(port));
    // With 0 the option is left out and the size is inferred.
    if (lauSize > 0)
    {
        args.push_back("--lausize");
        args.push_back(std::to_string(lauSize));
    }
    if (!connection.elf.empty())
    {
        args.push_back("--elf");
        args.push_back(connection.elf);
    }
    // The script travels over standard input, so it needs no temporary file and no quoting.
    args.push_back("-");
    return runClient(client, args, script, timeoutMs, outcome);
}

// The common start of both symbol commands: fills the program path and the leading arguments, to
// which the callers append their options and then the file.
bool GdbToolRunner::prepareSymbolsRun(std::vector<std::string>& args, std::string& program, RunOutcome& outcome)
{
    outcome.reset();
    if (!presentTool(kClientName, program))
    {
        outcome.error = notFound(kClientName, program);
        return false;
    }
    // Symbol runs read a file and use no target. Set after the reset so that the reset cannot undo
    // it.
    outcome.targetHint = false;
    args = {"symbols", "--json"};
    return true;
}

bool GdbToolRunner::listSymbols(const std::string& file, const std::string& filter, bool includeLocal, int limit,
                                int timeoutMs, RunOutcome& outcome)
{
    std::vector<std::string> args;
    std::string program;
    if (!prepareSymbolsRun(args, program, outcome))
        return false;
    if (includeLocal)
        args.push_back("--all");
    if (!filter.empty())
    {
        args.push_back("--filter");
        args.push_back(filter);
    }
    args.push_back("--limit");
    // The limit is passed on as given, without a range check here.
    args.push_back(std::to_string(limit));
    args.push_back(file);
    return runClient(program, args, "", timeoutMs, outcome);
}

// Shares the symbols command with listSymbols; --name is what asks for a single symbol.
bool GdbToolRunner::lookupSymbol(const std::string& file, const std::string& name, int timeoutMs, RunOutcome& outcome)
{
    std::vector<std::string> args;
    std::string program;
    if (!prepareSymbolsRun(args, program, outcome))
        return false;
    args.push_back("--name");
    args.push_back(name);
    args.push_back(file);
    return runClient(program, args, "", timeoutMs, outcome);
}

// The last step of every script and symbol run. The command text is stored before the start, so it
// is there even when the launch fails, and readClientRun relies on it.
bool GdbToolRunner::runClient(const std::string& program, const std::vector<std::string>& args,
                              const std::string& stdinText, int timeoutMs, RunOutcome& outcome)
{
    // For messages only: the child gets the argument vector.
    outcome.command = quoteArgument(program);
    // Arguments with blanks, such as the --server-cmd one, show up in double quotes.
    for (const auto& arg : args)
        outcome.command += " " + quoteArgument(arg);
    subprocess::SubprocessRunner::Result run;
    // The canceller passed here is the one canceller() hands out, which lets another thread end
    // this child. False is reported as a failed launch; how a started child ended is left to
    // readClientRun.
    if (!subprocess::SubprocessRunner::run(program, args, stdinText, timeoutMs, run, mCanceller.get(), ""))
    {
        outcome.error = "Unable to launch " + program + ".";
        return false;
    }
    return readClientRun(run, timeoutMs, outcome);
}

} // namespace agent
