// The GDB session tools and cancelled calls, with the real tvx-gdb and tvx-gdb-server on the simulator (and
// the fake server for a start that never gets ready): a session's life through the mcu_* tools, a server
// killed from outside, and cancellations from another thread, as the reader thread sends them, that leave
// no child and no session behind.
#include "GdbToolServer.h"

#include "image/JsonParse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include <unistd.h>

namespace agent_gdb_session_tool_cases
{
namespace
{

using namespace agent_gdb_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tvx_gdb_program::processEnded;
using tvx_gdb_program::stage;
using tvx_gdb_program::waitUntil;

// kSim is a list of members without braces, while kSession is a complete argument object.
const std::string kSim = R"("target":"Sim29_JTAG","emu_port":"sim")";
const std::string kSession = R"({"session_id":"gdb-1"})";

// Puts the session id in front of an argument object by cutting its opening brace:
// {"address":"0x8010"} becomes {"session_id":"gdb-1","address":"0x8010"}. The object needs at
// least one member, since {} would leave a comma before the closing brace.
std::string withSession(const std::string& arguments)
{
    return R"({"session_id":"gdb-1",)" + arguments.substr(1);
}

// Each test gets a fresh server, whose first session is gdb-1; kSession and withSession depend on
// that id.
class Sessions : public ::testing::Test
{
protected:
    Sessions() : server(stage().directory(), stage().home()) {}

    // The answer's result, after checking the call succeeded.
    static const rapidjson::Value& result(const ToolAnswer& answer)
    {
        EXPECT_FALSE(answer.isError) << answer.text;
        // A static null value gives the function something to refer to when there is no result.
        // Otherwise the reference points into the answer, so the answer has to stay alive while it
        // is used; callers check IsObject before reading members.
        static const rapidjson::Value kNone;
        return answer.structured.IsObject() && answer.structured.HasMember("result") ? answer.structured["result"]
                                                                                       : kNone;
    }

    // An answer without a status gives an empty text, so the caller's comparison fails with a
    // message and no missing member is read.
    static std::string state(const ToolAnswer& answer)
    {
        const rapidjson::Value& value = result(answer);
        return value.IsObject() && value.HasMember("status") ? value["status"]["state"].GetString() : "";
    }

