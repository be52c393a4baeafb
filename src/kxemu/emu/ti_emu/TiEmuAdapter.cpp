// One adapter's target operations, each on the core of the selected access port: run control, memory in
// 16-bit units, registers, hardware breakpoints, the text parameters and information keys, and the state.
#include "kxemu/emu/ti_emu/TiEmuAdapter.h"

#include "kxemu/emu/ti_emu/GtiWrapper.h"
#include "kxemu/emu/ti_emu/TiEmuBoardFile.h"

#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>

#include <cstdint>
#include <vector>

namespace {

// GTI run modes and the access argument of block transfers.
constexpr int kRunNormal = 0;
constexpr int kRunFree = 4;
constexpr int kMemoryAccess = 0;

// A sign and decimal digits, nothing else, within 32 bits.
bool parseInteger(const std::string& text, int& value)
{
    try
    {
        // Text such as "", "12 ", "0x10" or "2147483648" throws, and `value` then keeps what it
        // held.
        value = boost::lexical_cast<std::int32_t>(text);
        return true;
    }
    catch (const boost::bad_lexical_cast&)
    {
        return false;
    }
}

// The EmuPort state of a GTI status value.
int stateOfStatus(int status)
{
    // The cases cover 0 to 16 completely, so the default sees only numbers outside that range: 17
    // gives 6, and -1 gives StateDisconnected.
    switch (status)
    {
    case 0:
        return EmuPort::StateRunning;
    case 1:
    case 3:
    case 16:
        return EmuPort::StateHalted;
    case 2:
    case 11:
    case 12:
        return EmuPort::StateDisconnected;
    case 6:
    case 8:
    case 15:
        return EmuPort::StateBreakpoint;
    case 9:
        return EmuPort::StateFreeRunning;
    case 4:
    case 5:
    case 7:
    case 10:
    case 13:
    case 14:
        return EmuPort::StateError;
    default:
        // No named state; negative answers are not GTI status values either.
        return status > 16 ? 6 : EmuPort::StateDisconnected;
    }
}

// Indexed by mBlockResetMode, so the order must follow the mode numbers. setBlockReset() admits
// only 0 to 2, and getInfo() handles -1 before it indexes.
const char* const kBlockResetModes[] = {"0 (off)", "1 (once)", "2 (stay)"};

} // namespace

TiEmuAdapter::TiEmuAdapter(std::string channelName) : mChannelName(std::move(channelName)) {}

// Inside a destructor the call resolves to this class's own disconnect(), even if a derived class
// overrides it.
TiEmuAdapter::~TiEmuAdapter()
{
    disconnect();
}

bool TiEmuAdapter::fail(std::string text)
{
    // Always returns false, so a caller can record the reason and return in one statement.
    mLastError = std::move(text);
    return false;
}

// Returns the text instead of storing it, so that setBlockReset() and getInfo() can hand it to the
// host without changing mLastError. With no cores even port 0 is a problem: "Access port 0 is not
// configured (0 port(s) available)."
std::string TiEmuAdapter::accessPortProblem() const
{
    if (mCurrentAccessPort < mCores.size())
        return {};
    return str(boost::format("Access port %1% is not configured (%2% port(s) available).") % mCurrentAccessPort %
               mCores.size());
}

// Has to come before currentCore(), which indexes mCores without a check of its own.
bool TiEmuAdapter::checkAccessPort()
{
    const std::string problem = accessPortProblem();
    return problem.empty() ? true : fail(problem);
}

bool TiEmuAdapter::coreAnswer(bool done)
{
    // The text is copied at once, because a later call on the same core can replace it.
    return done ? true : fail(currentCore().lastError());
}

// The short-circuit in this and the following operations keeps currentCore() from being evaluated
// when the selected port has no core.
bool TiEmuAdapter::run() { return checkAccessPort() && coreAnswer(currentCore().run(kRunNormal)); }
bool TiEmuAdapter::runFree() { return checkAccessPort() && coreAnswer(currentCore().run(kRunFree)); }
bool TiEmuAdapter::halt() { return checkAccessPort() && coreAnswer(currentCore().halt(0)); }
// mResetType is 0 until the "reset-type" parameter changes it.
bool TiEmuAdapter::reset() { return checkAccessPort() && coreAnswer(currentCore().reset(mResetType)); }
bool TiEmuAdapter::step() { return checkAccessPort() && coreAnswer(currentCore().step(0)); }

