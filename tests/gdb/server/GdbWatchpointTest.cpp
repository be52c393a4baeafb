// Watchpoints: the Z2 to Z4 packets on a chip of 16-bit units against the scripted probe's comparators, and
// watchpoint stops of the simulated target with their stop replies and status.
#include "GdbCommandsFixture.h"

#include "image/JsonParse.h"

namespace gdb_commands_test
{
namespace
{

class Watchpoints : public GdbCommandsTest
{
protected:
    // The cost is the number of comparators that one watchpoint of the kind takes; a cost of 0
    // means that the port cannot place the kind.
    Watchpoints()
    {
        describe(kSmallDescription);
        port->setWatchpointCost(EmuPort::WriteWatch, 1);
        port->setWatchpointCost(EmuPort::ReadWatch, 1);
        port->setWatchpointCost(EmuPort::AccessWatch, 2);
    }
};

TEST_F(Watchpoints, ByteLengthsBecomeUnitsOfTheWordChip)
{
    // Packet lengths are in bytes and the port's are in 16-bit units, so 4 bytes reach it as a
    // length of 2.
    EXPECT_EQ(ask("Z2,100,4"), "OK");
    EXPECT_EQ(port->countCalls("setWatchpoint 100 2 write"), 1);
    for (const char* length : {"3", "0"})
    {
        EXPECT_EQ(ask(std::string("Z2,200,") + length), "E01");
        EXPECT_EQ(log(), (std::vector<std::string>{std::string("Watchpoint length ") + length +
                                                   " is not a whole number of addressable units."}));
    }
    // Still the one call from the first packet: both bad lengths were refused before the port was
    // asked.
    EXPECT_EQ(port->countCalls("setWatchpoint"), 1);
}

TEST_F(Watchpoints, AKindThePortCannotPlaceIsUnsupportedEvenForAnOddLength)
{
    // The kind is checked before the length. Otherwise the 3 bytes would give E01 and a log line,
    // and the debugger would take an unsupported kind for a failed request.
    port->setWatchpointCost(EmuPort::AccessWatch, 0);
    EXPECT_EQ(ask("Z4,100,3"), "");
    EXPECT_EQ(ask("z4,100,3"), "");
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(port->countCalls("setWatchpoint"), 0);
}

TEST_F(Watchpoints, TheSameWatchpointIsPlacedOnceAndRemovedOnce)
{
    EXPECT_EQ(ask("Z2,100,2"), "OK");
    EXPECT_EQ(ask("Z2,100,2"), "OK");
    EXPECT_EQ(port->countCalls("setWatchpoint"), 1);
    EXPECT_EQ(ask("z2,100,2"), "OK");
    EXPECT_EQ(ask("z2,100,2"), "OK");
    // The second z2 finds nothing left to remove and is answered OK without a call to the port,
    // and so is the z3 for a watchpoint that was never set.
    EXPECT_EQ(port->countCalls("clearWatchpoint 100 1 write"), 1);
    EXPECT_EQ(ask("z3,300,2"), "OK");
    EXPECT_EQ(port->countCalls("clearWatchpoint"), 1);
}

TEST_F(Watchpoints, ComparatorsAreCountedByTheCostOfEachKind)
{
    port->clearCalls();
    // With no watchpoint placed the answer is known, so the port is not asked for a hit.
    EXPECT_FALSE(commands.watchpointFired());
    EXPECT_EQ(port->countCalls("getWatchpointHit"), 0);
    EXPECT_EQ(commands.watchpointComparators(), 0);
    EXPECT_EQ(ask("Z2,100,2"), "OK");
    EXPECT_EQ(ask("Z4,200,2"), "OK");
    // One write watchpoint at cost 1 and one access watchpoint at cost 2 make 3.
    EXPECT_EQ(commands.watchpointComparators(), 3);
    port->setWatchpointHit(EmuPort::AccessWatch, 0x200, 0x8010, true);
    EXPECT_TRUE(commands.watchpointFired());
}

TEST_F(Watchpoints, RefusalsOfThePortAreReportedAndNothingIsKept)
{
    port->failOperation("setWatchpoint", "No free comparator.");
    EXPECT_EQ(ask("Z3,3f00,2"), "E01");
    EXPECT_EQ(log(), (std::vector<std::string>{"Unable to set the read watchpoint at 0x00003f00: No free comparator."}));
    // A watchpoint that the port refused must not be recorded, or it would be counted as using a
    // comparator.
    EXPECT_EQ(commands.watchpointComparators(), 0);
    port->clearFailures();
    EXPECT_EQ(ask("Z3,3f00,2"), "OK");
    port->failOperation("clearWatchpoint", "The probe did not answer.");
    EXPECT_EQ(ask("z3,3f00,2"), "E01");
    EXPECT_EQ(log(),
              (std::vector<std::string>{"Unable to clear the read watchpoint at 0x00003f00: The probe did not answer."}));
    // The watchpoint is forgotten even though clearing it failed: the debugger gets E01, but the
    // comparator is no longer counted.
    EXPECT_EQ(commands.watchpointComparators(), 0);
    EXPECT_EQ(ask("Z3,3f00,zz"), "E01");
}

class WatchpointStops : public GdbOpenCommandsTest
{
protected:
    // Serves the simulated target over loopback and connects one debugger, since a continue is
    // answered only while the processor is serving.
    void SetUp() override
    {
        sim = simulatedTarget(kWordChip);
        commands.setTargetMetadata(kSmallDescription, "", "target", "configuration", {0x7625}, 0);
        open(sim, true);
        client = connect();
    }

