#pragma once

#include "torvex/host/ExitStatusRows.h"

// The exit statuses of tvx-gdb-server and what each means, as its help prints them; tvx-gdb recognises a
// server's own status by them when it passes one through, and tvx-agent explains them.
namespace gdbserver
{

enum ExitStatus : int
{
    kExitClean = 0,
    kExitFailure = 1,
    kExitUsage = 2,
    kExitConnection = 5,
    kExitEmuPack = 16,
    kExitPortInUse = 17,
    kExitInterrupted = 130,
};

inline constexpr host::ExitMeaning kGdbServerExitMeanings[] = {
    {kExitClean, "the server ran and shut down cleanly"},
    {kExitFailure, "failure (details in the error message)"},
    {kExitUsage, "usage error (bad command line, port options or unknown target)"},
    {kExitConnection, "connection error (probe not found, or the target refused to attach)"},
    {kExitEmuPack, "EmuPack error (the emulator plugin or EmuPack is missing or unusable)"},
    {kExitPortInUse, "the server port is already in use"},
    {kExitInterrupted, "interrupted (Ctrl-C)"},
};

} // namespace gdbserver
