// TI probe discovery against stand-ins of the probe utilities in temporary ccs_base trees.
#include "ProbeStandIns.h"

#include "torvex/impl/ProbeDiscovery.h"
#include "utils/SubprocessRunner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <thread>

#include <unistd.h>

namespace probes {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

// One device with uneven layout: a blank after the name and a tab before Version. The expected
// values carry neither, so the parser has to trim both ends.
const char* const kOneXds110 = "Found 1 device\n"
                               "<<<< Device 0 >>>>\n"
                               "\n"
                               "  Device Name:  XDS110 Debug Probe with CMSIS-DAP \n"
                               "\tVersion:      3.0.0.22\n"
                               "  Manufacturer: Texas Instruments\n"
                               "  Serial Num:   L4100ABC\n"
                               "  Mode:         Runtime\n";

// The middle block has a name but no serial number, so it gives no probe. The name must not carry
// over to the third block, which has none of its own.
const char* const kTwoXds110 = "<<<< Device 0 >>>>\n"
                               "  Serial Num:   AAAA0001\n"
                               "<<<< Device 1 >>>>\n"
                               "  Device Name:  XDS110\n"
                               "<<<< Device 2 >>>>\n"
                               "  Serial Num:   BBBB0002\n"
                               "  Mode:         DFU\n";

// What one call of discoverProbes gave back: its return value and its two output arguments.
struct Discovery
{
    bool result = false;
    std::vector<ProbeInfo> probes;
    std::string notes;
};

Discovery discover(const std::string& base, subprocess::SubprocessCanceller* canceller = nullptr)
{
    Discovery discovery;
    // Both outputs start with stale content, so a test that expects them empty also proves that
    // discoverProbes clears them, even when it returns false.
    discovery.probes.push_back(ProbeInfo{"stale", "", "", "", "", "", {}});
    discovery.notes = "stale";
    discovery.result = ProbeDiscovery::discoverProbes(base, discovery.probes, discovery.notes, canceller);
    return discovery;
}

// Collects the port options for comparison and checks on the way that port is the first of them,
// or empty when there are none.
std::vector<std::vector<std::string>> optionsOf(const std::vector<ProbeInfo>& probes)
{
    std::vector<std::vector<std::string>> options;
    for (const auto& probe : probes)
    {
        EXPECT_EQ(probe.port, probe.portOptions.empty() ? "" : probe.portOptions.front());
        options.push_back(probe.portOptions);
    }
    return options;
}

TEST(ProbeDiscovery, WithoutAnInstallation)
{
    Discovery empty = discover("");
    EXPECT_FALSE(empty.result);
    EXPECT_EQ(empty.notes, "ccs-base-path is not set");
    EXPECT_THAT(empty.probes, IsEmpty());

    StandInTree tree;
    // The base directory remains but the uscif directory below it is gone, which gives a different
    // note than an empty path. No recorded runs means that nothing was started.
    fs::remove_all(tree.base() / "common");
    Discovery noUscif = discover(tree.base().string());
    EXPECT_FALSE(noUscif.result);
    EXPECT_EQ(noUscif.notes, "EmuPack uscif directory not found: " + tree.uscif().string());
    EXPECT_THAT(noUscif.probes, IsEmpty());
    EXPECT_THAT(tree.runs(), IsEmpty());
}

TEST(ProbeDiscovery, NoneOfTheToolsPresent)
{
    StandInTree tree;
    // portchk alone does not make the XDS2xx family usable.
    tree.install(Tool::Xds2xxPortchk);
    Discovery discovery = discover(tree.base().string());
    // Missing utilities are no failure: the result is still true, and each absent one adds a note,
    // joined by "; " in the order of the families. The missing portchk would not be named, as only
    // conf decides whether XDS2xx is usable.
    EXPECT_TRUE(discovery.result);
    EXPECT_THAT(discovery.probes, IsEmpty());
    const std::string uscif = tree.uscif().string();
    EXPECT_EQ(discovery.notes, "xdsdfu not found at " + uscif + "/xds110/xdsdfu; xds100serial not found at " + uscif +
                                   "/xds100serial; xds2xx_conf not found at " + uscif + "/xds2xx/xds2xx_conf");
    EXPECT_THAT(tree.runs(), IsEmpty());
}

// Each utility runs with its arguments in its own directory, with the engine's pid, also below a path with
// blanks (no shell is involved).
TEST(ProbeDiscovery, EveryToolRunsInItsOwnDirectory)
{
    StandInTree tree("ccs base with blanks");
    tree.installAll();
    tree.setOutput(Tool::Xdsdfu, kOneXds110);
    tree.setExitStatus(Tool::Xdsdfu, 3); // the status is not looked at
    tree.setOutput(Tool::Xds100serial, "0403/a6d1  XDS100v3  TI0042\n");
    tree.setOutput(Tool::Xds2xxPortchk, "CCS Port Address (Specific) : 0x100 (XDS2xx)\n");
    // This output belongs to exactly these arguments. The probe S2XX0001 therefore appears only if
    // the address 0x100 from the portchk line is handed on to conf.
    tree.setOutput(Tool::Xds2xxConf, {"get", "xds2xxu", "0x100", "serialNum"}, "serialNum=S2XX0001\n");

    Discovery discovery = discover(tree.base().string());
    ASSERT_TRUE(discovery.result);
    EXPECT_EQ(discovery.notes, "");
    ASSERT_EQ(discovery.probes.size(), 3u);
    // The probes come in the order in which the families are asked: XDS110, XDS100, then XDS2xx.
    const ProbeInfo& xds110 = discovery.probes[0];
    EXPECT_EQ(xds110.adapter, "xds110");
    EXPECT_EQ(xds110.serialNumber, "L4100ABC");
    EXPECT_EQ(xds110.name, "XDS110 Debug Probe with CMSIS-DAP");
    EXPECT_EQ(xds110.version, "3.0.0.22");
    EXPECT_EQ(xds110.mode, "Runtime");
    const ProbeInfo& xds100 = discovery.probes[1];
    EXPECT_EQ(xds100.adapter, "xds100");
    EXPECT_EQ(xds100.serialNumber, "TI0042");
    EXPECT_EQ(xds100.name, "XDS100v3 (0403/a6d1)");
    EXPECT_EQ(xds100.version, "XDS100v3");
    EXPECT_EQ(discovery.probes[2].adapter, "xds2xx");
    EXPECT_EQ(discovery.probes[2].serialNumber, "S2XX0001");
    // With a single probe in a family the options carry no serial number. An XDS110 offers a
    // second, two-wire option, and an XDS100 takes its option from the version it reports.
    EXPECT_THAT(optionsOf(discovery.probes),
        ElementsAre(ElementsAre("xds110", "xds110-2w"), ElementsAre("xds100v3"), ElementsAre("xds2xx")));

    const auto runs = tree.runs();
    ASSERT_EQ(runs.size(), 4u);
    const std::string pid = std::to_string(getpid());
    // The path is made canonical so that a symbolic link in the temporary directory's path does
    // not upset the comparison of working directories.
    const std::string uscif = fs::canonical(tree.uscif()).string();
    const std::tuple<const char*, std::string, std::vector<std::string>> expected[] = {
        {"xdsdfu", uscif + "/xds110", {"-e"}},
        {"xds100serial", uscif, {}},
        {"xds2xx_portchk", uscif + "/xds2xx", {}},
        {"xds2xx_conf", uscif + "/xds2xx", {"get", "xds2xxu", "0x100", "serialNum"}},
    };
    for (std::size_t i = 0; i < runs.size(); ++i)
    {
        SCOPED_TRACE(runs[i].name);
        EXPECT_EQ(runs[i].name, std::get<0>(expected[i]));
        EXPECT_EQ(runs[i].directory, std::get<1>(expected[i]));
        EXPECT_EQ(runs[i].args, std::get<2>(expected[i]));
        // The parent is this test process itself, which would not hold if a shell stood in
        // between.
        EXPECT_EQ(runs[i].parentPid, pid);
    }
}

// Gives each family more than one probe, mixed with lines that must be passed over, to check both
// the parsing and the longer option names.
TEST(ProbeDiscovery, SeveralProbesOfAFamilyCarryTheirSerialNumbers)
{
    StandInTree tree;
    tree.installAll();
    tree.setOutput(Tool::Xdsdfu, kTwoXds110);
    // Leading blanks, tabs and extra fields are accepted. The line without a serial number and the
    // one whose 04g3 is no hex number give no probe.
    tree.setOutput(Tool::Xds100serial, "Scanning...\n"
                                       "  0403/a6d1\tXDS100v3   TI0042  extra\n"
                                       "0403/6010  XDS100v2  FTX1\n"
                                       "0403/6010  XDS100v2\n"
                                       "04g3/6010  XDS100v2  BAD\n");
    // Only the lines marked Specific give an address, with or without a blank before the colon, so
    // 0x999 is never asked for.
    tree.setOutput(Tool::Xds2xxPortchk, "CCS Port Address (Specific) : 0x100 \t(first)\n"
                                        "CCS Port Address (Generic) : 0x999\n"
                                        "  CCS Port Address (Specific):   0x200\n");
    tree.setOutput(Tool::Xds2xxConf, {"get", "xds2xxu", "0x100", "serialNum"}, "boardRev=2\nserialNum : S1 \n");
    // The first serial number that is not empty counts: the blank line is passed over, S2 is taken
    // and S3 is ignored. The output above also shows that a colon with blanks works like the
    // equals sign.
    tree.setOutput(Tool::Xds2xxConf, {"get", "xds2xxu", "0x200", "serialNum"}, "serialNum=\nserialNum=S2\nserialNum=S3\n");

    Discovery discovery = discover(tree.base().string());
    ASSERT_TRUE(discovery.result);
    // Every option gets its probe's serial number once the family has more than one. The XDS100 v2
    // and v3 count as one family here, so both carry theirs although each version occurs once.
    EXPECT_THAT(optionsOf(discovery.probes),
        ElementsAre(ElementsAre("xds110:AAAA0001", "xds110-2w:AAAA0001"),
            ElementsAre("xds110:BBBB0002", "xds110-2w:BBBB0002"), ElementsAre("xds100v3:TI0042"),
            ElementsAre("xds100v2:FTX1"), ElementsAre("xds2xx:S1"), ElementsAre("xds2xx:S2")));
    EXPECT_EQ(discovery.probes[1].mode, "DFU");
    EXPECT_EQ(discovery.probes[1].name, "") << "the nameless block without serial number yields no record";
}

TEST(ProbeDiscovery, PortchkMissingAsksConfOnceForAddressZero)
{
    // Two ways to end up without an address, a missing portchk and one whose line holds no number,
    // must lead to the same fallback.
    for (bool portchkPresent : {false, true})
    {
        SCOPED_TRACE(portchkPresent ? "portchk finds no address" : "portchk missing");
        StandInTree tree;
        tree.install(Tool::Xds2xxConf);
        if (portchkPresent)
        {
            tree.install(Tool::Xds2xxPortchk);
            tree.setOutput(Tool::Xds2xxPortchk, "CCS Port Address (Specific) : none\n");
        }
        tree.setOutput(Tool::Xds2xxConf, {"get", "xds2xxu", "0", "serialNum"}, "serialNum=ONLY\n");
        Discovery discovery = discover(tree.base().string());
        ASSERT_EQ(discovery.probes.size(), 1u);
        EXPECT_EQ(discovery.probes[0].portOptions, std::vector<std::string>{"xds2xx"});
        // Only the conf runs are compared, because portchk itself also runs in the second round.
        // There must be exactly one, with address 0.
        std::vector<std::vector<std::string>> confRuns;
        for (const auto& run : tree.runs())
            if (run.name == "xds2xx_conf")
                confRuns.push_back(run.args);
        EXPECT_THAT(confRuns, ElementsAre(ElementsAre("get", "xds2xxu", "0", "serialNum")));
        // The fallback is silent: neither the missing portchk nor its useless output leaves a
        // note.
        EXPECT_THAT(discovery.notes, ::testing::Not(::testing::HasSubstr("xds2xx")));
    }
}

TEST(ProbeDiscovery, ToolsThatCannotRunAreNoted)
{
    StandInTree tree;
    // With false the utility is in place but cannot be started, so the notes say "failed to run"
    // and not "not found". The other families are still tried after each failure.
    tree.install(Tool::Xdsdfu, false);
    tree.install(Tool::Xds100serial, false);
    tree.install(Tool::Xds2xxPortchk, false);
    tree.install(Tool::Xds2xxConf, false);
    Discovery discovery = discover(tree.base().string());
    EXPECT_TRUE(discovery.result);
    EXPECT_THAT(discovery.probes, IsEmpty());
    EXPECT_EQ(discovery.notes, "failed to run xdsdfu; failed to run xds100serial") << "a failing xds2xx_conf is silent";
}

TEST(ProbeDiscovery, CancelWhileXdsdfuRunsKeepsWhatItPrinted)
{
    StandInTree tree;
    tree.installAll();
    tree.setOutput(Tool::Xdsdfu, kOneXds110);
    // The sleep is far longer than both the 8 s limit and the 5 s bound checked below, so a quick
    // return can come only from the cancel.
    tree.setSleep(Tool::Xdsdfu, 60000);
    tree.setOutput(Tool::Xds100serial, "0403/a6d1  XDS100v3  TI0042\n");

    subprocess::SubprocessCanceller canceller;
    Clock::time_point cancelledAt;
    std::thread cancelling([&] {
        // Once xdsdfu has printed (it logs itself then), stop the discovery.
        const auto giveUp = Clock::now() + std::chrono::seconds(60);
        while (tree.runs().empty() && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Written before cancel() and read only after the join, so the two threads do not race on
        // it.
        cancelledAt = Clock::now();
        canceller.cancel();
    });
    Discovery discovery = discover(tree.base().string(), &canceller);
    // Taken before the join, so the time the helper thread needs to finish is not counted.
    const auto returnedAt = Clock::now();
    cancelling.join();

    EXPECT_TRUE(discovery.result);
    EXPECT_LT(std::chrono::duration<double>(returnedAt - cancelledAt).count(), 5.0)
        << "xdsdfu was not stopped promptly (its time limit is 8 s)";
    // The output printed before the stop is still parsed into a probe, and the cancel adds no
    // note. The single run shows that the later families were not started.
    ASSERT_EQ(discovery.probes.size(), 1u);
    EXPECT_EQ(discovery.probes[0].serialNumber, "L4100ABC");
    EXPECT_EQ(discovery.notes, "");
    const auto runs = tree.runs();
    ASSERT_EQ(runs.size(), 1u) << "the XDS100 and XDS2xx steps ran after the cancel";
    EXPECT_EQ(runs[0].name, "xdsdfu");
}

// A utility that hangs is killed at the 8 s limit, what it printed is used, and discovery goes on.
TEST(ProbeDiscoverySlow, ToolPastTheLimitIsKilledAndDiscoveryGoesOn)
{
    StandInTree tree;
    tree.install(Tool::Xdsdfu);
    tree.install(Tool::Xds100serial);
    tree.setOutput(Tool::Xdsdfu, kOneXds110);
    // 30 s is well past the limit, so waiting for the utility to end by itself would break the 25
    // s bound below.
    tree.setSleep(Tool::Xdsdfu, 30000);
    tree.setOutput(Tool::Xds100serial, "0403/a6d1  XDS100v3  TI0042\n");
    const auto start = Clock::now();
    Discovery discovery = discover(tree.base().string());
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // The lower bound sits a little under 8 s to allow for timing slack. It shows that the utility
    // got its full time before it was killed.
    EXPECT_GE(elapsed, 7.5);
    EXPECT_LT(elapsed, 25.0);
    ASSERT_EQ(discovery.probes.size(), 2u);
    EXPECT_EQ(discovery.probes[0].adapter, "xds110");
    EXPECT_EQ(discovery.probes[1].adapter, "xds100");
    // Only the missing conf is noted. The killed xdsdfu leaves no note, since its output was still
    // used.
    EXPECT_EQ(discovery.notes, "xds2xx_conf not found at " + tree.path(Tool::Xds2xxConf).string());
}

} // namespace
} // namespace probes
