// One adapter's operations. This build connects no probe yet: an adapter has no driver cores, so every
// operation on the target fails as it does for an adapter without cores, and connect says why.
#include "kxemu/emu/ti_emu/TiEmuAdapter.h"

namespace {

const char* const kNoCore = "Access port 0 is not configured (0 port(s) available).";
const char* const kNotAvailable = "Connecting to a TI debug probe is not available in this build.";

} // namespace

TiEmuAdapter::TiEmuAdapter(std::string channelName) : mChannelName(std::move(channelName)) {}

TiEmuAdapter::~TiEmuAdapter()
{
    disconnect();
}

bool TiEmuAdapter::fail(std::string text)
{
    mLastError = std::move(text);
    return false;
}

bool TiEmuAdapter::run() { return fail(kNoCore); }
bool TiEmuAdapter::runFree() { return fail(kNoCore); }
bool TiEmuAdapter::halt() { return fail(kNoCore); }
bool TiEmuAdapter::reset() { return fail(kNoCore); }
bool TiEmuAdapter::step() { return fail(kNoCore); }
bool TiEmuAdapter::readMemory(unsigned int, unsigned short*, unsigned short) { return fail(kNoCore); }
bool TiEmuAdapter::writeMemory(unsigned int, unsigned short*, unsigned short) { return fail(kNoCore); }
bool TiEmuAdapter::readRegister(unsigned int, unsigned int*) { return fail(kNoCore); }
bool TiEmuAdapter::writeRegister(unsigned int, unsigned int) { return fail(kNoCore); }
bool TiEmuAdapter::setBreakpoint(unsigned int, BreakpointType) { return fail(kNoCore); }
bool TiEmuAdapter::clearBreakpoint(unsigned int, BreakpointType) { return fail(kNoCore); }
int TiEmuAdapter::getNumHardwareBreakpoints() { return 0; }
int TiEmuAdapter::getOverflowBreakpoints() { return -1; }
int TiEmuAdapter::getWatchpointCost(WatchpointType_t) { return 0; }

bool TiEmuAdapter::setWatchpoint(unsigned int, unsigned int, WatchpointType_t)
{
    return fail("The emulator adapter places no watchpoints.");
}

bool TiEmuAdapter::clearWatchpoint(unsigned int, unsigned int, WatchpointType_t)
{
    return fail("The emulator adapter places no watchpoints.");
}

bool TiEmuAdapter::getWatchpointHit(WatchpointType_t&, unsigned int&, unsigned int&, bool&) { return false; }

int TiEmuAdapter::getWatchpointComparators(bool& shared)
{
    shared = false;
    return 0;
}

bool TiEmuAdapter::getInfo(std::string, std::string&) { return false; }
bool TiEmuAdapter::setParameter(std::string, std::string, std::string&) { return false; }
int TiEmuAdapter::getState() { return StateDisconnected; }
int TiEmuAdapter::getErrorCode() { return -1; }

void TiEmuAdapter::getErrorDescription(int, std::string& text, int* detail)
{
    text = mLastError;
    if (detail)
        *detail = 0;
}

bool TiEmuAdapter::hasScript() { return false; }

bool TiEmuAdapter::connect(bool)
{
    disconnect();
    return fail(kNotAvailable);
}

void TiEmuAdapter::disconnect() {}

void TiEmuAdapter::destroy()
{
    delete this;
}
