// Breakpoints and watchpoints counted against two breakpoint comparators and a watch pool.
#include "SimEmuTestSupport.h"

#include <vector>

using namespace sim_emu_test;

namespace
{

// Compared in full with the adapter's error text, so a change of wording there must be made here
// too.
const char* const kNoBreakpointComparator = "No free hardware breakpoint comparator.";
const char* const kNoComparator = "No free comparator.";
const char* const kNoSoftware = "The simulator offers no driver-level software breakpoints.";

// The middle part varies with the request, for example "3 units at 0x00001000", with the address
// as eight hexadecimal digits.
std::string rangeText(const char* lengthAndAddress)
{
    return std::string("A watched range must be a power of two units long and aligned to its length, which ") +
           lengthAndAddress + " is not.";
}

enum class Op
{
    Break,
    ClearBreak,
    Watch,
    ClearWatch,
};

struct Step
{
    Op op;
    unsigned address;
    std::string refusal; // empty: the step succeeds
    // Holds a breakpoint or a watchpoint kind as a plain int; the operation decides which enum
    // perform() casts it to.
    int kind = EmuPort::HardwareBreakpoint;
    unsigned length = 1;
};

// The length keeps its default of 1, which breakpoints do not use.
Step breakAt(unsigned address, std::string refusal = "", int kind = EmuPort::HardwareBreakpoint)
{
    return {Op::Break, address, std::move(refusal), kind};
}
Step clearBreak(unsigned address, std::string refusal = "", int kind = EmuPort::HardwareBreakpoint)
{
    return {Op::ClearBreak, address, std::move(refusal), kind};
}
Step watch(int kind, unsigned address, unsigned length, std::string refusal = "")
{
    return {Op::Watch, address, std::move(refusal), kind, length};
}
// Takes no refusal, so a clear is expected to succeed, even one that matches no watchpoint.
Step clearWatch(int kind, unsigned address, unsigned length)
{
    return {Op::ClearWatch, address, "", kind, length};
}

// The steps run in order on one adapter, and the last three fields are compared after the final
// step.
struct ComparatorCase
{
    const char* name;
    const char* pool; // "sim-watch-pool"
    std::vector<Step> steps;
    const char* breakpointCount; // "sim-hw-breakpoint-count" afterwards
    int overflow;                // getOverflowBreakpoints afterwards
    const char* watchpointCount; // "sim-watchpoint-count" afterwards
};

bool perform(SimEmuAdapter& adapter, const Step& step)
{
    // Both casts are made up front, but each operation uses just the one that fits it.
    const auto breakKind = static_cast<EmuPort::BreakpointType>(step.kind);
    const auto watchKind = static_cast<EmuPort::WatchpointType_t>(step.kind);
    switch (step.op)
    {
    case Op::Break:
        return adapter.setBreakpoint(step.address, breakKind);
    case Op::ClearBreak:
        return adapter.clearBreakpoint(step.address, breakKind);
    case Op::Watch:
        return adapter.setWatchpoint(step.address, step.length, watchKind);
    case Op::ClearWatch:
        return adapter.clearWatchpoint(step.address, step.length, watchKind);
    }
    // Reached if op holds none of the four values.
    return false;
}

std::string info(SimEmuAdapter& adapter, const std::string& key)
{
    std::string text;
    // An unknown key is reported with its name, and the test goes on with the text as it stands.
    EXPECT_TRUE(adapter.getInfo(key, text)) << key;
    return text;
}

} // namespace

