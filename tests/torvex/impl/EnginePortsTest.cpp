// Port listing and port information through the engine, with stand-ins of TI's probe utilities.
#include "EngineTestSupport.h"
#include "ProbeStandIns.h"

#include "comm/adapters/SerialPortEnumerator.h"

#include <gmock/gmock.h>

#include <cstdlib>

namespace engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using probes::StandInTree;
using probes::Tool;
using Clock = std::chrono::steady_clock;

// The port information tests compare the whole JSON text, so this note has to match the engine's
// wording byte for byte.
const char* const kNoTiSupportNote = "JTAG detection is unavailable because ccs-base-path is not set. Use "
                                     "set_ccs_base_path to point Torvex at a TI EmuPack (a CCS ccs_base directory).";

// One device as xdsdfu prints it. Blocks can be joined for several probes, and the order of
// joining is the order of printing: probeBlock(0, "B") + probeBlock(1, "A") reports B before A.
std::string probeBlock(int index, const std::string& serialNumber)
{
    return "<<<< Device " + std::to_string(index) + " >>>>\n  Serial Num:   " + serialNumber + "\n";
}

// The engine with TI support pointed at `tree`, its programming set active and `target_option` selected.
Torvex* engineFor(const StandInTree* tree, const char* target, const char* option)
{
    // A fatal ASSERT is possible only in functions returning void, so a failed load comes back as
    // null and the test body asserts on it.
    Torvex* engine = loadEngine();
    if (!engine)
        return nullptr;
    // A null tree leaves ccs-base-path unset, which is how the tests get an engine without TI
    // support.
    if (tree)
    {
        EXPECT_EQ(engine->setSetting("ccs-base-path", tree->base().string()), 0);
    }
    activateWithPlaceholderImage(*engine, 0);
    EXPECT_EQ(engine->setComInterface(target, option), 0) << engine->getLastError();
    return engine;
}

// The flag keeps whatever value the caller gave it until the engine writes it, so a test picks the
// start value opposite to the one it expects.
std::vector<std::string> listPorts(Torvex& engine, bool& supported)
{
    // The leftover entry shows whether the engine clears the list: if getPorts appended or
    // returned early without clearing, "stale" would turn up in the result.
    std::vector<std::string> ports{"stale"};
    engine.getPorts(ports, supported);
    return ports;
}

// The utilities are installed and one has a probe to report, so an empty list and an empty run log
// show that CAN does not consult them, rather than that there was nothing to find.
TEST(EnginePorts, CanListsNothingAndStartsNoUtility)
{
    TempDir home;
    StandInTree tree;
    tree.installAll();
    tree.setOutput(Tool::Xdsdfu, probeBlock(0, "S1"));
    runIsolated(home.path(), [&] {
        Torvex* engine = engineFor(&tree, "Alpha", "can");
        ASSERT_NE(engine, nullptr);
        bool supported = true;
        EXPECT_THAT(listPorts(*engine, supported), IsEmpty());
        EXPECT_FALSE(supported);
    });
    EXPECT_THAT(tree.runs(), IsEmpty());
}

// The expected list comes from the same enumerator at run time, so the test holds on a machine
// with no serial ports as well as on one with several.
TEST(EnginePorts, SerialPortsComeFromTheEnumerator)
{
    TempDir home;
    runIsolated(home.path(), [&] {
        Torvex* engine = engineFor(nullptr, "Alpha", "serial");
        ASSERT_NE(engine, nullptr);
        std::vector<std::string> expected;
        SerialPortEnumerator::enumeratePorts(expected);
        bool supported = false;
        EXPECT_EQ(listPorts(*engine, supported), expected);
        EXPECT_TRUE(supported);
    });
}

// Both start values are tried because one alone could not tell a kept flag from one set to a
// constant. The list is still cleared.
TEST(EnginePorts, WithoutAnActiveConfigurationTheFlagIsKept)
{
    TempDir home;
    runIsolated(home.path(), [&] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        for (bool before : {false, true})
        {
            bool supported = before;
            EXPECT_THAT(listPorts(*engine, supported), IsEmpty());
            EXPECT_EQ(supported, before);
        }
    });
}

