#pragma once

#include <ostream>

// The exit statuses of tvx-gdb-server and tvx-gdb, as their helps list them and tvx-agent explains them. They
// are one set: tvx-gdb ends with the status of a server it started that failed to start, so a status has one
// use in both programs, told in each program's own words.
namespace gdbexit
{

enum ExitStatus : int
{
    kSuccess = 0,
    kFailure = 1,
    kUsage = 2,
    kConnection = 5,
    kTargetError = 6,
    kScriptError = 7,
    kTimedOut = 8,
    kEmuPack = 16,
    kPortInUse = 17,
    kInterrupted = 130,
};

// The program in whose words a status is told.
enum class Program
{
    server, // tvx-gdb-server
    client, // tvx-gdb
};

// What `status` means from `program`; null when that program never ends with it.
const char* meaningOf(Program program, int status);

// One "  <status> <meaning>" line for each status of `program`, in ascending order, the status left-aligned in
// three columns; without `withSuccess` the line of status 0 is left out.
void writeExitStatusRows(std::ostream& out, Program program, bool withSuccess = true);

} // namespace gdbexit
