#pragma once

#include "torvex/host/ExitStatusRows.h"

// The exit statuses of tvx-gdb and what each means, as its help prints them and as tvx-agent explains them.
namespace tvxgdb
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
    kInterrupted = 130,
};

inline constexpr host::ExitMeaning kGdbCliExitMeanings[] = {
    {kSuccess, "success"},
    {kFailure, "failure (details in the error message)"},
    {kUsage, "usage error (bad command line)"},
    {kConnection, "connection error (the GDB server could not be reached)"},
    {kTargetError, "target error (the remote rejected an operation)"},
    {kScriptError, "script error (the Lua script raised an error)"},
    {kTimedOut, "timeout (the run did not finish within --timeout)"},
    {kInterrupted, "interrupted (Ctrl-C)"},
};

} // namespace tvxgdb
