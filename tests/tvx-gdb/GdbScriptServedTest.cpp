// Scripts against tvx-gdb-server on the simulated target ("Sim29_JTAG", bytes), a process of its own: memory
// and registers, refusals injected with "sim-fail", run control, watchpoints, monitor commands and the
// status document with the position of the program counter.
#include "GdbScriptTestSupport.h"
#include "GdbServerStage.h"

#include "tvx-gdb/GdbClient.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace gdb_script_served_cases
{
namespace
{

using namespace gdb_script_support;
using namespace gdb_server_program;

// Built on first use and then shared by all the tests here, while each test starts a server
// process of its own from it.
const GdbServerStage& simulatorStage()
{
    static GdbServerStage stage(GdbServerStage::Parts{true, false});
    return stage;
}

// Every test has its own server process, client and host, so injected failures, breakpoints and
// register values cannot leak from one test into the next.
class ServedScript : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The port is picked up front because the server's arguments and the client's address both
        // need it.
        const unsigned short port = freePort();
        server = std::make_unique<ServerProcess>(
            simulatorStage(),
            std::vector<std::string>{"--ccs-base-path=/nonexistent", "--server-port=" + std::to_string(port),
                                     "Sim29_JTAG", "sim"});
        // Connecting has to wait for the ready line, or the client could come before the server
        // listens. A failed assertion here skips the test body but not TearDown(), which therefore
        // checks its pointers for null.
        ASSERT_TRUE(server->readyLine().has_value()) << server->errorText();
        client = std::make_shared<GdbClient>("127.0.0.1:" + std::to_string(port), true, 1);
        ASSERT_TRUE(client->open()) << client->lastError;
        host = makeHost();
    }

    void TearDown() override
    {
        // Taken down in the reverse order of SetUp(): the host first, then the session, and only
        // then the process, which is interrupted and waited for.
        host.reset();
        if (client)
            client->close();
        if (server)
        {
            server->interrupt();
            server->finish();
        }
    }

    // The emitted value stays in host->result after the call, where the tests read it.
    Outcome script(const std::string& source) { return run(*host, source, client); }

    std::unique_ptr<ServerProcess> server;
    std::shared_ptr<GdbClient> client;
    std::unique_ptr<GdbScript> host;
};

TEST_F(ServedScript, MemoryAndRegistersByNameAndNumber)
{
    // Negative values are accepted for writing but read back unsigned: the byte -1 as 255 and
    // register 4 as 0xFFFFFFFF. A register number and its name reach the same register.
    const Outcome outcome = script(R"(
        gdb.write_memory(0x2000, {1, 2, 0xFF, -1})
        gdb.write_memory(0x2010, {0x1234, 0xABCD}, 2)
        gdb.write_memory(0x2020, {0xDEADBEEF}, 4)
        gdb.write_register('r3', 0x12345678)
        gdb.write_register(4, -1)
        local regs = gdb.registers()
        gdb.emit({
          bytes = gdb.read_memory(0x2000, 4), words = gdb.read_memory(0x2010, 2, 2),
          long = gdb.read_memory(0x2020, 1, 4), split = gdb.read_memory(0x2020, 4),
          none = #gdb.read_memory(0x2000, 0),
          r3 = gdb.read_register('r3'), r3n = gdb.read_register(3), r4 = gdb.read_register('r4'),
          pc = regs.PC, count = (function() local n = 0 for _ in pairs(regs) do n = n + 1 end return n end)(),
          peek = gdb.remote_command('get sim-peek:2003'),
        }))");
    ASSERT_EQ(outcome.status, 0) << outcome.message;
    // A reference into the host's result, good only until another script emits.
    const auto& result = host->result.as_object();
    EXPECT_EQ(boost::json::serialize(result.at("bytes")), "[1,2,255,255]");
    EXPECT_EQ(boost::json::serialize(result.at("words")), "[4660,43981]");
    EXPECT_EQ(boost::json::serialize(result.at("long")), "[3735928559]");
    // 0xDEADBEEF was written as one long, and its bytes read singly are EF, BE, AD, DE, lowest
    // first.
    EXPECT_EQ(boost::json::serialize(result.at("split")), "[239,190,173,222]");
    EXPECT_EQ(result.at("none").as_int64(), 0);
    EXPECT_EQ(result.at("r3").as_int64(), 0x12345678);
    EXPECT_EQ(result.at("r3n").as_int64(), 0x12345678);
    EXPECT_EQ(result.at("r4").as_int64(), 0xFFFFFFFF);
    // The script never writes PC, so this is the value the simulated target starts with.
    EXPECT_EQ(result.at("pc").as_int64(), 8);
    EXPECT_EQ(result.at("count").as_int64(), 16);
    // The ff agrees with the -1 that the script wrote to 0x2003.
    EXPECT_EQ(result.at("peek"), "00ff");
}