bool TiEmuAdapter::readMemory(unsigned int address, unsigned short* buffer, unsigned short count)
{
    if (!checkAccessPort())
        return false;
    // The driver transfers one 32-bit element per 16-bit unit, so `count` is a number of units,
    // not bytes.
    std::vector<std::uint32_t> elements(count, 0);
    if (!coreAnswer(currentCore().readMemoryBlk(address, elements.data(), count, kMemoryAccess)))
        return false;
    // Only the low half of each element is kept: 0x12345678 is stored as 0x5678. This runs after
    // success only, so a failed read leaves `buffer` as it was.
    for (std::size_t i = 0; i < elements.size(); ++i)
        buffer[i] = static_cast<unsigned short>(elements[i] & 0xFFFF);
    return true;
}

bool TiEmuAdapter::writeMemory(unsigned int address, unsigned short* buffer, unsigned short count)
{
    if (!checkAccessPort())
        return false;
    // Widens each unit with zeros, so 0xFFFF goes to the driver as 0x0000FFFF.
    const std::vector<std::uint32_t> elements(buffer, buffer + count);
    return coreAnswer(currentCore().writeMemoryBlk(address, elements.data(), count, kMemoryAccess));
}

bool TiEmuAdapter::readRegister(unsigned int number, unsigned int* value)
{
    if (!checkAccessPort())
        return false;
    std::uint32_t read = 0;
    if (!coreAnswer(currentCore().readRegister(number, read)))
        return false;
    *value = read;
    return true;
}

bool TiEmuAdapter::writeRegister(unsigned int number, unsigned int value)
{
    return checkAccessPort() && coreAnswer(currentCore().writeRegister(number, value));
}

bool TiEmuAdapter::setBreakpoint(unsigned int address, BreakpointType type)
{
    return changeHardwareBreakpoint(address, type, true);
}

bool TiEmuAdapter::clearBreakpoint(unsigned int address, BreakpointType type)
{
    return changeHardwareBreakpoint(address, type, false);
}

// Works in a fixed order: halt if running, change the breakpoint, then resume, so that a failed
// change does not leave a formerly running CPU halted.
bool TiEmuAdapter::changeHardwareBreakpoint(unsigned int address, BreakpointType type, bool set)
{
    if (!checkAccessPort())
        return false;
    if (type != HardwareBreakpoint)
        return fail("The emulator adapter places hardware breakpoints only.");

    // The driver places breakpoints on a halted CPU only; a running one is halted and resumed as it ran.
    const int state = getState();
    // Any other state skips the halt. That includes StateDisconnected from a failed status query,
    // where the driver's answer to the breakpoint call decides.
    const bool wasRunning = state == StateRunning || state == StateFreeRunning;
    if (wasRunning && !halt())
        return false;
    GtiWrapper& core = currentCore();
    const bool placed = set ? core.setBreakpoint(address, true) : core.clearBreakpoint(address, true);
    // Saved before resuming, since a failing run() or runFree() overwrites both the core's last
    // error and mLastError.
    const std::string breakpointError = placed ? std::string() : core.lastError();
    if (!placed)
        mLastError = breakpointError;
    if (!wasRunning)
        return placed;

    const bool resumed = state == StateFreeRunning ? runFree() : run();
    if (resumed)
        return placed;
    // At this point mLastError holds the resume error, so the new text joins both. If only the
    // resume failed, that text already stands alone.
    if (!placed)
        mLastError = str(boost::format("%1% Resuming the CPU then failed: %2%") % breakpointError % mLastError);
    // False also covers a breakpoint that was changed while the CPU could not be resumed, so
    // callers must not read it as proof that nothing happened.
    return false;
}

int TiEmuAdapter::getNumHardwareBreakpoints()
{
    if (mCurrentAccessPort >= mCores.size())
        return 0;
    // The core answers only whether hardware breakpoints are supported, so -1 stands in place of a
    // count.
    return currentCore().hasHardwareBreakpointSupport() ? -1 : 0;
}

int TiEmuAdapter::getOverflowBreakpoints() { return -1; }
int TiEmuAdapter::getWatchpointCost(WatchpointType_t) { return 0; }