    GdbToolServer server;
};

TEST_F(Sessions, ALifeThroughTheMcuTools)
{
    const ToolAnswer started = server.call("gdb_session_start", "{" + kSim + "}");
    ASSERT_FALSE(started.isError) << started.text;
    ASSERT_TRUE(started.structured.IsObject());
    // The port is settled when the server starts, so it is read from the answer and built into the
    // expected texts.
    const int port = started.structured["port"].GetInt();
    EXPECT_EQ(toCompactJson(started.structured), R"({"session_id":"gdb-1","port":)" + std::to_string(port) +
                                                     R"(,"target":"Sim29_JTAG","emu_port":"sim","non_intrusive":true})");
    EXPECT_EQ(started.text, "GDB session gdb-1 serving Sim29_JTAG (sim) on port " + std::to_string(port) +
                                ". Pass session_id to the mcu_* tools and run_gdb_script; stop it with "
                                "gdb_session_stop when done.");

    // One session at a time: the second start is refused and the first session stays as it was,
    // which the status call below confirms.
    const ToolAnswer again = server.call("gdb_session_start", "{" + kSim + "}");
    EXPECT_TRUE(again.isError);
    EXPECT_EQ(again.text, "A GDB session is already active (gdb-1); stop it with gdb_session_stop first.");
    EXPECT_FALSE(again.structured["ok"].GetBool());

    const ToolAnswer status = server.call("gdb_session_status");
    ASSERT_FALSE(status.isError) << status.text;
    EXPECT_TRUE(status.structured["active"].GetBool());
    EXPECT_TRUE(status.structured["alive"].GetBool());
    EXPECT_STREQ(status.structured["session_id"].GetString(), "gdb-1");
    EXPECT_STREQ(status.structured["status"]["report"].GetString(), "tvx-gdb-status");
    EXPECT_EQ(status.text, "Session gdb-1 is serving on port " + std::to_string(port) +
                               "; target status: " + toCompactJson(status.structured["status"]));

    // A non-intrusive session leaves the target running: no step until it is halted.
    const ToolAnswer refused = server.call("mcu_step", kSession);
    EXPECT_TRUE(refused.isError);
    EXPECT_THAT(refused.text,
                StartsWith("Script error: The step was refused: the target is running. Halt it first (mcu_halt)."));
    EXPECT_EQ(refused.structured["exit_code"].GetInt(), 7);

    // The halt has to come before the step, which was refused just above while the target ran.
    EXPECT_EQ(state(server.call("mcu_halt", kSession)), "halted");
    const ToolAnswer stepped = server.call("mcu_step", kSession);
    EXPECT_EQ(state(stepped), "halted");
    EXPECT_TRUE(result(stepped)["pc"].IsNumber()) << stepped.text;

    // A register pair holding 2^63 reads as an unsigned number; a name the target lacks is unreadable.
    const ToolAnswer written =
        server.call("mcu_write_register", withSession(R"({"register":"XA0","value":"0x8000000000000000"})"));
    ASSERT_FALSE(written.isError) << written.text;
    // 0x8000000000000000 is 2^63, or 9223372036854775808. Read as a signed 64-bit number it would
    // be -9223372036854775808, so the written JSON is compared and not a converted number.
    EXPECT_EQ(toCompactJson(result(written)["value"]), "9223372036854775808");
    EXPECT_EQ(toCompactJson(result(written)["readback"]), "9223372036854775808");
    // One unknown name does not fail the call: the readable registers still come back, and the
    // unknown one moves to 'unreadable' with its reason.
    const ToolAnswer registers =
        server.call("mcu_read_registers", withSession(R"({"registers":["XA0","PC","NO_SUCH_REGISTER"]})"));
    const rapidjson::Value& read = result(registers);
    ASSERT_TRUE(read.IsObject()) << registers.text;
    EXPECT_EQ(toCompactJson(read["registers"]["XA0"]), "9223372036854775808");
    EXPECT_TRUE(read["registers"]["PC"].IsNumber());
    EXPECT_FALSE(read["registers"].HasMember("NO_SUCH_REGISTER"));
    ASSERT_TRUE(read.HasMember("unreadable")) << registers.text;
    EXPECT_THAT(read["unreadable"]["NO_SUCH_REGISTER"].GetString(), HasSubstr("NO_SUCH_REGISTER"));

    EXPECT_EQ(state(server.call("mcu_resume", kSession)), "running");

    // The simulator stops at a breakpoint 50 ms into a run: mcu_run_to reaches its address.
    ASSERT_FALSE(
        server.call("run_gdb_script", withSession(R"x({"script":"gdb.remote_command('set sim-stop-after 50')"})x"))
            .isError);
    // The address goes in as a hexadecimal string and comes back as a number, 0x8010 or 32784.
    const ToolAnswer ran = server.call("mcu_run_to", withSession(R"({"address":"0x8010"})"));
    const rapidjson::Value& reached = result(ran);
    ASSERT_TRUE(reached.IsObject()) << ran.text;
    EXPECT_TRUE(reached["reached"].GetBool()) << ran.text;
    EXPECT_EQ(reached["pc"].GetUint64(), 0x8010u);
    EXPECT_STREQ(reached["status"]["state"].GetString(), "breakpoint");

    const ToolAnswer stopped = server.call("gdb_session_stop");
    EXPECT_FALSE(stopped.isError);
    EXPECT_EQ(toCompactJson(stopped.structured), R"({"stopped":true,"session_id":"gdb-1"})");
    EXPECT_EQ(stopped.text, "GDB session gdb-1 stopped; the server was terminated and the debug probe released.");
    // Stopping without a session is an error, whereas asking for the status without one, as done
    // next, is an ordinary answer.
    const ToolAnswer twice = server.call("gdb_session_stop");
    EXPECT_TRUE(twice.isError);
    EXPECT_EQ(toCompactJson(twice.structured), R"({"ok":false,"error":"No GDB session is active."})");
    EXPECT_EQ(twice.text, "No GDB session is active.");
    const ToolAnswer none = server.call("gdb_session_status");
    EXPECT_FALSE(none.isError);
    EXPECT_EQ(none.text, "No GDB session is active.");
    EXPECT_EQ(toCompactJson(none.structured), R"({"active":false})");
    // The server has to be reaped as well as ended, because a zombie would still be listed.
    EXPECT_TRUE(waitUntil([] { return childrenOf(::getpid()).empty(); }));
}

TEST_F(Sessions, AServerKilledFromOutside)
{
    const ToolAnswer started = server.call("gdb_session_start", R"({"target":"Sim29_JTAG","emu_port":"sim","non_intrusive":false})");
    ASSERT_FALSE(started.isError) << started.text;
    const std::string sessionId = started.structured["session_id"].GetString();
    const auto children = childrenOf(::getpid());
    // The session's server has to be the one child of this process, or the kill below could hit
    // something else.
    ASSERT_EQ(children.size(), 1u);
    ::kill(children[0], SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return processEnded(children[0]); }));