TEST(SimEmuComparators, CountsBreakpointsAndWatchpointsAsAProbeDoes)
{
    const int W = EmuPort::WriteWatch, R = EmuPort::ReadWatch, A = EmuPort::AccessWatch;
    // An access watchpoint costs two comparators, a read or write one costs one. With pool -1 both
    // kinds draw on the same two. With pool 4, breakpoints three and four overflow into the pool,
    // and the access watchpoint takes its last two, so the next write watchpoint is refused.
    // Setting an existing breakpoint again succeeds at no cost. Clearing address 0x999, where none
    // is set, also succeeds, and clearing a watchpoint with another length frees nothing. A range
    // of 4 at 0x1002 fails because 0x1002 leaves 2 when divided by 4.
    const ComparatorCase cases[] = {
        {"shared pool: two breakpoints fill it",
         "-1",
         {breakAt(0x100), breakAt(0x200), breakAt(0x300, kNoBreakpointComparator), breakAt(0x100),
          watch(W, 0x10, 1, kNoComparator)},
         "2",
         -1,
         "0"},
        {"shared pool: beside one breakpoint a write watchpoint fits, an access one does not",
         "-1",
         {breakAt(0x100), watch(A, 0x10, 1, kNoComparator), watch(W, 0x10, 1), breakAt(0x200, kNoBreakpointComparator)},
         "1",
         -1,
         "1"},
        {"shared pool: an access watchpoint takes both comparators",
         "-1",
         {watch(A, 0x20, 2), breakAt(0x100, kNoBreakpointComparator), watch(R, 0x30, 1, kNoComparator)},
         "0",
         -1,
         "1"},
        {"pool 4: two hardware, two overflow breakpoints and an access watchpoint",
         "4",
         {breakAt(0x100), breakAt(0x200), breakAt(0x300), breakAt(0x400), watch(A, 0x10, 1),
          watch(W, 0x20, 1, kNoComparator), breakAt(0x500, kNoBreakpointComparator), breakAt(0x300)},
         "4",
         2,
         "1"},
        {"pool 0: breakpoints stay on their own comparators",
         "0",
         {breakAt(0x100), breakAt(0x200), breakAt(0x300, kNoBreakpointComparator), watch(W, 0x10, 1, kNoComparator)},
         "2",
         0,
         "0"},
        {"cleared breakpoints and watchpoints free their comparators",
         "-1",
         {breakAt(0x100), breakAt(0x200), clearBreak(0x100), clearBreak(0x999), breakAt(0x300), clearBreak(0x200),
          clearBreak(0x300), watch(A, 0x10, 1), clearWatch(A, 0x10, 2), breakAt(0x400, kNoBreakpointComparator),
          clearWatch(A, 0x10, 1), breakAt(0x400)},
         "1",
         -1,
         "0"},
        {"watched ranges are powers of two aligned to their length",
         "-1",
         {watch(W, 0x1000, 3, rangeText("3 units at 0x00001000")),
          watch(W, 0x1002, 4, rangeText("4 units at 0x00001002")),
          watch(W, 0x1000, 0, rangeText("0 units at 0x00001000")), breakAt(0x100), watch(W, 0x1004, 4),
          // The same watchpoint again takes no comparator; the pool is full now.
          watch(W, 0x1004, 4), watch(W, 0x1008, 4, kNoComparator)},
         "1",
         -1,
         "1"},
        {"software kinds are refused",
         "4",
         {breakAt(0x100, kNoSoftware, EmuPort::SoftwareBreakpoint), breakAt(0x100, kNoSoftware, 7),
          clearBreak(0x100, kNoSoftware, EmuPort::SoftwareBreakpoint)},
         "0",
         0,
         "0"},
    };
    for (const ComparatorCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new adapter per case, so no comparator is still taken from the case before. The pool
        // is set before the first step, as it decides what fits.
        Adapter adapter = makeAdapter();
        set(*adapter, "sim-watch-pool", c.pool);
        for (size_t i = 0; i < c.steps.size(); ++i)
        {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            const bool done = perform(*adapter, step);
            // A step must succeed exactly when its refusal is empty; the error text is compared
            // just after a failure.
            EXPECT_EQ(done, step.refusal.empty());
            if (!done)
            {
                EXPECT_EQ(errorText(*adapter), step.refusal);
            }
        }
        // Confirms that refused and repeated steps took nothing: the counts cover what is still
        // set.
        EXPECT_EQ(info(*adapter, "sim-hw-breakpoint-count"), c.breakpointCount);
        // The overflow count is -1 when the pool is shared, and 0 when a separate pool exists but
        // holds no breakpoint.
        EXPECT_EQ(adapter->getOverflowBreakpoints(), c.overflow);
        EXPECT_EQ(info(*adapter, "sim-watchpoint-count"), c.watchpointCount);
    }
}

TEST(SimEmuComparators, ReportsItsComparatorsAndCosts)
{
    // With no pool set, the adapter shares its two comparators between breakpoints and
    // watchpoints.
    Adapter adapter = makeAdapter();
    EXPECT_EQ(adapter->getNumHardwareBreakpoints(), 2);
    EXPECT_EQ(adapter->getWatchpointCost(EmuPort::AccessWatch), 2);
    EXPECT_EQ(adapter->getWatchpointCost(EmuPort::ReadWatch), 1);
    EXPECT_EQ(adapter->getWatchpointCost(EmuPort::WriteWatch), 1);
    // Starts false, so the true expected below must come from the call.
    bool shared = false;
    EXPECT_EQ(adapter->getWatchpointComparators(shared), 2);
    EXPECT_TRUE(shared);
    set(*adapter, "sim-watch-pool", "4");
    // Setting a pool of 4 gives watchpoints their own count, and the flag must be written back to
    // false.
    EXPECT_EQ(adapter->getWatchpointComparators(shared), 4);
    EXPECT_FALSE(shared);
}
