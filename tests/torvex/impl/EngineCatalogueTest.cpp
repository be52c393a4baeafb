// The action catalogue, the enabled states and the probe status records.
#include "EngineTestSupport.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <unistd.h>

namespace engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks which actions the engine offers, how their enabled states follow the active set, the
// configuration and the port, and where a probe status goes. Each test loads its engine inside
// runIsolated with a temporary home. Where records are expected, the test waits for a known count
// and calls disable() before comparing, so the list is complete. Action states are compared with
// strings built here as a JSON array holding one key and value. Nothing is escaped in them, so
// neither argument may contain quotes or backslashes.
std::string record(const char* key, const char* value)
{
    return std::string("[{\"key\":\"") + key + "\",\"val\":\"" + value + "\"}]";
}

TEST(EngineCatalogue, ProgrammingSetInModeZero)
{
    TempDir home;
    runIsolated(home.path(), [] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        RecordCollector collector;
        ASSERT_EQ(engine->enable(0, collector.callback()), 0);
        std::string catalogue;
        ASSERT_EQ(engine->activate(0, catalogue), 0);
        EXPECT_EQ(catalogue, R"([{"name":"program","label":"Program"},)"
                             R"({"name":"activate_bootloader","label":"Activate Bootloader"},)"
                             R"({"name":"firmware_info","label":"Firmware info","widget":"tools"}])");
        // Seven records, not three: every action of the set reports its state, including
        // configure, save_as_raz, select_file and select_port, which are not in the catalogue
        // text.
        ASSERT_TRUE(collector.waitFor(7));
        engine->disable();
        // The records come in alphabetical order of the action names, unlike the catalogue. With
        // no configuration chosen, select_file is the one action that starts enabled.
        EXPECT_THAT(collector.records(),
            ElementsAre(record("action_disabled", "activate_bootloader"), record("action_disabled", "configure"),
                record("action_disabled", "firmware_info"), record("action_disabled", "program"),
                record("action_disabled", "save_as_raz"), record("action_enabled", "select_file"),
                record("action_disabled", "select_port")));
        EXPECT_TRUE(engine->isActionEnabled("select_file"));
        EXPECT_FALSE(engine->isActionEnabled("program"));
    });
}

TEST(EngineCatalogue, UnknownSetLeavesAnEmptyCatalogue)
{
    TempDir home;
    runIsolated(home.path(), [] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        std::string catalogue;
        // A valid set goes first so that the refused one has something to wipe: select_file is
        // enabled after this call and must read as disabled after the -4.
        ASSERT_EQ(engine->activate(0, catalogue), 0);
        EXPECT_EQ(engine->activate(2, catalogue), -4);
        // Names from both sets and one that belongs to neither get the same answers, so a caller
        // cannot tell a disabled action from an unknown one here.
        for (const char* name : {"program", "select_file", "start_server", "select_port", "nothing"})
        {
            EXPECT_FALSE(engine->isActionEnabled(name)) << name;
            std::string output;
            EXPECT_EQ(engine->prepareAction(name, output), -6) << name;
        }
    });
}

TEST(EngineCatalogue, StatesFollowConfigurationAndPort)
{
    TempDir home;
    runIsolated(home.path(), [] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        RecordCollector collector;
        ASSERT_EQ(engine->enable(0, collector.callback()), 0);
        activateWithPlaceholderImage(*engine, 0);
        // Set 1 makes two records and set 0 makes seven, so nine must arrive before the
        // configuration changes begin.
        ASSERT_TRUE(collector.waitFor(2 + 7));

        ASSERT_EQ(engine->setComInterface("Alpha", "serial"), 0) << engine->getLastError();
        engine->setPort("/dev/ttyS0");
        EXPECT_TRUE(engine->isActionEnabled("program"));
        EXPECT_TRUE(engine->isActionEnabled("activate_bootloader"));
        // No port is given after this selection, yet program is enabled for JTAG, while
        // activate_bootloader goes off.
        ASSERT_EQ(engine->setComInterface("29H85xTU9,TU8-CPU1", "JTAG"), 0);
        EXPECT_TRUE(engine->isActionEnabled("program"));
        EXPECT_FALSE(engine->isActionEnabled("activate_bootloader"));

        // The two selections and the port add 5 + 2 + 2 to the nine from activation, 18 in all.
        // They must have arrived before the size is taken, or late ones would be counted as made
        // by setPort below.
        ASSERT_TRUE(collector.waitFor(2 + 7 + 5 + 2 + 2));
        const size_t before = collector.records().size();
        engine->setPort("");
        // The second empty port changes no state and so makes no record: one record for program is
        // expected from both calls together.
        engine->setPort("");
        std::string catalogue;
        ASSERT_EQ(engine->activate(1, catalogue), 0); // marks the end of what setPort made
        ASSERT_TRUE(collector.waitFor(before + 1 + 2));
        engine->disable();
        auto records = collector.records();
        // Cuts off the records counted in `before`, leaving one from setPort and two from
        // activating set 1.
        records.erase(records.begin(), records.begin() + long(before));
        EXPECT_THAT(records, ElementsAre(record("action_disabled", "program"), record("action_disabled", "select_port"),
                                 record("action_disabled", "start_server")));
        EXPECT_FALSE(engine->isActionEnabled("select_port"));
    });
}