TEST_F(ServedScript, RefusalsAndScriptFaultsAreToldApart)
{
    // A 32-bit register takes -2^31 to 2^32 - 1; 4294967296 and -2147483649 lie one step outside
    // at either end and fail as script faults. A sim-fail setting lives in the server and outlasts
    // its script, so later cases choose their own or "none" first. The watchpoint fails on its
    // length, as 3 is no power of two.
    const struct
    {
        std::string source;
        int status;
        std::string message;
    } cases[] = {
        {"gdb.read_register('XYZ')", 2, "script:1: No such register: XYZ"},
        {"gdb.write_register('PC', 0x100000000)", 2, "script:1: The value 4294967296 does not fit the 32-bit register PC."},
        {"gdb.write_register('PC', -2147483649)", 2, "script:1: The value -2147483649 does not fit the 32-bit register PC."},
        {"gdb.write_register(2, 1.5)", 2, "script:1: bad argument #2 to 'gdb.write_register' (number has no integer representation)"},
        {"gdb.remote_command('set sim-fail read')\ngdb.read_memory(0x2000, 4)", 1,
         "script:2: Cannot access memory at address 0x00002000"},
        {"gdb.remote_command('set sim-fail write')\ngdb.write_memory(0x2000, {1})", 1,
         "script:2: Cannot access memory at address 0x00002000"},
        {"gdb.remote_command('set sim-fail none')\ngdb.remote_command('bogus')", 1, ""},
        {"gdb.set_watchpoint(0x2001, 3)", 1,
         "script:1: Cannot set a write watchpoint of 3 bytes at 0x00002001: the range must be a power of two bytes "
         "long and aligned to its length, and comparators must be free."},
    };
    for (const auto& each : cases)
    {
        const Outcome outcome = script(each.source);
        EXPECT_EQ(outcome.status, each.status) << each.source;
        // An empty message marks the case of the unknown command. Only its beginning is compared,
        // because the text in parentheses follows from the server's reply.
        if (!each.message.empty())
            EXPECT_EQ(outcome.message, each.message) << each.source;
        else
            EXPECT_EQ(outcome.message.rfind("script:2: Remote command failed: bogus (", 0), 0u) << outcome.message;
    }
    // A whole write passes; the value -1 fits a 32-bit register.
    EXPECT_EQ(script("gdb.remote_command('set sim-fail none')\ngdb.write_register('PC', -1)\ngdb.emit(gdb.read_register('PC'))").status, 0);
    // Written as -1, read back unsigned as 2^32 - 1.
    EXPECT_EQ(boost::json::serialize(host->result), "4294967295");
}

TEST_F(ServedScript, RunToSetsHitsAndClearsItsBreakpoint)
{
    // 32784 is 0x8010 and 36864 is 0x9000. `before` is taken after run_to() has returned and must
    // already be 0. With PC moved to 0x9000, the following continue ends through the simulator's
    // own stop setting, well inside its 20 seconds.
    const Outcome outcome = script(R"(
        gdb.remote_command('set sim-stop-after 50')
        local reached, pc = gdb.run_to(0x8010)
        local before = gdb.status().hardware_breakpoints_used
        gdb.write_register('PC', 0x9000)
        local stopped = gdb.cont(20000)
        gdb.emit({reached, pc, before, stopped, gdb.read_register('PC'), gdb.is_running()}))");
    ASSERT_EQ(outcome.status, 0) << outcome.message;
    // The breakpoint is gone: the next run stops where it was.
    EXPECT_EQ(boost::json::serialize(host->result), "[true,32784,0,true,36864,false]");
}

