// Data watchpoints placed through the probe: the Z2 to Z4 packets with their byte-to-unit conversion, the
// table of set watchpoints, the comparators they take, and whether one fired.
#include "gdb/server/GdbServerCommands.h"

#include <boost/format.hpp>

std::string GdbServerCommands::watchpointKindName(EmuPort::WatchpointType_t kind)
{
    if (kind == EmuPort::ReadWatch)
        return "read";
    if (kind == EmuPort::AccessWatch)
        return "access";
    // Every kind other than read and access is named a write watchpoint.
    return "write";
}

std::string GdbServerCommands::answerWatchpoint(bool set, EmuPort::WatchpointType_t kind, std::uint32_t address,
                                                std::uint32_t byteLength)
{
    // The port owns the comparators: a kind it cannot place is unsupported, whatever the length.
    if (target().getWatchpointCost(kind) <= 0)
        return "";
    // The packet gives its length in bytes, while the port and the table count addressable units.
    // With word addressing four bytes become two units and three bytes are refused; a length of
    // zero is refused in either case. The address is passed on unchanged.
    const bool whole = byteLength != 0 && (!mLauIsWord || byteLength % 2 == 0);
    if (!whole)
    {
        log((boost::format("Watchpoint length %1% is not a whole number of addressable units.") % byteLength).str());
        return "E01";
    }
    const std::uint32_t units = mLauIsWord ? byteLength / 2 : byteLength;
    const bool done = set ? setWatchpoint(address, units, kind) : clearWatchpoint(address, units, kind);
    return done ? "OK" : "E01";
}

bool GdbServerCommands::setWatchpoint(std::uint32_t address, std::uint32_t length, EmuPort::WatchpointType_t kind)
{
    // Watchpoints are kept per kind and identified by address and length together, so the same
    // address may be watched with different lengths. The subscript creates an empty set for a kind
    // used for the first time.
    auto& watchpoints = mWatchpoints[kind];
    // The debugger may insert the same watchpoint again; the port is asked once.
    if (watchpoints.count({address, length}))
        return true;
    if (!target().setWatchpoint(address, length, kind))
    {
        logEmulatorError(
            (boost::format("Unable to set the %1% watchpoint at 0x%2$08x") % watchpointKindName(kind) % address).str());
        return false;
    }
    // Recorded only after the port has accepted it, so a refused watchpoint counts neither as set
    // nor as using comparators.
    watchpoints.insert({address, length});
    return true;
}

bool GdbServerCommands::clearWatchpoint(std::uint32_t address, std::uint32_t length, EmuPort::WatchpointType_t kind)
{
    auto& watchpoints = mWatchpoints[kind];
    // Removing a watchpoint that is not in the table succeeds without asking the port, so a
    // repeated removal does no harm.
    if (watchpoints.erase({address, length}) == 0)
        return true;
    if (target().clearWatchpoint(address, length, kind))
        return true;
    logEmulatorError(
        (boost::format("Unable to clear the %1% watchpoint at 0x%2$08x") % watchpointKindName(kind) % address).str());
    return false;
}

std::size_t GdbServerCommands::watchpointCount() const
{
    std::size_t count = 0;
    for (const auto& [kind, watchpoints] : mWatchpoints)
        count += watchpoints.size();
    return count;
}

// Adds up what the set watchpoints take, at the port's price for each kind: two access watchpoints
// at a cost of two comparators make four. Kinds whose set has become empty are skipped without
// asking the port.
int GdbServerCommands::watchpointComparators()
{
    int comparators = 0;
    for (const auto& [kind, watchpoints] : mWatchpoints)
    {
        if (!watchpoints.empty())
            comparators += static_cast<int>(watchpoints.size()) * target().getWatchpointCost(kind);
    }
    return comparators;
}

bool GdbServerCommands::watchpointFired()
{
    // With no watchpoint in the table the port is not asked at all. Otherwise only its yes or no
    // is passed on, and the kind and addresses it fills in are dropped here.
    if (watchpointCount() == 0)
        return false;
    EmuPort::WatchpointType_t kind = EmuPort::WriteWatch;
    unsigned int address = 0;
    unsigned int pc = 0;
    bool pcKnown = false;
    return target().getWatchpointHit(kind, address, pc, pcKnown);
}
