// Plug-ins are compiled apart from the host, so the slot of each virtual operation is part of the boundary.
// Under the Itanium C++ ABI a pointer to a virtual member function holds 1 + the slot's byte offset.
#include "emu/EmuPort.h"
#include "emu/NullEmuAdapter.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace {

// The pointer is two words: the encoded function and an adjustment of this. With 8-byte pointers
// slot 3 lies at byte offset 24, so the first word is 25 and (25 - 1) / 8 gives 3 again. A
// non-virtual function would put its address there, normally even, which the check on the lowest
// bit catches.
template <typename MemberFunction>
std::ptrdiff_t slotOf(MemberFunction function)
{
    // Stops the build where member function pointers have another size, since the copy below would
    // then read the wrong bytes.
    static_assert(sizeof(MemberFunction) == 2 * sizeof(std::ptrdiff_t), "Itanium member function pointer");
    std::ptrdiff_t words[2];
    // Copied bytewise because the language offers no cast from a member function pointer to
    // integers.
    std::memcpy(words, &function, sizeof(words));
    EXPECT_EQ(words[0] & 1, 1) << "not a virtual operation";
    return (words[0] - 1) / std::ptrdiff_t(sizeof(void*));
}

} // namespace

// A caller picks a virtual function by its slot number alone. Inserting, removing or moving an
// operation in the interface shifts the ones after it, and a plug-in built earlier would then be
// called at the wrong function without any error from the linker.
TEST(EmuPortLayout, SlotsInInterfaceOrder)
{
    EXPECT_EQ(slotOf(&EmuAdapter::run), 0);
    EXPECT_EQ(slotOf(&EmuAdapter::runFree), 1);
    EXPECT_EQ(slotOf(&EmuAdapter::halt), 2);
    EXPECT_EQ(slotOf(&EmuAdapter::reset), 3);
    EXPECT_EQ(slotOf(&EmuAdapter::step), 4);
    EXPECT_EQ(slotOf(&EmuAdapter::readMemory), 5);
    EXPECT_EQ(slotOf(&EmuAdapter::writeMemory), 6);
    EXPECT_EQ(slotOf(&EmuAdapter::readRegister), 7);
    EXPECT_EQ(slotOf(&EmuAdapter::writeRegister), 8);
    EXPECT_EQ(slotOf(&EmuAdapter::setBreakpoint), 9);
    EXPECT_EQ(slotOf(&EmuAdapter::clearBreakpoint), 10);
    EXPECT_EQ(slotOf(&EmuAdapter::getNumHardwareBreakpoints), 11);
    EXPECT_EQ(slotOf(&EmuAdapter::getOverflowBreakpoints), 12);
    EXPECT_EQ(slotOf(&EmuAdapter::getWatchpointCost), 13);
    EXPECT_EQ(slotOf(&EmuAdapter::setWatchpoint), 14);
    EXPECT_EQ(slotOf(&EmuAdapter::clearWatchpoint), 15);
    EXPECT_EQ(slotOf(&EmuAdapter::getWatchpointHit), 16);
    EXPECT_EQ(slotOf(&EmuAdapter::getWatchpointComparators), 17);
    EXPECT_EQ(slotOf(&EmuAdapter::getInfo), 18);
    EXPECT_EQ(slotOf(&EmuAdapter::setParameter), 19);
    EXPECT_EQ(slotOf(&EmuAdapter::getState), 20);
    EXPECT_EQ(slotOf(&EmuAdapter::getErrorCode), 21);
    EXPECT_EQ(slotOf(&EmuAdapter::getErrorDescription), 22);
    // 23 and 24: the destructors
    EXPECT_EQ(slotOf(&EmuAdapter::hasScript), 25);
    EXPECT_EQ(slotOf(&EmuAdapter::connect), 26);
    EXPECT_EQ(slotOf(&EmuAdapter::disconnect), 27);
    EXPECT_EQ(slotOf(&EmuAdapter::destroy), 28);
}

// Both sides exchange these as plain numbers, so their values and their size of 4 bytes must not
// change.
TEST(EmuPort, EnumerationValuesShared)
{
    EXPECT_EQ(int(EmuPort::SoftwareBreakpoint), 0);
    EXPECT_EQ(int(EmuPort::HardwareBreakpoint), 1);
    EXPECT_EQ(int(EmuPort::WriteWatch), 0);
    EXPECT_EQ(int(EmuPort::ReadWatch), 1);
    EXPECT_EQ(int(EmuPort::AccessWatch), 2);
    EXPECT_EQ(sizeof(EmuPort::BreakpointType), 4u);
    EXPECT_EQ(sizeof(EmuPort::WatchpointType_t), 4u);
    EXPECT_STREQ(EmuPort::watchpointTypeText(EmuPort::WriteWatch), "write");
    EXPECT_STREQ(EmuPort::watchpointTypeText(EmuPort::ReadWatch), "read");
    EXPECT_STREQ(EmuPort::watchpointTypeText(EmuPort::AccessWatch), "access");
    // A value outside the enumeration gives an empty string, not a null pointer, so the result can
    // be printed unchecked.
    EXPECT_STREQ(EmuPort::watchpointTypeText(EmuPort::WatchpointType_t(3)), "");
}

