// The GDB tool runner's one kept session: a tvx-gdb-server it starts through the GDB server launcher and
// keeps between calls, numbered gdb-1, gdb-2, … within the process.
#include "torvex/agent/gdb/GdbToolRunner.h"

#include "tvx-gdb/launcher/GdbServerLauncher.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

namespace fs = boost::filesystem;

namespace agent
{

namespace
{

// The allocator makes rapidjson copy the characters, so the value does not depend on the caller's
// string.
rapidjson::Value textValue(const std::string& text, rapidjson::Document::AllocatorType& allocator)
{
    return rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

} // namespace

// The result is false in every case, so a caller can return it directly. An error already in
// `outcome` is kept, as it may be more detailed; mLastError takes the new message regardless.
bool GdbToolRunner::failSession(const std::string& message, RunOutcome& outcome)
{
    mLastError = message;
    if (outcome.error.empty())
        outcome.error = mLastError;
    return false;
}

// The new session's members are set only after the server has started, so a failed start leaves no
// session behind, just the error in mLastError and `outcome`.
bool GdbToolRunner::launchSession(const Connection& connection, bool nonIntrusive, rapidjson::Document& info,
                                  RunOutcome& outcome)
{
    outcome.reset();
    std::string ended;
    // Clears away a session whose server has exited by itself; otherwise its launcher would still
    // count as active below. The message about it is dropped.
    checkSessionEnded(ended);
    if (mLauncher)
        return failSession("A GDB session is already active (" + mSessionId + "); stop it with gdb_session_stop first.",
                           outcome);
    if (connection.target.empty() || connection.emuPort.empty())
        return failSession("Provide 'target' and 'emu_port' (see list_targets and list_ports).", outcome);
    // The "sim" port needs no EmuPack, so it alone may go without a base path.
    if (connection.ccsBasePath.empty() && connection.emuPort != "sim")
        return failSession("ccs-base-path is not set; reaching a JTAG probe needs a TI EmuPack. Configure it with "
                           "set_ccs_base_path.",
                           outcome);
    const fs::path tools = toolsDirectory();
    const std::string server = (tools / "tvx-gdb-server").string();
    boost::system::error_code ignored;
    if (!fs::exists(server, ignored))
        return failSession("tvx-gdb-server not found at " + server + "; the GDB tooling ships next to tvx-agent.",
                           outcome);
    const int chosenPort = findFreePort();
    if (chosenPort == 0)
        return failSession("Unable to find a free TCP port for the GDB server.", outcome);

    // A session server serves any number of client sessions one after another: never --single.
    const std::string arguments = serverArguments(connection, chosenPort, nonIntrusive, false);
    auto launcher = std::make_unique<GdbServerLauncher>();
    subprocess::SubprocessCanceller& canceller = *mCanceller;
    if (!launcher->start("tvx-gdb-server " + arguments, tools, kSessionReadyTimeoutMs, kSessionStartupGraceMs,
                         [&canceller] { return canceller.isCancelled(); }))
    {
        // Set before the branches below, since both error texts quote the command.
        outcome.command = quoteArgument(server) + " " + arguments;
        const std::string startupOutput = launcher->getStartupOutput();
        outcome.diagnostics = filterServerLog(startupOutput);
        // Only a server that exited by itself has a status to explain. For other failed starts,
        // the launcher's own error text is used.
        if (launcher->exitedDuringStartup())
        {
            outcome.hasExitCode = true;
            outcome.exitCode = launcher->getExitCode();
            outcome.layer = "server";
            // Searches the whole startup output, because the diagnostics may hold only its tail
            // and the error line could be cut off.
            describeFailure(lastErrorLine(startupOutput), outcome);
        }
        else
            outcome.error = launcher->getErrorString() + "\nCommand: " + outcome.command;
        launcher.reset();
        return failSession(outcome.error, outcome);
    }

    // The port the server reports takes precedence; 0 means it reported none, and the port passed
    // on its command line stands.
    const int reportedPort = launcher->getReportedPort();
    const int port = reportedPort != 0 ? reportedPort : chosenPort;
    mLauncher = std::move(launcher);
    // Counts successful starts only and is not set back by a stop, so an old id does not come to
    // mean a new session: after gdb-1 is stopped, the next is gdb-2.
    ++mSessionCounter;
    mSessionId = "gdb-" + std::to_string(mSessionCounter);
    mSessionPort = port;
    // A size given by the caller, anything but 0, overrides the server's. It is read through
    // mLauncher, as `launcher` is null after the move.
    mSessionLauInBytes = connection.lauSize != 0 ? connection.lauSize : mLauncher->getReportedLauInBytes();

    // A new document brings its own allocator, so the reference below must be taken after this
    // assignment.
    mSessionInfo = rapidjson::Document();
    mSessionInfo.SetObject();
    auto& allocator = mSessionInfo.GetAllocator();
    mSessionInfo.AddMember("session_id", textValue(mSessionId, allocator), allocator);
    mSessionInfo.AddMember("port", port, allocator);
    mSessionInfo.AddMember("target", textValue(connection.target, allocator), allocator);
    mSessionInfo.AddMember("emu_port", textValue(connection.emuPort, allocator), allocator);
    mSessionInfo.AddMember("non_intrusive", nonIntrusive, allocator);
    // Left out when the caller chose none. The limits differ because 0 is a usable `ap` but means
    // no choice for `core`; serverArguments draws the same lines.
    if (connection.core > 0)
        mSessionInfo.AddMember("core", connection.core, allocator);
    if (connection.ap >= 0)
        mSessionInfo.AddMember("ap", connection.ap, allocator);
    getSessionInfo(info);
    return true;
}

// True once for an ended session, since the session is cleared on the way out. False stands both
// for no session and for one still running.
bool GdbToolRunner::checkSessionEnded(std::string& message)
{
    if (!mLauncher || !mLauncher->hasExited())
        return false;
    // Built before the stop below, which clears the id and the launcher it reads.
    message = "GDB session " + mSessionId + " has ended: its server exited with status " +
              std::to_string(mLauncher->getExitCode()) + ". Start a new one with gdb_session_start.";
    stopSessionQuietly();
    return true;
}

bool GdbToolRunner::stopSession()
{
    if (!mLauncher)
    {
        mLastError = "No GDB session is active.";
        return false;
    }
    stopSessionQuietly();
    return true;
}

// A null mLauncher is what marks "no session" throughout, so the other session members are cleared
// along with it. Calling this without a session does nothing.
void GdbToolRunner::stopSessionQuietly()
{
    if (!mLauncher)
        return;
    // Kills the server and its whole process group; the probe then releases the target.
    mLauncher->stop();
    mLauncher.reset();
    mSessionId.clear();
    mSessionPort = 0;
    mSessionLauInBytes = 0;
    mSessionInfo = rapidjson::Document();
    mSessionInfo.SetObject();
}

bool GdbToolRunner::getSessionInfo(rapidjson::Document& info) const
{
    if (!mLauncher)
        return false;
    // A deep copy into the caller's allocator, so `info` stays usable after the session is
    // stopped.
    info.CopyFrom(mSessionInfo, info.GetAllocator());
    return true;
}

} // namespace agent
