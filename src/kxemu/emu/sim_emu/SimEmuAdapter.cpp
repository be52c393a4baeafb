// The simulated target's operations: run control by deadline, memory and registers, comparators.
#include "kxemu/emu/sim_emu/SimEmuAdapter.h"

#include "image/HexDigits.h"

#include <algorithm>
#include <boost/format.hpp>

namespace
{

const char* const kNoSoftwareBreakpoints = "The simulator offers no driver-level software breakpoints.";
const char* const kNoBreakpointComparator = "No free hardware breakpoint comparator.";
// The two comparators dedicated to breakpoints; in a shared pool watchpoints take them too.
constexpr int kBreakpointComparators = 2;
// A run with comparators in use but no set stop time stops this long after it starts.
constexpr std::chrono::milliseconds kStopWithComparators{20};

// Later than any real Clock::now(), so getState's deadline test never succeeds with it.
constexpr SimEmuAdapter::Clock::time_point kNever = SimEmuAdapter::Clock::time_point::max();

int watchpointCost(EmuPort::WatchpointType_t kind)
{
    return kind == EmuPort::AccessWatch ? 2 : 1;
}

std::string noRegisterText(unsigned int number)
{
    return (boost::format("The simulated CPU has no register 0x%1$x.") % number).str();
}

} // namespace

int SimEmuAdapter::mPortIndex = 0;

SimEmuAdapter::SimEmuAdapter(std::string channel) : mChannel(std::move(channel))
{
    SimEmuChannel settings = SimEmuChannel::read(mChannel);
    mUnitMask = settings.unitMask;
    mFlashRegions = std::move(settings.flashRegions);
    mPcRegister = settings.pcRegister;
}

bool SimEmuAdapter::fail(std::string text)
{
    // A later success does not clear these; they stay until the next failure or connect.
    mErrorCode = 1;
    mErrorDescription = std::move(text);
    return false;
}

bool SimEmuAdapter::run()
{
    if (isFailing("run"))
        return fail("Simulated run failure.");
    mWatchHit = false;
    mState = StateRunning;
    // A set stop time wins, even 0, which stops at the first getState. Otherwise comparators in
    // use give 20 ms, and without them the run lasts until another operation such as halt ends it.
    if (mStopAfter >= 0)
        mStopDeadline = Clock::now() + std::chrono::milliseconds(mStopAfter);
    else if (comparatorsInUse() > 0)
        mStopDeadline = Clock::now() + kStopWithComparators;
    else
        mStopDeadline = kNever;
    return true;
}

bool SimEmuAdapter::runFree()
{
    if (isFailing("run"))
        return fail("Simulated run failure.");
    mWatchHit = false;
    mStopDeadline = kNever;
    // getState applies the deadline to StateRunning alone, so this state lasts until another
    // operation changes it.
    mState = StateFreeRunning;
    return true;
}

bool SimEmuAdapter::halt()
{
    if (isFailing("halt"))
        return fail("Simulated halt failure.");
    mState = StateHalted;
    mStopDeadline = kNever;
    return true;
}

bool SimEmuAdapter::reset()
{
    if (isFailing("reset"))
        return fail("Simulated reset failure.");
    // Memory, breakpoints and watchpoints survive a reset; the registers read 0 again.
    mRegisters.clear();
    mWatchHit = false;
    mStopDeadline = kNever;
    mState = StateHalted;
    return true;
}

bool SimEmuAdapter::step()
{
    if (isFailing("step"))
        return fail("Simulated step failure.");
    mWatchHit = false;
    mStepSample = unitText(unitAt(mWatchOnStepAddress));
    mState = StateHalted;
    return true;
}

std::string SimEmuAdapter::unitText(uint16_t unit)
{
    return hexDigits(unit, 4, true);
}

uint16_t SimEmuAdapter::unitAt(uint32_t address) const
{
    const auto unit = mMemory.find(address);
    return unit == mMemory.end() ? mUnitMask : unit->second;
}

bool SimEmuAdapter::inFlash(uint32_t address) const
{
    return std::any_of(mFlashRegions.begin(), mFlashRegions.end(),
                       [address](const SimEmuChannel::Region& region)
                       { return region.first <= address && address <= region.second; });
}