// Only 0 to 5 have names. The rows -1 and 6 lie just outside on either side, so the lookup has to
// check both ends of the range.
TEST(EmuPort, StateNamesAndUndeterminedStates)
{
    const struct
    {
        int state;
        const char* name;
    } cases[] = {{0, "disconnected"}, {1, "halted"}, {2, "running"}, {3, "breakpoint"}, {4, "free-running"},
        {5, "error"}, {6, "unknown"}, {-1, "unknown"}, {1000, "unknown"}};
    for (const auto& c : cases)
        EXPECT_STREQ(EmuPort::stateName(c.state), c.name) << c.state;
}

// Outputs are filled with marker values first, which shows which of them a failing call leaves
// alone and which it sets.
TEST(NullEmuAdapter, EveryOperationFailsWithoutTouchingAnything)
{
    NullEmuAdapter adapter;
    EXPECT_FALSE(adapter.run());
    EXPECT_FALSE(adapter.runFree());
    EXPECT_FALSE(adapter.halt());
    EXPECT_FALSE(adapter.reset());
    EXPECT_FALSE(adapter.step());
    EXPECT_FALSE(adapter.connect(false));
    EXPECT_FALSE(adapter.connect(true));
    adapter.disconnect();
    EXPECT_FALSE(adapter.hasScript());

    unsigned short buffer[2] = {0xAAAA, 0xBBBB};
    EXPECT_FALSE(adapter.readMemory(0x100, buffer, 2));
    // A read of zero units fails as well; it is not treated as trivially done.
    EXPECT_FALSE(adapter.readMemory(0x100, buffer, 0));
    EXPECT_FALSE(adapter.writeMemory(0x100, buffer, 2));
    EXPECT_EQ(buffer[0], 0xAAAA);
    EXPECT_EQ(buffer[1], 0xBBBB);
    unsigned int value = 42;
    EXPECT_FALSE(adapter.readRegister(3, &value));
    EXPECT_EQ(value, 42u);
    EXPECT_FALSE(adapter.writeRegister(3, 1));

    EXPECT_FALSE(adapter.setBreakpoint(0x10, EmuPort::HardwareBreakpoint));
    EXPECT_FALSE(adapter.clearBreakpoint(0x10, EmuPort::SoftwareBreakpoint));
    EXPECT_FALSE(adapter.setWatchpoint(0x10, 2, EmuPort::ReadWatch));
    EXPECT_FALSE(adapter.clearWatchpoint(0x10, 2, EmuPort::ReadWatch));
    EXPECT_EQ(adapter.getNumHardwareBreakpoints(), 0);
    // -1, where the number of hardware breakpoints is 0, lets a caller tell this adapter from one
    // that has no overflow at present.
    EXPECT_EQ(adapter.getOverflowBreakpoints(), -1);
    for (auto kind : {EmuPort::WriteWatch, EmuPort::ReadWatch, EmuPort::AccessWatch})
        EXPECT_EQ(adapter.getWatchpointCost(kind), 0);

    auto kind = EmuPort::AccessWatch;
    unsigned int address = 7, pc = 8;
    bool pcValid = true;
    EXPECT_FALSE(adapter.getWatchpointHit(kind, address, pc, pcValid));
    EXPECT_EQ(kind, EmuPort::AccessWatch);
    EXPECT_EQ(address, 7u);
    EXPECT_EQ(pc, 8u);
    EXPECT_TRUE(pcValid);
    bool shared = true;
    EXPECT_EQ(adapter.getWatchpointComparators(shared), 0);
    // An exception to the untouched outputs: shared is written even though there are no
    // comparators.
    EXPECT_FALSE(shared);

    std::string text = "kept";
    EXPECT_FALSE(adapter.getInfo("num-hw-breakpoints", text));
    EXPECT_FALSE(adapter.setParameter("a", "b", text));
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(adapter.getState(), 0);
    EXPECT_STREQ(EmuPort::stateName(adapter.getState()), "disconnected");
    EXPECT_EQ(adapter.getErrorCode(), 0);
    int detail = 5;
    // The description also writes both its outputs: text loses "kept" and detail goes from 5 to 0.
    adapter.getErrorDescription(0, text, &detail);
    EXPECT_EQ(text, "");
    EXPECT_EQ(detail, 0);
}

// destroy() frees the object it is called on, so the pointer must be neither used nor deleted
// afterwards.
TEST(NullEmuAdapter, DestroyFreesTheObject)
{
    EmuAdapter* adapter = new NullEmuAdapter();
    adapter->destroy(); // LeakSanitizer reports it otherwise
}