TEST(EngineCatalogue, ModeSixteenKeepsStatesSilently)
{
    TempDir home;
    runIsolated(home.path(), [] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        RecordCollector collector;
        ASSERT_EQ(engine->enable(16, collector.callback()), 0);
        // A marker text: in mode 16 activate succeeds but does not write the catalogue, so the
        // text must survive both calls.
        std::string catalogue = "as it was";
        ASSERT_EQ(engine->activate(1, catalogue), 0);
        ASSERT_EQ(engine->activate(0, catalogue), 0);
        EXPECT_EQ(catalogue, "as it was");
        ASSERT_EQ(engine->setComInterface("Alpha", "can"), 0);
        engine->setPort("can0");
        EXPECT_TRUE(engine->isActionEnabled("program"));
        EXPECT_TRUE(engine->isActionEnabled("activate_bootloader"));
        // reset drops the states that depend on the configuration and port, but the set stays
        // active, so select_file is still enabled.
        engine->reset();
        EXPECT_FALSE(engine->isActionEnabled("program"));
        EXPECT_TRUE(engine->isActionEnabled("select_file"));
        // disable delivers what was already posted, so an empty list afterwards means that no
        // record was made, not that one is still on its way.
        engine->disable();
        EXPECT_THAT(collector.records(), IsEmpty());
    });
}

// The probe status: one line on standard output in mode 16, two records in mode 0.
TEST(EngineCatalogue, ProbeStatusByMode)
{
    TempDir home;
    TempDir ccsBase;
    TempDir output;
    runIsolated(home.path(), [&] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        ASSERT_EQ(engine->setSetting("ccs-base-path", ccsBase.path().string()), 0);

        RecordCollector collector;
        ASSERT_EQ(engine->enable(16, collector.callback()), 0);
        const fs::path captured = output.path() / "stdout.txt";
        // Text already buffered goes to the real output before the stream is redirected.
        std::fflush(stdout);
        // freopen closes the file behind stdout, so a duplicate descriptor keeps the original
        // output open for dup2 to put back.
        const int saved = dup(STDOUT_FILENO);
        ASSERT_NE(std::freopen(captured.c_str(), "w", stdout), nullptr);
        const bool fired = standInFireStatus("Updating probe firmware", 1);
        // This flush must come before dup2. Text still in the buffer would otherwise go to the
        // restored output and the captured file would lack it.
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        // Checked only after stdout is restored: an earlier return from the lambda would leave the
        // output redirected and the saved descriptor open.
        ASSERT_TRUE(fired);
        EXPECT_EQ(readFile(captured), "Updating probe firmware\n");

        // Switches the mode with no disable in between. The collector ends up with exactly two
        // records, so the status fired in mode 16 made none.
        ASSERT_EQ(engine->enable(0, collector.callback()), 0);
        ASSERT_TRUE(standInFireStatus("Probe \"A\" ready", 1));
        ASSERT_TRUE(standInFireStatus("", 0));
        ASSERT_TRUE(collector.waitFor(2));
        engine->disable();
        // Each status is one record with two pairs. Quotes in the text are escaped, an empty text
        // is still reported, and the numbers 1 and 0 become the strings "true" and "false".
        EXPECT_THAT(collector.records(),
            ElementsAre(R"([{"key":"prepare_feedback","val":"Probe \"A\" ready"},{"key":"prepare_uncancellable","val":"true"}])",
                R"([{"key":"prepare_feedback","val":""},{"key":"prepare_uncancellable","val":"false"}])"));
    });
}

} // namespace
} // namespace engine