bool TiEmuAdapter::setWatchpoint(unsigned int, unsigned int, WatchpointType_t)
{
    // Goes through fail() so that getErrorDescription() can tell the host why.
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

// An unknown key returns false with `reply` untouched; a known key with a bad value returns false
// with the reason in `reply`. Success echoes the setting, for example "reset-type 2".
bool TiEmuAdapter::setParameter(std::string key, std::string value, std::string& reply)
{
    if (key == "reset-type")
    {
        int resetType = 0;
        if (!parseInteger(value, resetType))
        {
            reply = str(boost::format("Invalid reset type '%1%'; expecting a number.") % value);
            return false;
        }
        // Any 32-bit number is taken; it first reaches the driver at the next reset().
        mResetType = resetType;
    }
    else if (key == "access-port")
    {
        if (!selectAccessPort(value, reply))
            return false;
    }
    else if (key == "block-reset")
    {
        if (!setBlockReset(value, reply))
            return false;
    }
    else
        return false;
    reply = key + " " + value;
    return true;
}

bool TiEmuAdapter::selectAccessPort(const std::string& value, std::string& reply)
{
    int port = 0;
    // With two cores "0" and "1" pass and "2" is refused. The sign is tested before the conversion
    // to an unsigned size.
    if (!parseInteger(value, port) || port < 0 || std::size_t(port) >= mCores.size())
    {
        reply = str(boost::format("Invalid access port '%1%'; %2% port(s) are configured.") % value % mCores.size());
        return false;
    }
    // A core is connected when its port is first selected and is reused on later selections.
    if (!mCoreConnected[std::size_t(port)])
    {
        GtiWrapper& core = *mCores[std::size_t(port)];
        if (!core.connect(mNonIntrusive))
        {
            reply = core.lastError().empty() ? str(boost::format("Unable to connect access port %1%.") % port)
                                             : core.lastError();
            return false;
        }
        mCoreConnected[std::size_t(port)] = true;
    }
    // Moved only after the connection succeeded, so a failed selection leaves the previous port in
    // use.
    mCurrentAccessPort = static_cast<std::uint16_t>(port);
    return true;
}

bool TiEmuAdapter::setBlockReset(const std::string& value, std::string& reply)
{
    int mode = 0;
    if (!parseInteger(value, mode) || mode < 0 || mode > 2)
    {
        reply = str(boost::format("Invalid block-reset mode '%1%'; expecting 0 (off), 1 (once) or 2 (stay).") % value);
        return false;
    }
    if (const std::string problem = accessPortProblem(); !problem.empty())
    {
        reply = problem;
        return false;
    }
    if (!currentCore().blockReset(mode))
    {
        reply = str(boost::format("Setting 'block-reset' failed: %1%") % currentCore().lastError());
        return false;
    }
    // Recorded only once the driver has accepted the mode, because getInfo() reports this number
    // instead of asking the driver.
    mBlockResetMode = mode;
    return true;
}

// True means that the key is known, even if the information could not be obtained; `value` then
// carries the explanation. False is left for unknown keys.
bool TiEmuAdapter::getInfo(std::string key, std::string& value)
{
    if (key == "supported-reset-types")
    {
        if (mCurrentAccessPort >= mCores.size())
            value = "Invalid thread ID.";
        else if (!currentCore().getResetDescriptions(value))
            value = "Unable to retrieve information.";
        return true;
    }
    if (key == "status-ex")
    {
        if (const std::string problem = accessPortProblem(); !problem.empty())
            value = problem;
        else if (!currentCore().getStatusEx(value))
            value = currentCore().lastError();
        return true;
    }
    if (key == "block-reset")
    {
        value = mBlockResetMode < 0 ? "unset (GTI provides no readback; reflects the last 'set block-reset')"
                                    : kBlockResetModes[mBlockResetMode];
        return true;
    }
    return false;
}

int TiEmuAdapter::getState()
{
    int status = 0;
    // Does not go through checkAccessPort() or coreAnswer(), so polling the state leaves the last
    // error text intact.
    if (mCurrentAccessPort >= mCores.size() || !currentCore().getStatus(status))
        return StateDisconnected;
    return stateOfStatus(status);
}

int TiEmuAdapter::getErrorCode() { return -1; }

// The code argument is ignored: getErrorCode() is constantly -1, and the text is that of the
// latest recorded failure.
void TiEmuAdapter::getErrorDescription(int, std::string& text, int* detail)
{
    text = mLastError;
    if (detail)
        *detail = 0;
}

bool TiEmuAdapter::hasScript() { return false; }

void TiEmuAdapter::destroy()
{
    // The object must have been created with new and must not be touched after this call. The
    // destructor disconnects first.
    delete this;
}