// Here the flag turns false, whereas the "no probe" case of the listing table keeps it true: a
// missing TI installation and a missing probe are different answers.
TEST(EnginePorts, JtagWithoutTiSupportListsNothing)
{
    TempDir home;
    runIsolated(home.path(), [&] {
        Torvex* engine = engineFor(nullptr, "Probe", "custom");
        ASSERT_NE(engine, nullptr);
        bool supported = true;
        EXPECT_THAT(listPorts(*engine, supported), IsEmpty());
        EXPECT_FALSE(supported);
    });
}

TEST(EnginePorts, JtagListingTable)
{
    struct Case
    {
        const char* name;
        std::string xdsdfuOutput;
        const char* channels;
        std::vector<std::string> expected;
    };
    // With no probe the plain adapter names are listed. One XDS110 adds names with its serial
    // number beside the plain ones; two replace the plain ones, sorted, so B and A come out as A,
    // B. Channels are split at commas only: "zeta,alpha beta" gives "custom:alpha beta" before
    // "custom:zeta".
    const Case cases[] = {
        {"no probe", "", "", {"xds100v1", "xds100v2", "xds100v3", "xds110", "xds110-2w", "xds2xx"}},
        {"one XDS110",
            probeBlock(0, "S"),
            "",
            {"xds100v1", "xds100v2", "xds100v3", "xds110", "xds110:S", "xds110-2w", "xds110-2w:S", "xds2xx"}},
        {"two XDS110",
            probeBlock(0, "B") + probeBlock(1, "A"),
            "",
            {"xds100v1", "xds100v2", "xds100v3", "xds110:A", "xds110:B", "xds110-2w:A", "xds110-2w:B", "xds2xx"}},
        {"custom channels first",
            "",
            "zeta,alpha beta",
            {"custom:alpha beta", "custom:zeta", "xds100v1", "xds100v2", "xds100v3", "xds110", "xds110-2w", "xds2xx"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir home;
        StandInTree tree;
        tree.installAll();
        tree.setOutput(Tool::Xdsdfu, c.xdsdfuOutput);
        runIsolated(home.path(), [&] {
            // The overwrite argument makes an empty value replace an inherited one, so the cases
            // without channels do not see a setting from outside.
            setenv("TVX_STANDIN_CHANNELS", c.channels, 1);
            Torvex* engine = engineFor(&tree, "29H85xTU9,TU8-CPU1", "JTAG");
            ASSERT_NE(engine, nullptr);
            bool supported = false;
            EXPECT_EQ(listPorts(*engine, supported), c.expected);
            EXPECT_TRUE(supported);
        });
        // The tree is new in each round, so the four runs belong to this one listing and do not
        // add up over the cases.
        EXPECT_EQ(tree.runs().size(), 4u) << "every utility runs at each listing";
    }
}

TEST(EnginePorts, RequestCancelStopsTheDiscoveryOfAListing)
{
    TempDir home;
    StandInTree tree;
    tree.installAll();
    tree.setOutput(Tool::Xdsdfu, probeBlock(0, "S"));
    tree.setSleep(Tool::Xdsdfu, 60000);
    runIsolated(home.path(), [&] {
        Torvex* engine = engineFor(&tree, "29H85xTU9,TU8-CPU1", "JTAG");
        ASSERT_NE(engine, nullptr);
        // A cancel before the listing starts does not count.
        EXPECT_EQ(engine->requestCancel(), 0);
        Clock::time_point cancelledAt;
        std::thread cancelling([&] {
            // Once xdsdfu has printed its probe (it logs itself then), cancel the listing.
            const auto giveUp = Clock::now() + std::chrono::seconds(60);
            // The wait is limited so that a utility that does not start ends in a failed check
            // instead of a test that hangs.
            while (tree.runs().empty() && Clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            cancelledAt = Clock::now();
            engine->requestCancel();
        });
        bool supported = false;
        const auto ports = listPorts(*engine, supported);
        // Taken before the join, so that the time the other thread needs to finish is not counted
        // as part of the listing.
        const auto returnedAt = Clock::now();
        // The join must come before cancelledAt is read: the other thread writes it without a
        // lock, and it also holds references to locals of this body.
        cancelling.join();
        EXPECT_LT(std::chrono::duration<double>(returnedAt - cancelledAt).count(), 5.0);
        // What was found before the cancel is kept: the probe S is listed although its utility was
        // stopped, and the result still counts as supported.
        EXPECT_THAT(ports, ElementsAre("xds100v1", "xds100v2", "xds100v3", "xds110", "xds110:S", "xds110-2w",
                               "xds110-2w:S", "xds2xx"));
        EXPECT_TRUE(supported);
    });
    ASSERT_EQ(tree.runs().size(), 1u) << "the other utilities ran after the cancel";
}

// The elements as getPortInfo writes them, each followed by a comma. A caller with more elements
// to add keeps the last comma; one that closes the array directly has to remove it.
std::string serialPortsJson()
{
    std::vector<std::string> ports;
    SerialPortEnumerator::enumeratePorts(ports);
    std::string json;
    for (const auto& port : ports)
        json += R"({"interface":"serial","port":")" + port + R"("},)";
    return json;
}

TEST(EnginePorts, PortInfoWithoutTiSupport)
{
    TempDir missing;
    const std::string absent = (missing.path() / "absent").string();
    // An unset path and a path to a directory that does not exist give the same note; they differ
    // only in the ccsBasePath that is echoed.
    for (const std::string& setting : {std::string(), absent})
    {
        SCOPED_TRACE(setting);
        TempDir home;
        runIsolated(home.path(), [&] {
            Torvex* engine = loadEngine();
            ASSERT_NE(engine, nullptr);
            if (!setting.empty())
            {
                ASSERT_EQ(engine->setSetting("ccs-base-path", setting), 0);
            }
            std::string json = "stale";
            ASSERT_EQ(engine->getPortInfo(json), 0);
            std::string ports = serialPortsJson();
            // Calling pop_back on an empty string is undefined, and a machine without serial ports
            // gives one.
            if (!ports.empty())
                ports.pop_back();
            EXPECT_EQ(json, R"({"ports":[)" + ports + R"(],"jtagAvailable":false,"ccsBasePath":")" + setting +
                                R"(","notes":[")" + kNoTiSupportNote + R"("]})");
        });
    }
}

TEST(EnginePorts, PortInfoWithProbes)
{
    TempDir home;
    StandInTree tree;
    // xds100serial is left out on purpose: a missing utility becomes a note with its full path,
    // while the probes of the others are still reported and jtagAvailable stays true.
    tree.install(Tool::Xdsdfu);
    tree.install(Tool::Xds2xxConf);
    tree.setOutput(Tool::Xdsdfu, "<<<< Device 0 >>>>\n  Device Name: XDS110\n  Serial Num: L1\n  Mode: Runtime\n");
    // This probe reports a serial number and nothing else, so its element below has no "name" or
    // "mode" member, unlike the XDS110 with its full block.
    tree.setOutput(Tool::Xds2xxConf, "serialNum=X2\n");
    runIsolated(home.path(), [&] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        ASSERT_EQ(engine->setSetting("ccs-base-path", tree.base().string()), 0);
        std::string json;
        ASSERT_EQ(engine->getPortInfo(json), 0);
        EXPECT_EQ(json, R"({"ports":[)" + serialPortsJson() +
                            R"({"interface":"jtag","port":"xds110","adapter":"xds110","portOptions":["xds110","xds110-2w"],)"
                            R"("serialNumber":"L1","name":"XDS110","mode":"Runtime"},)"
                            R"({"interface":"jtag","port":"xds2xx","adapter":"xds2xx","portOptions":["xds2xx"],)"
                            R"("serialNumber":"X2"}],"jtagAvailable":true,"ccsBasePath":")" +
                            tree.base().string() + R"(","notes":["xds100serial not found at )" +
                            (tree.uscif() / "xds100serial").string() + R"("]})");
    });
}

} // namespace
} // namespace engine