bool SimEmuAdapter::readMemory(unsigned int address, unsigned short* buffer, unsigned short count)
{
    if (isFailing("read"))
        return fail("Simulated memory read failure.");
    // One search, then a walk along the map: a read's units are consecutive (past 0xFFFFFFFF they go on at 0).
    auto unit = mMemory.lower_bound(address);
    for (unsigned short i = 0; i < count; ++i)
    {
        const uint32_t unitAddress = address + i;
        // After the wrap the lowest keys come next, so the walk restarts: 4 units from 0xFFFFFFFE
        // are 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1, with the restart at i = 2. For a read that starts
        // at 0, lower_bound already stands there.
        if (unitAddress == 0 && i > 0)
            unit = mMemory.begin();
        if (unit != mMemory.end() && unit->first == unitAddress)
            buffer[i] = (unit++)->second;
        else
            buffer[i] = mUnitMask;
    }
    return true;
}

bool SimEmuAdapter::writeMemory(unsigned int address, unsigned short* buffer, unsigned short count)
{
    if (isFailing("write"))
        return fail("Simulated memory write failure.");
    for (unsigned short i = 0; i < count; ++i)
    {
        const uint32_t unitAddress = address + i;
        // Flash keeps its content against plain writes; the buffer still moves on with the address.
        if (!inFlash(unitAddress))
            mMemory[unitAddress] = buffer[i] & mUnitMask;
    }
    return true;
}

bool SimEmuAdapter::readRegister(unsigned int number, unsigned int* value)
{
    if (isFailing("read"))
        return fail("Simulated register read failure.");
    if (number > 0xFFFF)
        return fail(noRegisterText(number));
    const auto stored = mRegisters.find(number);
    *value = stored == mRegisters.end() ? 0 : stored->second;
    return true;
}

bool SimEmuAdapter::writeRegister(unsigned int number, unsigned int value)
{
    if (isFailing("write"))
        return fail("Simulated register write failure.");
    if (number > 0xFFFF)
        return fail(noRegisterText(number));
    mRegisters[number] = value;
    return true;
}

// Overflow breakpoints sit in the watchpoint pool, so they count here, one each. With one of them,
// one access watch and one watch of another kind the usage is 1 + 2 + 1 = 4.
int SimEmuAdapter::watchUsage() const
{
    int usage = static_cast<int>(mOverflowBreakpoints.size());
    for (const Watchpoint& watchpoint : mWatchpoints)
        usage += watchpointCost(std::get<0>(watchpoint));
    return usage;
}

int SimEmuAdapter::comparatorsInUse() const
{
    return static_cast<int>(mHardwareBreakpoints.size()) + watchUsage();
}

bool SimEmuAdapter::setBreakpoint(unsigned int address, BreakpointType type)
{
    if (type != HardwareBreakpoint)
        return fail(kNoSoftwareBreakpoints);
    if (mHardwareBreakpoints.count(address) || mOverflowBreakpoints.count(address))
        return true;
    // A negative mWatchPool means that breakpoints and watchpoints share the two comparators: with
    // one in use a breakpoint still fits, with two it is refused.
    if (mWatchPool < 0)
    {
        if (comparatorsInUse() > kBreakpointComparators - 1)
            return fail(kNoBreakpointComparator);
        mHardwareBreakpoints.insert(address);
        return true;
    }
    // With a separate pool of 1 and no watchpoints, the first two breakpoints take the dedicated
    // comparators, the third goes to the pool and the fourth is refused.
    if (mHardwareBreakpoints.size() < kBreakpointComparators)
        mHardwareBreakpoints.insert(address);
    else if (watchUsage() < mWatchPool)
        mOverflowBreakpoints.insert(address);
    else
        return fail(kNoBreakpointComparator);
    return true;
}

bool SimEmuAdapter::clearBreakpoint(unsigned int address, BreakpointType type)
{
    if (type != HardwareBreakpoint)
        return fail(kNoSoftwareBreakpoints);
    // An address is in at most one of the two sets, so erasing from both is enough. An overflow
    // breakpoint does not move when a dedicated comparator becomes free; the next new breakpoint
    // takes that one.
    mHardwareBreakpoints.erase(address);
    mOverflowBreakpoints.erase(address);
    return true;
}

int SimEmuAdapter::getNumHardwareBreakpoints()
{
    return kBreakpointComparators;
}

int SimEmuAdapter::getOverflowBreakpoints()
{
    return mWatchPool < 0 ? -1 : static_cast<int>(mOverflowBreakpoints.size());
}

