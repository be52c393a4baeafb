// Real gdb against tvx-gdb-server on the simulator: registers, memory, breakpoints, watchpoints, steps,
// the status report, the debugger's interrupt, and what a detach leaves on the target.
#include "GdbRawClient.h"
#include "GdbServerStage.h"

#include "image/JsonParse.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <thread>

namespace gdb_server_real_gdb_cases
{

using namespace gdb_server_program;

const std::string kBase = "--ccs-base-path=/nonexistent";

std::string hexOf(const std::string& text)
{
    static const char* const digits = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : text)
    {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// Asks the server, as a second debugger, for the simulated target's state ("get sim-state").
bool targetIs(unsigned short port, const std::string& state)
{
    GdbRawClient client(port);
    if (!client.connected())
        return false;
    // Without acknowledgements the console packet and the final "OK" follow each other unasked.
    client.send(gdbClientFrame("QStartNoAckMode"));
    if (!client.readThrough("$OK#"))
        return false;
    client.read(2);
    client.send("+");
    client.send(gdbClientFrame("qRcmd," + hexOf("get sim-state")));
    return client.readThrough("$OK#") && client.received().find(hexOf(state)) != std::string::npos;
}

class ServerUnderGdb : public ::testing::Test
{
protected:
    void SetUp() override
    {
        port = freePort();
        server = std::make_unique<ServerProcess>(
            fullStage(), std::vector<std::string>{kBase, "--server-port=" + std::to_string(port), "Sim29_JTAG", "sim"});
        ASSERT_TRUE(server->readyLine()) << server->errorText();
    }

    void TearDown() override
    {
        server->interrupt();
        const ServerRun run = server->finish();
        EXPECT_EQ(run.status, 130) << run.err;
    }

    static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    unsigned short port = 0;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(ServerUnderGdb, RegistersMemoryBreakpointsWatchpointsAndSteps)
{
    const GdbRun run = runGdb(port, {"p/x $pc", "set var *(unsigned char*)0x2000 = 0x5a", "x/8xb 0x2000",
                                     "hbreak *0x2100", "continue", "p/x $pc", "delete", "break *0x2180", "continue",
                                     "delete", "rwatch *(int*)0x2200", "continue", "delete",
                                     "awatch *(int*)0x2300", "continue", "delete", "stepi", "monitor status-json",
                                     "echo \\n", "detach"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(has(run.out, "$1 = 0x0\n")) << run.out;
    EXPECT_TRUE(has(run.out, "0x2000:\t0x5a\t0xff\t0xff\t0xff\t0xff\t0xff\t0xff\t0xff\n")) << run.out;
    EXPECT_TRUE(has(run.out, "Breakpoint 1, 0x00002100 in ?? ()\n")) << run.out;
    EXPECT_TRUE(has(run.out, "$2 = 0x2100\n")) << run.out;
    EXPECT_TRUE(has(run.out, "Breakpoint 2, 0x00002180 in ?? ()\n")) << run.out;
    EXPECT_TRUE(has(run.out, "Hardware read watchpoint 3: *(int*)0x2200\n\nValue = -1\n")) << run.out;
    EXPECT_TRUE(has(run.out, "Hardware access (read/write) watchpoint 4: *(int*)0x2300\n\nValue = -1\n")) << run.out;

    // The status report is the one line of JSON in the output.
    std::istringstream lines(run.out + run.err);
    std::string line;
    std::string report;
    while (std::getline(lines, line))
        if (line.rfind("{\"report\":\"tvx-gdb-status\"", 0) == 0)
            report = line;
    rapidjson::Document document;
    ASSERT_TRUE(parseJsonObject(document, report)) << run.out;
    EXPECT_STREQ(document["state"].GetString(), "halted");
    EXPECT_STREQ(document["configuration"].GetString(), "Sim29_JTAG");
    EXPECT_EQ(document["registers"].GetInt(), 16);
    EXPECT_STREQ(document["stop_reason"].GetString(), "step");
}

TEST_F(ServerUnderGdb, InterruptDuringContinue)
{
    ChildProcess gdb({"/usr/bin/gdb", "-nx", "-batch", "-ex", "set remotetimeout 20", "-ex",
                      "target remote 127.0.0.1:" + std::to_string(port), "-ex", "continue", "-ex", "p/x 42"},
                     "/dev/null");
    ASSERT_TRUE(gdb.started()) << gdb.startError();
    const auto deadline = ChildProcess::Clock::now() + std::chrono::seconds(60);
    // Once the target runs, gdb waits for the stop of its continue (gdb's own output to a pipe comes only at
    // its end).
    while (!targetIs(port, "running"))
    {
        ASSERT_LT(ChildProcess::Clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    gdb.signal(SIGINT);
    EXPECT_TRUE(gdb.readUntil(deadline,
                              [](const std::string& line) { return line == "Program received signal SIGINT, Interrupt."; }));
    EXPECT_TRUE(gdb.readUntil(deadline, [](const std::string& line) { return line == "$1 = 0x2a"; }));
    const auto status = gdb.wait(deadline);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// gdb writes the target's console output to its standard error, without line breaks of its own: the two
// counts stand side by side before the status report.
TEST_F(ServerUnderGdb, DetachLeavesNoBreakpointOrWatchpointOnTheTarget)
{
    const std::vector<std::string> counts{"monitor get sim-hw-breakpoint-count", "monitor get sim-watchpoint-count",
                                          "monitor status-json"};
    std::vector<std::string> commands{"set breakpoint always-inserted on", "hbreak *0x2100", "rwatch *(int*)0x2200"};
    commands.insert(commands.end(), counts.begin(), counts.end());
    commands.push_back("detach");
    GdbRun run = runGdb(port, commands);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(has(run.err, "11{\"report\":\"tvx-gdb-status\"")) << run.err << "both in place while gdb is attached";

    run = runGdb(port, counts);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(has(run.err, "00{\"report\":\"tvx-gdb-status\"")) << run.err;
}

} // namespace gdb_server_real_gdb_cases
