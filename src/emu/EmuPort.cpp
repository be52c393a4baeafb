/*
 * Maps watchpoint kinds and target states to static texts; neither switch has a default, so a
 * value outside the enum, such as state 7, reaches the final return, never null.
 */
#include "emu/EmuPort.h"

const char* EmuPort::watchpointTypeText(WatchpointType_t kind)
{
    switch (kind)
    {
    case WriteWatch: return "write";
    case ReadWatch: return "read";
    case AccessWatch: return "access";
    }
    return "";
}

const char* EmuPort::stateName(int state)
{
    switch (state)
    {
    case StateDisconnected: return "disconnected";
    case StateHalted: return "halted";
    case StateRunning: return "running";
    case StateBreakpoint: return "breakpoint";
    case StateFreeRunning: return "free-running";
    case StateError: return "error";
    }
    return "unknown";
}
