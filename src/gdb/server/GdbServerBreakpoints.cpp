// Software breakpoints (trap words written over the program, hidden from reads and kept across writes),
// hardware breakpoints placed by the probe and shared between Z0 and Z1 requests, and the settling of a
// CPU that halted on a trap.
#include "gdb/server/GdbServerCommands.h"

#include <boost/format.hpp>

#include <chrono>
#include <thread>

namespace
{

// Keeps three tables in step with the target: saved words under each software trap, and two
// address sets for hardware breakpoints. Setting a trap saves the program's words first, and the
// memory packets pass their buffers through the hide and absorb methods, so the debugger sees the
// program and not the traps. Z0 requests prefer a trap and fall back to hardware. Before a trap is
// removed or stepped over, a CPU that halted on it is settled, which needs the trap's table entry
// to be present still. Steps are polled to their halt, with this constant as the limit.
constexpr auto kStepPatience = std::chrono::seconds(1);

// Calls visit(index into the buffer, saved word index) for every saved word inside [start, start + count).
template <typename Visit>
void forEachSavedWordIn(const std::map<std::uint32_t, std::vector<unsigned short>>& breakpoints, std::uint32_t start,
                        std::uint32_t count, Visit visit)
{
    // The sums are made in 64 bits so that a range reaching the top of the address space does not
    // wrap: start 0xFFFFFFFE with count 4 ends at 0x100000002, and words past 0xFFFFFFFF are
    // skipped below.
    const std::uint64_t end = std::uint64_t{start} + count;
    for (const auto& [address, saved] : breakpoints)
    {
        for (std::size_t j = 0; j < saved.size(); ++j)
        {
            const std::uint64_t wordAddress = std::uint64_t{address} + j;
            if (wordAddress > 0xFFFFFFFFu || wordAddress < start || wordAddress >= end)
                continue;
            // A breakpoint may lie only partly in the range. With two words saved at 0x100 and a
            // range starting at 0x101, only j = 1 is visited, at buffer index 0.
            visit(address, static_cast<std::size_t>(wordAddress - start), j);
        }
    }
}

} // namespace

void GdbServerCommands::hideBreakpointsInRead(std::uint32_t start, unsigned short* buffer, std::uint32_t count) const
{
    forEachSavedWordIn(mSoftwareBreakpoints, start, count,
                       [&](std::uint32_t address, std::size_t index, std::size_t j)
                       { buffer[index] = mSoftwareBreakpoints.at(address)[j]; });
}

// Swaps roles word by word: the table takes the new program word and the buffer gets the trap word
// in its place. The caller's buffer is changed, and it must go to the target afterwards so that
// the traps stay armed.
void GdbServerCommands::absorbWriteIntoBreakpoints(std::uint32_t start, unsigned short* buffer, std::uint32_t count)
{
    forEachSavedWordIn(mSoftwareBreakpoints, start, count,
                       [&](std::uint32_t address, std::size_t index, std::size_t j)
                       {
                           mSoftwareBreakpoints.at(address)[j] = buffer[index];
                           buffer[index] = mTrapInstruction[j];
                       });
}

bool GdbServerCommands::setSoftwareBreakpoint(std::uint32_t address, std::uint32_t /*kind*/)
{
    // A repeated request must stop here: reading the memory again would save the trap itself as
    // the program's words.
    if (mSoftwareBreakpoints.count(address))
        return true;
    if (!mPort || mTrapInstruction.empty())
        return false;
    const auto count = static_cast<unsigned short>(mTrapInstruction.size());
    SavedWords saved(count);
    if (!mPort->readMemory(address, saved.data(), count))
        return false;
    std::vector<unsigned short> trap = mTrapInstruction;
    if (!mPort->writeMemory(address, trap.data(), count))
        return false;
    std::vector<unsigned short> readBack(count);
    // Some memory accepts a write without keeping it, so only a matching read-back counts.
    // Otherwise the old words are written back and false lets setZ0Breakpoint try hardware.
    if (!mPort->readMemory(address, readBack.data(), count) || readBack != mTrapInstruction)
    {
        mPort->writeMemory(address, saved.data(), count);
        return false;
    }
    mSoftwareBreakpoints[address] = std::move(saved);
    return true;
}