TEST_F(ServedScript, RunToGivesUpAtItsTimeout)
{
    // The simulated stop is set far beyond the 100 ms limit. On giving up, run_to() halts the
    // target and clears its breakpoint before it returns false with the PC, 0x9000 or 36864.
    const Outcome outcome = script(R"(
        gdb.remote_command('set sim-stop-after 600000')
        gdb.write_register('PC', 0x9000)
        local reached, pc = gdb.run_to(0x8010, 100)
        gdb.emit({reached, pc, gdb.is_running(), gdb.status().state, gdb.status().hardware_breakpoints_used}))");
    ASSERT_EQ(outcome.status, 0) << outcome.message;
    EXPECT_EQ(boost::json::serialize(host->result), R"([false,36864,false,"halted",0])");
}

TEST_F(ServedScript, AContinueThatOutlastsItsTimeoutStaysOutstanding)
{
    // Unlike run_to(), cont() leaves the target running when its time is up: it returns false,
    // is_running() stays true, and it takes an explicit interrupt() to stop the run.
    const Outcome outcome = script(R"(
        gdb.remote_command('set sim-stop-after -1')
        local ended = gdb.cont(50)
        local running = gdb.is_running()
        local stopped = gdb.interrupt()
        gdb.emit({ended, running, stopped, gdb.is_running()}))");
    ASSERT_EQ(outcome.status, 0) << outcome.message;
    EXPECT_EQ(boost::json::serialize(host->result), "[false,true,true,false]");
}

TEST_F(ServedScript, WatchpointsThroughTheProbe)
{
    // The first watchpoint is set without a kind and cleared as 'write', which works because that
    // is the default. A refused call would raise and end the script with status 1, so the status
    // alone proves every step.
    const Outcome outcome = script(R"(
        gdb.set_watchpoint(0x2000, 4)
        gdb.set_watchpoint(0x2010, 2, 'read')
        gdb.clear_watchpoint(0x2010, 2, 'read')
        gdb.clear_watchpoint(0x2000, 4, 'write')
        gdb.set_breakpoint(0x8000)
        gdb.clear_breakpoint(0x8000)
        gdb.emit(true))");
    EXPECT_EQ(outcome.status, 0) << outcome.message;
}

TEST_F(ServedScript, StatusAddsThePositionWithSymbols)
{
    const Outcome plain = script("gdb.emit(gdb.status())");
    ASSERT_EQ(plain.status, 0) << plain.message;
    const auto& document = host->result.as_object();
    EXPECT_EQ(document.at("state"), "halted");
    // Without a symbol file the document is passed on with no `pc` added.
    EXPECT_FALSE(document.contains("pc"));

    TemporaryDirectory directory;
    ASSERT_TRUE(host->loadSymbols(linkMainAt(directory, 0x8000).string())) << host->errorMessage;
    // main starts at 0x8000, so PC 0x8004, or 32772, lies at offset 4. 0x9000 is outside it, and
    // both calls then leave the name out and do not fall back to the nearest symbol. `function` is
    // a Lua keyword, hence w['function'].
    const Outcome located = script(R"(
        gdb.write_register('PC', 0x8004)
        local s = gdb.status()
        local w = gdb.where()
        gdb.write_register('PC', 0x9000)
        gdb.emit({s.pc, s.pc_symbol.name, s.pc_symbol.offset, w.pc, w['function'], w.offset,
                  gdb.status().pc_symbol == nil, gdb.where()['function'] == nil}))");
    ASSERT_EQ(located.status, 0) << located.message;
    EXPECT_EQ(boost::json::serialize(host->result), R"([32772,"main",4,32772,"main",4,true,true])");
}

} // namespace
} // namespace gdb_script_served_cases
