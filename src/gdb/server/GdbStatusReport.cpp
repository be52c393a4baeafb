// The server's state for the "status" (lines for a person) and "status-json" (one document for programs)
// monitor commands.
#include "gdb/server/GdbServerCommands.h"

#include "image/JsonParse.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cstdint>

namespace
{

// The order here is the order of the kinds in the JSON report.
const EmuPort::WatchpointType_t kWatchpointKinds[] = {EmuPort::WriteWatch, EmuPort::ReadWatch, EmuPort::AccessWatch};

bool isStopped(int state)
{
    return state == EmuPort::StateHalted || state == EmuPort::StateBreakpoint;
}

// Members are added in the document's order; RapidJSON keeps it.
class StatusDocument
{
public:
    // A new document holds null, and AddMember works only on an object.
    StatusDocument() { mDocument.SetObject(); }

    void add(const char* name, const std::string& text)
    {
        // StringRef keeps just the pointer to the name, so names must outlive the document, as
        // string literals do. The text is copied into the document's allocator and may be
        // temporary.
        mDocument.AddMember(rapidjson::StringRef(name), rapidjson::Value(text.c_str(), allocator()), allocator());
    }
    void add(const char* name, std::int64_t number)
    {
        mDocument.AddMember(rapidjson::StringRef(name), rapidjson::Value(number), allocator());
    }
    // Has its own name because a bool passed to add would convert to the integer overload and
    // appear as 1 or 0 instead of true or false.
    void addBool(const char* name, bool value)
    {
        mDocument.AddMember(rapidjson::StringRef(name), rapidjson::Value(value), allocator());
    }
    // AddMember moves the value into the document and leaves the caller's variable null, so arrays
    // and objects must be complete before they are passed in.
    void add(const char* name, rapidjson::Value& value) { mDocument.AddMember(rapidjson::StringRef(name), value, allocator()); }
    void replace(const char* name, const std::string& text)
    {
        // The member must have been added before, since the subscript does not create it. It keeps
        // its place in the document.
        mDocument[name].SetString(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator());
    }

    // Nested values have to be built with this allocator, so that their memory lives as long as
    // the document that takes them over.
    rapidjson::Document::AllocatorType& allocator() { return mDocument.GetAllocator(); }
    std::string text() const { return toCompactJson(mDocument) + "\n"; }

private:
    rapidjson::Document mDocument;
};

} // namespace

std::string GdbServerCommands::getStateName()
{
    return EmuPort::stateName(target().getState());
}

std::string GdbServerCommands::getStatusString()
{
    const int state = target().getState();
    // This comes before any text is built, because both the target line and the stop lines below
    // depend on mLastStop.
    if (isStopped(state) && mLastStop.empty())
        noteStop("");
    std::string text;
    switch (state)
    {
    case EmuPort::StateRunning: text = "Target: Running\n"; break;
    case EmuPort::StateBreakpoint:
        // A watchpoint stop reads as a plain halt even when the port reports the breakpoint state.
        // The JSON report makes the same correction.
        text = mLastStop == "watchpoint" ? "Target: Halted\n" : "Target: Halted (Breakpoint)\n";
        break;
    case EmuPort::StateHalted: text = "Target: Halted\n"; break;
    case EmuPort::StateFreeRunning: text = "Target: FreeRunning\n"; break;
    case EmuPort::StateError: text = "Target: Error\n"; break;
    default: text = "Target: Unknown state (" + std::to_string(state) + ")\n"; break;
    }
    text += "Active sessions: " + std::to_string(mSessions.size()) + "\n";
    text += std::string("Mode: ") + (mNonIntrusive ? "Non-intrusive" : "Intrusive") + "\n";
    text += "Current thread: " + std::to_string(mCurrentThread) + "\n";
    // The instruction's address is printed only when the port could tell it; otherwise the shorter
    // form below leaves it out.
    if (mLastStop == "watchpoint" && mWatchpointHit.pcKnown)
        text += (boost::format("Stop: %1% watchpoint at 0x%2$08x, by the instruction at 0x%3$08x\n") %
                 watchpointKindName(mWatchpointHit.kind) % mWatchpointHit.address % mWatchpointHit.pc)
                    .str();
    else if (mLastStop == "watchpoint")
        text += (boost::format("Stop: %1% watchpoint at 0x%2$08x\n") % watchpointKindName(mWatchpointHit.kind) %
                 mWatchpointHit.address)
                    .str();
    else if (!mLastStop.empty())
        text += "Stop: " + mLastStop + "\n";
    return text;
}

