/*
 * Answers each call with a fixed result and reads no member, so calls can come in any order and
 * the answers never change. connect fails, which fits getState staying at StateDisconnected.
 * Operations that return false leave their output parameters as the caller set them, while
 * getWatchpointComparators and getErrorDescription do write theirs.
 */
#include "emu/NullEmuAdapter.h"

bool NullEmuAdapter::run() { return false; }
bool NullEmuAdapter::runFree() { return false; }
bool NullEmuAdapter::halt() { return false; }
bool NullEmuAdapter::reset() { return false; }
bool NullEmuAdapter::step() { return false; }
bool NullEmuAdapter::readMemory(unsigned int, unsigned short*, unsigned short) { return false; }
bool NullEmuAdapter::writeMemory(unsigned int, unsigned short*, unsigned short) { return false; }
bool NullEmuAdapter::readRegister(unsigned int, unsigned int*) { return false; }
bool NullEmuAdapter::writeRegister(unsigned int, unsigned int) { return false; }
bool NullEmuAdapter::setBreakpoint(unsigned int, BreakpointType) { return false; }
bool NullEmuAdapter::clearBreakpoint(unsigned int, BreakpointType) { return false; }
int NullEmuAdapter::getNumHardwareBreakpoints() { return 0; }
int NullEmuAdapter::getOverflowBreakpoints() { return -1; }
int NullEmuAdapter::getWatchpointCost(WatchpointType_t) { return 0; }
bool NullEmuAdapter::setWatchpoint(unsigned int, unsigned int, WatchpointType_t) { return false; }
bool NullEmuAdapter::clearWatchpoint(unsigned int, unsigned int, WatchpointType_t) { return false; }
bool NullEmuAdapter::getWatchpointHit(WatchpointType_t&, unsigned int&, unsigned int&, bool&) { return false; }

int NullEmuAdapter::getWatchpointComparators(bool& shared)
{
    // Written although the count is 0, so a caller that reads the flag without checking the count
    // finds a defined value.
    shared = false;
    return 0;
}

bool NullEmuAdapter::getInfo(std::string, std::string&) { return false; }
bool NullEmuAdapter::setParameter(std::string, std::string, std::string&) { return false; }
int NullEmuAdapter::getState() { return StateDisconnected; }
int NullEmuAdapter::getErrorCode() { return 0; }

void NullEmuAdapter::getErrorDescription(int, std::string& text, int* detail)
{
    text.clear();
    // The detail pointer may be null; the text is cleared either way, so no earlier message
    // survives in it.
    if (detail)
        *detail = 0;
}

bool NullEmuAdapter::hasScript() { return false; }
bool NullEmuAdapter::connect(bool) { return false; }
void NullEmuAdapter::disconnect() {}

void NullEmuAdapter::destroy()
{
    // The object must come from plain new and have no other owner that deletes it; no member may
    // be used afterwards.
    delete this;
}