bool GdbServerCommands::clearSoftwareBreakpoint(std::uint32_t address)
{
    const auto found = mSoftwareBreakpoints.find(address);
    if (found == mSoftwareBreakpoints.end())
        return true;
    // This must precede both the restoring write and the erase, because settleTrapHalt recognises
    // the halt by the table entry. A failure is only logged, and the removal goes on.
    if (!settleTrapHalt())
        log((boost::format("The CPU stopped on the trap at 0x%08x may skip its first instruction when resumed.") %
             address)
                .str());
    SavedWords saved = found->second;
    // When the write fails the entry stays, so reads still hide the trap and the removal can be
    // tried again.
    if (!mPort || !mPort->writeMemory(address, saved.data(), static_cast<unsigned short>(saved.size())))
        return false;
    mSoftwareBreakpoints.erase(address);
    return true;
}

bool GdbServerCommands::setZ0Breakpoint(std::uint32_t address, std::uint32_t kind)
{
    if (!mTrapInstruction.empty() && setSoftwareBreakpoint(address, kind))
        return true;
    // Only a count of exactly zero rules hardware out. A negative count, which means unknown,
    // still lets the probe decide.
    if (mPort && mPort->getNumHardwareBreakpoints() != 0)
        return setHardwareBreakpoint(address, mHardwareBreakpointsForZ0);
    return false;
}

bool GdbServerCommands::clearZ0Breakpoint(std::uint32_t address)
{
    // The hardware set is asked first because clearSoftwareBreakpoint reports success for an
    // address it does not hold, which would leave the hardware breakpoint placed.
    if (mHardwareBreakpointsForZ0.count(address))
        return clearHardwareBreakpoint(address, mHardwareBreakpointsForZ0);
    return clearSoftwareBreakpoint(address);
}

bool GdbServerCommands::setHardwareBreakpoint(std::uint32_t address, std::set<std::uint32_t>& set)
{
    if (set.count(address))
        return true;
    // The caller's own set was ruled out above, so a hit means the other request type already
    // placed this address. The probe is not asked again; the address is just recorded for both.
    if (mHardwareBreakpoints.count(address) || mHardwareBreakpointsForZ0.count(address))
    {
        set.insert(address);
        return true;
    }
    if (!mPort || !mPort->setBreakpoint(address, EmuPort::HardwareBreakpoint))
        return false;
    set.insert(address);
    return true;
}

bool GdbServerCommands::clearHardwareBreakpoint(std::uint32_t address, std::set<std::uint32_t>& set)
{
    if (!set.count(address))
        return true;
    // Erasing comes before the lookup, or the caller's own entry would look like a remaining user.
    // If Z0 and Z1 both hold 0x200, clearing one leaves the probe alone and clearing the second
    // releases it.
    set.erase(address);
    if (mHardwareBreakpoints.count(address) || mHardwareBreakpointsForZ0.count(address))
        return true;
    return mPort && mPort->clearBreakpoint(address, EmuPort::HardwareBreakpoint);
}

int GdbServerCommands::numHardwareBreakpoints()
{
    const int count = mPort ? mPort->getNumHardwareBreakpoints() : -1;
    // A count from the port wins, even zero. If it reports -1 and 4 are configured the answer is
    // 4; with nothing configured it is -1, for unknown.
    if (count >= 0)
        return count;
    return mConfiguredHardwareBreakpoints > 0 ? mConfiguredHardwareBreakpoints : -1;
}

bool GdbServerCommands::isBreakpointAtPc()
{
    std::uint64_t pc = 0;
    if (mPcRegister < 0 || !readRegisterValue(static_cast<std::uint32_t>(mPcRegister), pc))
        return false;
    const auto address = static_cast<std::uint32_t>(pc);
    return mSoftwareBreakpoints.count(address) || mHardwareBreakpoints.count(address) ||
           mHardwareBreakpointsForZ0.count(address);
}

bool GdbServerCommands::settleTrapHalt()
{
    if (mSoftwareBreakpoints.empty() || mPcRegister < 0 || !mPort)
        return true;
    if (mPort->getState() != EmuPort::StateBreakpoint)
        return true;
    std::uint64_t pc = 0;
    if (!readRegisterValue(static_cast<std::uint32_t>(mPcRegister), pc))
    {
        logEmulatorError("Unable to read the PC of the stopped target");
        return false;
    }
    const auto address = static_cast<std::uint32_t>(pc);
    // Only a halt caused by a software trap needs settling. An address that also carries a Z1
    // hardware breakpoint is left as it is.
    if (!mSoftwareBreakpoints.count(address) || mHardwareBreakpoints.count(address))
        return true;
    // The step is made with the trap still in memory, and the PC is then put back, so the next
    // resume starts at the breakpoint's own address.
    if (!stepAndWaitForHalt())
        return false;
    if (writeRegisterValue(static_cast<std::uint32_t>(mPcRegister), pc))
        return true;
    logEmulatorError((boost::format("Unable to return the PC to 0x%08x after the trap") % address).str());
    return false;
}