int SimEmuAdapter::getWatchpointCost(WatchpointType_t kind)
{
    return watchpointCost(kind);
}

bool SimEmuAdapter::setWatchpoint(unsigned int address, unsigned int length, WatchpointType_t kind)
{
    // length & (length - 1) clears the lowest set bit: 8 & 7 is 0, but 6 & 5 is 4. Length 0 must
    // be caught first, because address % length would divide by zero.
    const bool powerOfTwo = length != 0 && (length & (length - 1)) == 0;
    if (!powerOfTwo || address % length != 0)
        return fail((boost::format("A watched range must be a power of two units long and aligned to its length, "
                                   "which %1% units at 0x%2$08x is not.") %
                     length % address)
                        .str());
    const Watchpoint watchpoint{kind, address, length};
    if (mWatchpoints.count(watchpoint))
        return true;
    const int capacity = mWatchPool < 0 ? kBreakpointComparators : mWatchPool;
    // In the shared pool breakpoints count too, so an access watch, which costs 2, fits only when
    // both comparators are free.
    const int usage = mWatchPool < 0 ? comparatorsInUse() : watchUsage();
    if (usage + watchpointCost(kind) > capacity)
        return fail("No free comparator.");
    mWatchpoints.insert(watchpoint);
    return true;
}

bool SimEmuAdapter::clearWatchpoint(unsigned int address, unsigned int length, WatchpointType_t kind)
{
    mWatchpoints.erase(Watchpoint{kind, address, length});
    return true;
}

int SimEmuAdapter::getState()
{
    // A stop is noticed only when someone asks: the first call at or after the deadline goes on
    // below, and later calls return the stored state from here.
    if (mState != StateRunning || Clock::now() < mStopDeadline)
        return mState;
    mState = StateBreakpoint;
    mWatchHit = !mWatchpoints.empty();
    if (mPcRegister >= 0)
    {
        // A set stop address wins. Otherwise the register gets the lowest address in
        // mHardwareBreakpoints, 0x100 if they are 0x200 and 0x100, but only without watchpoints,
        // since the stop then counts as a watchpoint hit.
        if (mStopPcSet)
            mRegisters[static_cast<uint32_t>(mPcRegister)] = mStopPc;
        else if (!mHardwareBreakpoints.empty() && mWatchpoints.empty())
            mRegisters[static_cast<uint32_t>(mPcRegister)] = *mHardwareBreakpoints.begin();
    }
    return mState;
}

bool SimEmuAdapter::getWatchpointHit(WatchpointType_t& kind, unsigned int& address, unsigned int& pc, bool& pcValid)
{
    // Lets an expired deadline take effect first; without this a caller that has not polled
    // getState would miss the hit.
    getState();
    // The watchpoints may have been cleared since the hit, and begin() below needs at least one.
    if (!mWatchHit || mWatchpoints.empty())
        return false;
    // The hit reported is the first in set order: lowest kind, then address, then length.
    const Watchpoint& first = *mWatchpoints.begin();
    kind = std::get<0>(first);
    address = std::get<1>(first);
    pc = mWatchPc;
    pcValid = mWatchPcKnown;
    return true;
}

int SimEmuAdapter::getWatchpointComparators(bool& shared)
{
    shared = mWatchPool < 0;
    return shared ? kBreakpointComparators : mWatchPool;
}

int SimEmuAdapter::getErrorCode()
{
    return mErrorCode;
}

void SimEmuAdapter::getErrorDescription(int, std::string& text, int* detail)
{
    text = mErrorDescription;
    if (detail)
        *detail = 0;
}

bool SimEmuAdapter::hasScript()
{
    return false;
}

bool SimEmuAdapter::connect(bool nonIntrusive)
{
    mState = nonIntrusive ? StateRunning : StateHalted;
    // No run() has set a deadline for this state, and an old or initial one may have passed, so
    // without this getState could report a stop at once.
    if (nonIntrusive)
        mStopDeadline = kNever;
    mErrorCode = 0;
    mErrorDescription.clear();
    return true;
}

void SimEmuAdapter::disconnect()
{
    mState = StateDisconnected;
}

void SimEmuAdapter::destroy()
{
    // The object must come from new, and the caller must not touch it afterwards.
    delete this;
}
