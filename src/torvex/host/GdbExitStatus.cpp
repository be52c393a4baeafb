/*
 * One table holds the wording of both programs side by side, and a null text marks a status that
 * the program does not use. The lookup and the help listing both pick their column through
 * meaningIn, so they agree on which statuses a program has.
 */
#include "torvex/host/GdbExitStatus.h"

#include <boost/format.hpp>

namespace gdbexit
{

namespace {

struct ExitRow
{
    int status;
    const char* server; // null: tvx-gdb-server never ends so
    const char* client; // null: tvx-gdb never ends so on its own account
};

// The listing prints rows as they stand here, so they must stay in ascending order, with one row
// for each status.
constexpr ExitRow kExitRows[] = {
    {kSuccess, "the server ran and shut down cleanly", "success"},
    {kFailure, "failure (details in the error message)", "failure (details in the error message)"},
    {kUsage, "usage error (bad command line, port options or unknown target)", "usage error (bad command line)"},
    {kConnection, "connection error (probe not found, or the target refused to attach)",
        "connection error (the GDB server could not be reached)"},
    {kTargetError, nullptr, "target error (the remote rejected an operation)"},
    {kScriptError, nullptr, "script error (the Lua script raised an error)"},
    {kTimedOut, nullptr, "timeout (the run did not finish within --timeout)"},
    {kEmuPack, "EmuPack error (the emulator plugin or EmuPack is missing or unusable)", nullptr},
    {kPortInUse, "the server port is already in use", nullptr},
    {kInterrupted, "interrupted (Ctrl-C)", "interrupted (Ctrl-C)"},
};

const char* meaningIn(const ExitRow& row, Program program)
{
    return program == Program::server ? row.server : row.client;
}

} // namespace

const char* meaningOf(Program program, int status)
{
    // The first row with the status decides, even when its text is null: 16 gives the EmuPack text
    // for the server and null for the client, just as an unlisted status does.
    for (const ExitRow& row : kExitRows)
        if (row.status == status)
            return meaningIn(row, program);
    return nullptr;
}

void writeExitStatusRows(std::ostream& out, Program program, bool withSuccess)
{
    for (const ExitRow& row : kExitRows)
        if (const char* meaning = meaningIn(row, program); meaning && (withSuccess || row.status != kSuccess))
            out << boost::format("  %-3d %s\n") % row.status % meaning;
}

} // namespace gdbexit