bool GdbServerCommands::stepOverTrapAtPc(bool& stepped)
{
    // Tells apart two kinds of success: true with stepped false means no trap was at the PC, so
    // the caller has still to make its own step.
    stepped = false;
    if (mSoftwareBreakpoints.empty() || mPcRegister < 0 || !mPort)
        return true;
    std::uint64_t pcValue = 0;
    if (!readRegisterValue(static_cast<std::uint32_t>(mPcRegister), pcValue))
    {
        logEmulatorError("Unable to read the PC before resuming");
        return false;
    }
    const auto pc = static_cast<std::uint32_t>(pcValue);
    if (!mSoftwareBreakpoints.count(pc))
        return true;
    // Settling comes first, while the trap is still in memory. It returns the PC to the same
    // address, so the step below runs the restored instruction.
    if (!settleTrapHalt())
        return false;
    SavedWords saved = mSoftwareBreakpoints.at(pc);
    const auto count = static_cast<unsigned short>(saved.size());
    if (!mPort->writeMemory(pc, saved.data(), count))
    {
        logEmulatorError((boost::format("Unable to restore the instruction at 0x%08x before stepping it") % pc).str());
        return false;
    }
    stepped = stepAndWaitForHalt();
    std::vector<unsigned short> trap = mTrapInstruction;
    // The trap goes back even when the step failed, or the breakpoint would be lost silently. If
    // this write fails, the entry is dropped because the memory no longer holds the trap.
    if (!mPort->writeMemory(pc, trap.data(), count))
    {
        logEmulatorError((boost::format("Unable to re-arm the breakpoint at 0x%08x") % pc).str());
        mSoftwareBreakpoints.erase(pc);
        return false;
    }
    return stepped;
}

bool GdbServerCommands::stepAndWaitForHalt()
{
    if (!mPort || !mPort->step())
    {
        logEmulatorError("The step failed");
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStepPatience;
    for (;;)
    {
        // The state is read before the deadline is checked, so a halt is noticed even if the
        // thread woke late.
        const int state = mPort->getState();
        if (state == EmuPort::StateHalted || state == EmuPort::StateBreakpoint)
            return true;
        if (state != EmuPort::StateRunning && state != EmuPort::StateFreeRunning)
        {
            log("The target is not halted after the step.");
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            log("The target did not stop after the step.");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void GdbServerCommands::removeAllBreakpoints()
{
    // Settling needs the table, so it runs before anything is restored or cleared.
    if (!settleTrapHalt())
        log("The CPU stopped on a trap may skip its first instruction when resumed.");
    for (auto& [address, saved] : mSoftwareBreakpoints)
    {
        if (!mPort || !mPort->writeMemory(address, saved.data(), static_cast<unsigned short>(saved.size())))
            log((boost::format("Unable to restore the instruction at 0x%08x.") % address).str());
    }
    mSoftwareBreakpoints.clear();
    // The union releases an address shared by Z0 and Z1 once, matching its single placement on the
    // probe.
    std::set<std::uint32_t> placed = mHardwareBreakpoints;
    placed.insert(mHardwareBreakpointsForZ0.begin(), mHardwareBreakpointsForZ0.end());
    for (const auto address : placed)
    {
        if (!mPort || !mPort->clearBreakpoint(address, EmuPort::HardwareBreakpoint))
            log((boost::format("Unable to release the hardware breakpoint at 0x%08x.") % address).str());
    }
    mHardwareBreakpoints.clear();
    mHardwareBreakpointsForZ0.clear();
    for (const auto& [kind, watchpoints] : mWatchpoints)
    {
        for (const auto& [address, length] : watchpoints)
        {
            if (!mPort || !mPort->clearWatchpoint(address, length, kind))
                log((boost::format("Unable to release the %1% watchpoint at 0x%2$08x.") %
                     watchpointKindName(kind) % address)
                        .str());
        }
    }
    mWatchpoints.clear();
}
