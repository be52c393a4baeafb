// libKxSimEmu as the hosts load it: emulator type 3 of the factory, from bin/plugins.
#include "emu/EmuAdapterFactory.h"
#include "emu/NullEmuAdapter.h"
#include "support/DynamicSymbols.h"

#include <gtest/gtest.h>
#include <set>

namespace
{

// Reaches the simulated adapter through EmuAdapterFactory, from the library's exported names to an
// adapter built from a channel string. The enumeration keeps its position between factory calls,
// so the order of calls in that test matters. The last test sets its stop parameters before it
// starts the run, and the state query then finds the stop.
const auto kSim = EmuAdapterFactory::SimEmu;

void ignoreStatus(const char*, int, void*) {}

} // namespace

TEST(SimEmuPlugin, ExportsExactlyTheFiveCommonEntriesUnmangled)
{
    // The sets are compared for equality, so an additional exported symbol fails the test just as
    // a lost or mangled one does.
    EXPECT_EQ(definedDynamicSymbols(std::string(TVX_BIN_DIR) + "/plugins/libKxSimEmu.so"),
              (std::set<std::string>{"createEmuAdapterInstance", "getFirstChannelName", "getNextChannelName",
                                     "setLogger", "setStaticParameter"}));
}

// One program per test (CTest runs each alone), so the plug-in's enumeration starts fresh here.
TEST(SimEmuPlugin, OffersTheOneChannelDummyOnceHoweverEnumerationStarts)
{
    ASSERT_TRUE(EmuAdapterFactory::isSupported(kSim));
    std::string name;
    // Asking for the next name before any first one must still deliver the entry.
    ASSERT_TRUE(EmuAdapterFactory::getNextChannelName(kSim, name));
    EXPECT_EQ(name, "Dummy");
    name.clear();
    EXPECT_FALSE(EmuAdapterFactory::getNextChannelName(kSim, name));
    EXPECT_EQ(name, "");
    ASSERT_TRUE(EmuAdapterFactory::getFirstChannelName(kSim, name));
    EXPECT_EQ(name, "Dummy");
    EXPECT_FALSE(EmuAdapterFactory::getNextChannelName(kSim, name));
    // The list is exhausted here, so this shows that asking for the first name rewinds it.
    ASSERT_TRUE(EmuAdapterFactory::getFirstChannelName(kSim, name));
    EXPECT_FALSE(EmuAdapterFactory::getNextChannelName(kSim, name));
}

TEST(SimEmuPlugin, TakesAnyStaticParameterAndNoStatusCallback)
{
    EXPECT_TRUE(EmuAdapterFactory::setParameter(kSim, "sim-stop-after", "zz"));
    EXPECT_TRUE(EmuAdapterFactory::setParameter(kSim, "", ""));
    EXPECT_TRUE(EmuAdapterFactory::setParameter(kSim, "root_dir", "/nowhere"));
    EXPECT_FALSE(EmuAdapterFactory::registerStatusCallback(kSim, &ignoreStatus, nullptr));
}

TEST(SimEmuPlugin, MakesSimulatedTargetsFromTheChannelText)
{
    const auto adapter =
        EmuAdapterFactory::getInstance(kSim, R"(sim:{"chip":{"architecture":{"data_width_bytes":1}},"pc_register":4})");
    ASSERT_EQ(dynamic_cast<NullEmuAdapter*>(adapter.get()), nullptr);
    EXPECT_FALSE(adapter->hasScript());
    ASSERT_TRUE(adapter->connect(false));
    EXPECT_EQ(adapter->getState(), EmuPort::StateHalted);
    unsigned short unit = 0x1234;
    ASSERT_TRUE(adapter->writeMemory(0x40, &unit, 1));
    std::string text;
    // With one-byte data units the high byte is dropped: 0x1234 is kept as 0x34 and peeked as four
    // digits, 0034.
    ASSERT_TRUE(adapter->getInfo("sim-peek:40", text));
    EXPECT_EQ(text, "0034");
    std::string reply;
    ASSERT_TRUE(adapter->setParameter("sim-stop-after", "0", reply));
    ASSERT_TRUE(adapter->setParameter("sim-stop-pc", "3f00", reply));
    ASSERT_TRUE(adapter->run());
    EXPECT_EQ(adapter->getState(), EmuPort::StateBreakpoint);
    unsigned pc = 0;
    ASSERT_TRUE(adapter->readRegister(4, &pc));
    EXPECT_EQ(pc, 0x3F00u);
}