    // Until the runner has seen the exit, the probe finds no server and the session stays registered.
    ToolAnswer status;
    // The first inactive answer is the one that reports the end, and giving it also clears the
    // session. It is therefore kept in 'status' for the checks below, since the next call already
    // says that no session is active.
    EXPECT_TRUE(waitUntil(
        [&]
        {
            status = server.call("gdb_session_status");
            return status.structured.IsObject() && status.structured.HasMember("active") &&
                   !status.structured["active"].GetBool();
        }));
    EXPECT_TRUE(status.isError);
    // The 9 is the number of SIGKILL, the signal sent above.
    const std::string ended = "GDB session " + sessionId +
                              " has ended: its server exited with status 9. Start a new one with gdb_session_start.";
    EXPECT_EQ(status.text, ended);
    EXPECT_FALSE(status.structured["alive"].GetBool());
    EXPECT_STREQ(status.structured["error"].GetString(), ended.c_str());
    EXPECT_STREQ(status.structured["session_id"].GetString(), sessionId.c_str());

    const ToolAnswer after = server.call("gdb_session_status");
    EXPECT_EQ(after.text, "No GDB session is active.");
    EXPECT_FALSE(after.isError);
}

TEST(Cancellation, ACancelledOneShotRunToLeavesNoTvxGdbOrServer)
{
    // The target's script keeps the run going: only the cancel ends the call.
    TempDirectory home;
    // The definition goes into a temporary home, so the stage's shared home does not gain a
    // target.
    writeScriptedTarget(home.path());
    GdbToolServer server(stage().directory(), home.path());
    // 585000 ms is the longest run the tool accepts: with the 15000 ms it reserves for start and
    // attach it fills the 600000 ms limit of a call. The run therefore cannot time out by itself
    // during the test.
    BackgroundCall call(server, "17", "mcu_run_to",
                        R"({"address":"0x8010","run_timeout_ms":585000,"target":"Script29_JTAG","emu_port":"sim"})");
    pid_t client = -1;
    pid_t oneShot = -1;
    // Once tvx-gdb's server is up and the run has begun.
    ASSERT_TRUE(waitUntil(
        [&]
        {
            // The chain is this process, then tvx-gdb, then its server. Both ids are worked out
            // again at each poll, and an ambiguous count gives -1. Looking for --single in the
            // command line makes sure the grandchild has executed the server, because between fork
            // and exec it still shows its parent's command line.
            const auto children = childrenOf(::getpid());
            client = children.size() == 1 ? children[0] : -1;
            const auto servers = client > 0 ? childrenOf(client) : std::vector<pid_t>();
            oneShot = servers.size() == 1 ? servers[0] : -1;
            return oneShot > 0 && tvx_gdb_program::readWholeFile("/proc/" + std::to_string(oneShot) + "/cmdline")
                                          .find("--single") != std::string::npos;
        }));
    // The command line shows that the server was started, not that the run is under way, so the
    // run gets half a second to begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(server.cancel("17"));
    EXPECT_EQ(call.reply(), "") << "a cancelled call is never answered";
    // Checked without waiting: tvx-gdb has to be gone by the time the call returns. Its server is
    // a grandchild that this process cannot reap, so the next check polls for it.
    EXPECT_TRUE(processEnded(client));
    EXPECT_TRUE(waitUntil([oneShot] { return processEnded(oneShot); }));
    EXPECT_THAT(childrenOf(::getpid()), ::testing::IsEmpty());
}

TEST(Cancellation, ACancelledSessionStartLeavesNoSession)
{
    const FakeTools fakes;
    // A server that does not report ready keeps the start pending, which leaves time to cancel it.
    fakes.serverBehaviour(R"({"ready":false})");
    GdbToolServer server(fakes.path(), stage().home());
    // The request id is given as JSON text, so a string id carries its quotes, here and in the
    // cancel below; the number 17 in the test above needs none.
    BackgroundCall call(server, "\"start\"", "gdb_session_start", "{" + kSim + "}");
    // The cancel waits for the server's record, so that it meets a running child and the child's
    // process id is known for the check below.
    ASSERT_TRUE(waitUntil([&] { return !fakes.serverStarts().empty(); }));
    const pid_t starting = fakes.serverStarts()[0]["pid"].GetInt();
    EXPECT_TRUE(server.cancel("\"start\""));
    EXPECT_EQ(call.reply(), "");
    rapidjson::Document info;
    // The runner is asked directly as well, so a half-started session cannot hide behind the
    // wording of the status tool.
    EXPECT_FALSE(server.server().gdbRunner().getSessionInfo(info));
    EXPECT_TRUE(waitUntil([starting] { return processEnded(starting); }));
    const ToolAnswer status = server.call("gdb_session_status");
    EXPECT_EQ(status.text, "No GDB session is active.");
}

} // namespace
} // namespace agent_gdb_session_tool_cases