// Builds the report member by member. What is unknown or does not apply is left out rather than
// written as null, so a reader must expect such members to be absent.
std::string GdbServerCommands::getStatusJson()
{
    EmuPort& port = target();
    StatusDocument status;
    status.add("report", std::string("tvx-gdb-status"));
    status.add("report_version", std::int64_t{1});
    status.add("state", getStateName());
    status.add("sessions", static_cast<std::int64_t>(mSessions.size()));
    status.addBool("non_intrusive", mNonIntrusive);
    status.add("thread", std::int64_t{mCurrentThread});
    status.add("breakpoints", static_cast<std::int64_t>(mSoftwareBreakpoints.size()));
    if (!mTargetName.empty())
        status.add("target", mTargetName);
    if (!mConfigurationName.empty())
        status.add("configuration", mConfigurationName);
    status.addBool("target_description", !mTargetDescription.empty());
    status.addBool("memory_map", !mMemoryMap.empty());
    // Counts the registers of the g block. The paired 64-bit registers sit in their own table and
    // are not included.
    status.add("registers", static_cast<std::int64_t>(mRegisters.size()));
    status.addBool("software_breakpoints", !mTrapInstruction.empty());

    // A port that cannot count its breakpoints is taken to have them, as many as configured when known.
    const int reported = port.getNumHardwareBreakpoints();
    const bool supported = reported >= 0 ? reported != 0 : true;
    // The value -1 stands for an unknown number and leaves out the two counts below. A port
    // reporting -1 with 4 configured gives 4; with none configured, breakpoints are still reported
    // as supported but without counts. A port reporting 0 has none.
    const std::int64_t hardware =
        reported >= 0 ? reported : (mConfiguredHardwareBreakpoints > 0 ? mConfiguredHardwareBreakpoints : -1);
    // Merging into one set counts an address once, even when it is held both as a hardware
    // breakpoint and in place of a software one.
    std::set<std::uint32_t> hardwareAddresses = mHardwareBreakpoints;
    hardwareAddresses.insert(mHardwareBreakpointsForZ0.begin(), mHardwareBreakpointsForZ0.end());
    const auto used = static_cast<std::int64_t>(hardwareAddresses.size());
    const std::int64_t watchComparators = watchpointComparators();
    status.addBool("hardware_breakpoints_supported", supported);
    status.add("hardware_breakpoints_used", used);
    if (hardware > 0)
    {
        bool shared = false;
        const std::int64_t comparators = port.getWatchpointComparators(shared);
        const std::int64_t overflow = port.getOverflowBreakpoints();
        std::int64_t total = hardware;
        std::int64_t free = hardware - used;
        // Breakpoints and watchpoints draw on one pool here, so both are taken off: 4 in total, 1
        // breakpoint and 2 watch comparators leave 1 free.
        if (shared)
            free = hardware - used - watchComparators;
        else if (overflow >= 0 && comparators > 0)
        {
            // Here breakpoints may spill over into separate comparators, and overflow is the
            // number they hold. With 4 breakpoints, 4 comparators, 5 breakpoints used, 1 overflow
            // and 1 watch comparator, the total is 8 and free is (4 + 1 - 5) + (4 - 1 - 1) = 2.
            // Each part is held at zero separately, so a shortage in one does not reduce the
            // other.
            total = hardware + comparators;
            free = std::max<std::int64_t>(hardware + overflow - used, 0) +
                   std::max<std::int64_t>(comparators - watchComparators - overflow, 0);
        }
        status.add("hardware_breakpoints", total);
        status.add("hardware_breakpoints_free", std::max<std::int64_t>(free, 0));
    }

    rapidjson::Value kinds(rapidjson::kArrayType);
    rapidjson::Value costs(rapidjson::kObjectType);
    for (const auto kind : kWatchpointKinds)
    {
        const int cost = port.getWatchpointCost(kind);
        // The same test by which answerWatchpoint declares a kind unsupported, so the report lists
        // just the kinds that the Z packets accept.
        if (cost <= 0)
            continue;
        const std::string name = watchpointKindName(kind);
        // The name is copied through the allocator because the string ends with this pass of the
        // loop.
        kinds.PushBack(rapidjson::Value(name.c_str(), status.allocator()), status.allocator());
        costs.AddMember(rapidjson::Value(name.c_str(), status.allocator()), rapidjson::Value(cost), status.allocator());
    }
    status.add("watchpoint_kinds", kinds);
    status.add("watchpoint_comparators", costs);
    status.add("watchpoints_used", static_cast<std::int64_t>(watchpointCount()));

    bool comparatorsShared = false;
    const std::int64_t comparators = port.getWatchpointComparators(comparatorsShared);
    if (comparators > 0)
    {
        // The same resources seen from the watchpoint side. Of 4 comparators with 1 watching, 2
        // breakpoints in a shared pool leave 1 free, while an overflow of 1 into separate ones
        // leaves 2. An overflow of zero or less takes nothing off.
        std::int64_t free = comparators - watchComparators;
        if (comparatorsShared)
            free -= used;
        else if (const std::int64_t overflow = port.getOverflowBreakpoints(); overflow > 0)
            free -= overflow;
        status.add("watchpoint_comparators_total", comparators);
        status.add("watchpoint_comparators_free", std::max<std::int64_t>(free, 0));
        status.addBool("watchpoint_comparators_shared", comparatorsShared);
    }

    if (isStopped(port.getState()))
    {
        // The stop may not have been noted yet, so this is done before mLastStop is read. It is
        // tested again afterwards, and an empty reason adds no stop members.
        if (mLastStop.empty())
            noteStop("");
        if (!mLastStop.empty())
        {
            status.add("stop_reason", mLastStop);
            if (mLastStop == "watchpoint")
            {
                // The state was added near the top from the port's own state. Replacing it in
                // place keeps the member order and avoids a second "state" member.
                status.replace("state", "halted");
                status.add("watch_kind", watchpointKindName(mWatchpointHit.kind));
                status.add("watch_address", std::int64_t{mWatchpointHit.address});
                if (mWatchpointHit.pcKnown)
                    status.add("watch_pc", std::int64_t{mWatchpointHit.pc});
            }
        }
    }
    // The keys are string literals, so the document may keep pointers to them. A key for which the
    // port has no value, or an empty one, is left out.
    for (const char* key : {"core", "ap"})
    {
        std::string value;
        if (port.getInfo(key, value) && !value.empty())
            status.add(key, value);
    }
    return status.text();
}