    rapidjson::Document status()
    {
        const auto answer = client->monitor("status-json");
        EXPECT_EQ(answer.reply, "OK");
        rapidjson::Document document;
        // An expectation and not an assertion, because a fatal GoogleTest assertion can be used
        // only in a function that returns void.
        EXPECT_TRUE(parseJsonObject(document, answer.console)) << answer.console;
        return document;
    }

    boost::shared_ptr<EmuAdapter> sim;
    std::unique_ptr<GdbClientSession> client;
};

TEST_F(WatchpointStops, EachKindNamesItselfInTheStopReplyAndTheStatus)
{
    // Ties together the digit of the Z packet, the word in the stop reply and the name used in the
    // status, so that a mix-up of two kinds shows in any of them.
    const struct
    {
        const char* type;
        const char* word;
        const char* kind;
    } kinds[] = {{"2", "watch", "write"}, {"3", "rwatch", "read"}, {"4", "awatch", "access"}};
    for (const auto& row : kinds)
    {
        ASSERT_EQ(client->ask(std::string("Z") + row.type + ",3f00,2"), "OK") << row.kind;
        const std::string reply = std::string("T05") + row.word + ":3f00;thread:00000001;";
        EXPECT_EQ(client->ask("c"), reply);
        EXPECT_EQ(client->ask("?"), reply);
        const auto document = status();
        EXPECT_STREQ(document["state"].GetString(), "halted");
        EXPECT_STREQ(document["stop_reason"].GetString(), "watchpoint");
        EXPECT_STREQ(document["watch_kind"].GetString(), row.kind);
        EXPECT_EQ(document["watch_address"].GetInt64(), 0x3f00);
        // The simulator was given no instruction address here and reports 0. That counts as a
        // known address, so the member is present.
        EXPECT_EQ(document["watch_pc"].GetInt64(), 0);
        // Removed before the next row, so that only one kind watches 0x3f00 at a time and the stop
        // can be put down to it.
        ASSERT_EQ(client->ask(std::string("z") + row.type + ",3f00,2"), "OK");
    }
}

TEST_F(WatchpointStops, TheInstructionIsLeftOutWhenTheProbeDoesNotKnowIt)
{
    ASSERT_EQ(client->monitor("set sim-watch-pc 8123").reply, "OK");
    ASSERT_EQ(client->ask("Z3,3f00,2"), "OK");
    // The stop reply names only the data address; the instruction appears in the two status
    // outputs.
    EXPECT_EQ(client->ask("c"), "T05rwatch:3f00;thread:00000001;");
    EXPECT_EQ(status()["watch_pc"].GetInt64(), 0x8123);
    EXPECT_EQ(client->monitor("status").console.substr(0, 15), "Target: Halted\n");
    EXPECT_NE(client->monitor("status").console.find(
                  "Stop: read watchpoint at 0x00003f00, by the instruction at 0x00008123\n"),
              std::string::npos);

    ASSERT_EQ(client->monitor("set sim-watch-pc none").reply, "OK");
    EXPECT_EQ(client->ask("c"), "T05rwatch:3f00;thread:00000001;");
    const auto document = status();
    EXPECT_TRUE(document.HasMember("watch_address"));
    // An unknown instruction is left out altogether, because 0 would read as a real address.
    EXPECT_FALSE(document.HasMember("watch_pc"));
}

} // namespace
} // namespace gdb_commands_test
