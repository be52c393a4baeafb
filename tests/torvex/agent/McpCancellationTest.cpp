// Cancellations against a server that is not started: the running call's child killed from another thread
// with no response, the session that a cancelled call started stopped and one started earlier kept,
// cancellations queued for calls still to come (at most 64), ids compared as JSON texts, and lines that only
// look like cancellations.
#include "AgentGdbTestSupport.h"
#include "AgentTestFiles.h"
#include "McpTestServer.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <csignal>
#include <thread>

namespace agent_test {

namespace {

// A tool call (test_run_child unless named) on a thread of its own, as the event-loop thread would run it.
class RunningCall
{
public:
    RunningCall(McpTestServer& test, const std::string& id, const std::string& tool = "test_run_child",
        const std::string& arguments = "{}")
        : mThread([this, &test, id, tool, arguments] { mReply = test.request(toolCall(id, tool, arguments)); })
    {
    }
    ~RunningCall()
    {
        if (mThread.joinable())
            mThread.join();
    }
    std::string reply()
    {
        mThread.join();
        return mReply;
    }

private:
    std::string mReply;
    std::thread mThread;
};

// Runs the call on a thread of its own and cancels it once its fake tvx-gdb runs: the child is killed and
// nothing is answered.
void cancelOnceTheChildRuns(McpTestServer& test, const TemporaryDirectory& tools, const std::string& id,
    const std::string& tool = "test_run_child", const std::string& arguments = "{}")
{
    boost::filesystem::remove(tools / "child.pid");
    RunningCall call(test, id, tool, arguments);
    const pid_t child = waitForFakeChild(tools);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(test.cancel(id));
    EXPECT_EQ(call.reply(), "");
    EXPECT_TRUE(waitForProcessGone(child));
}

} // namespace

TEST(McpCancellation, TheRunningCallsChildIsKilledAndNothingIsSent)
{
    TemporaryDirectory tools;
    installFakeTvxGdb(tools);
    McpTestServer test(tools.path().string());
    ASSERT_NO_FATAL_FAILURE(cancelOnceTheChildRuns(test, tools, "5"));

    // The canceller is reset for the next call, which runs to its end.
    writeBelow(tools, "release", "");
    EXPECT_EQ(test.request(toolCall("6", "test_run_child")),
        R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"{\"exitCode\":0,\"result\":\"released\"}"}],)"
        R"("structuredContent":{"ok":true,"result":{"exitCode":0,"result":"released"}},"isError":false}})");
}

TEST(McpCancellation, ACancelledCallLeavesNoSessionItStartedButKeepsOneStartedEarlier)
{
    TemporaryDirectory tools;
    installFakeTvxGdb(tools);
    const agent_gdb_test::FakeTools fakes(tools.path().string(), {false, true});
    McpTestServer test(tools.path().string());
    const auto serverPid = [&fakes](std::size_t start) { return pid_t(fakes.serverStarts().at(start)["pid"].GetInt()); };

    // Cancelled while it runs tvx-gdb on the session it started: the session goes with the call.
    ASSERT_NO_FATAL_FAILURE(cancelOnceTheChildRuns(test, tools, "20", "test_start_session", R"({"run_child":true})"));
    ASSERT_EQ(fakes.serverStarts().size(), 1u);
    EXPECT_TRUE(waitForProcessGone(serverPid(0)));
    EXPECT_EQ(test.server.gdbRunner().sessionId(), "");

    // A session started by an answered call outlives a later call that is cancelled.
    const ToolAnswer started = readToolAnswer(test.request(toolCall("21", "test_start_session")));
    ASSERT_TRUE(started.wellFormed);
    ASSERT_FALSE(started.isError) << started.text;
    EXPECT_STREQ(started.structured["result"]["session_id"].GetString(), "gdb-2");
    ASSERT_NO_FATAL_FAILURE(cancelOnceTheChildRuns(test, tools, "22"));
    EXPECT_EQ(test.server.gdbRunner().sessionId(), "gdb-2");
    ASSERT_EQ(fakes.serverStarts().size(), 2u);
    EXPECT_EQ(::kill(serverPid(1), 0), 0) << "the earlier session's server still runs";
    EXPECT_EQ(readToolAnswer(test.request(toolCall("23", "test_start_session"))).text,
        "A GDB session is already active (gdb-2); stop it with gdb_session_stop first.");
}

TEST(McpCancellation, ACancellationOfAnotherIdLeavesTheRunningCallAlone)
{
    TemporaryDirectory tools;
    installFakeTvxGdb(tools);
    McpTestServer test(tools.path().string());
    RunningCall call(test, R"("7")");
    ASSERT_GT(waitForFakeChild(tools), 0);
    // The number 7 is not the text "7": it is queued for a later call instead.
    EXPECT_TRUE(test.cancel("7"));
    writeBelow(tools, "release", "");
    EXPECT_NE(call.reply().find(R"("id":"7","result":{)"), std::string::npos);
    EXPECT_EQ(test.request(toolCall("7", "test_arguments")), "");
}

TEST(McpCancellation, ACancellationBeforeItsRequestMakesThatCallVanishOnce)
{
    McpTestServer test;
    EXPECT_TRUE(test.cancel("9"));
    EXPECT_EQ(test.request(toolCall("9", "test_arguments")), "");
    EXPECT_NE(test.request(toolCall("9", "test_arguments")), "") << "the entry was used up";
    // Ids are matched as compact texts: the text "9" and the number 9.0 are other ids.
    EXPECT_TRUE(test.cancel("9"));
    EXPECT_NE(test.request(toolCall(R"("9")", "test_arguments")), "");
    EXPECT_NE(test.request(toolCall("9.0", "test_arguments")), "");
    EXPECT_EQ(test.request(toolCall("9", "test_arguments")), "");
}

TEST(McpCancellation, TheSixtyFifthQueuedCancellationEvictsTheFirst)
{
    McpTestServer test;
    for (int id = 1; id <= 65; ++id)
        EXPECT_TRUE(test.cancel(std::to_string(id)));
    EXPECT_NE(test.request(toolCall("1", "test_arguments")), "") << "forgotten";
    EXPECT_EQ(test.request(toolCall("2", "test_arguments")), "");
    EXPECT_EQ(test.request(toolCall("65", "test_arguments")), "");
}

TEST(McpCancellation, OnlyToolCallsLookAtTheQueue)
{
    McpTestServer test;
    EXPECT_TRUE(test.cancel("11"));
    // Answered: a server that was not started has no corpus to read from.
    EXPECT_EQ(test.request(R"({"jsonrpc":"2.0","id":11,"method":"resources/read","params":{"uri":"torvex://section/1"}})"),
        errorReply("11", -32002, "Resource not found"));
    EXPECT_EQ(test.request(R"({"jsonrpc":"2.0","id":11,"method":"ping"})"), R"({"jsonrpc":"2.0","id":11,"result":{}})");
    // A refused tools/call is still answered, and the entry stays for the next one.
    EXPECT_EQ(test.request(R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":5}})"),
        errorReply("11", -32602, "Invalid params: missing tool name"));
    EXPECT_EQ(test.request(toolCall("11", "test_arguments")), "");
}

TEST(McpCancellation, LinesThatOnlyMentionCancellationsGoTheNormalWay)
{
    McpTestServer test;
    const std::string call = toolCall("12", "test_arguments", R"({"s":"notifications/cancelled"})");
    EXPECT_FALSE(test.server.onOutOfBand(call));
    EXPECT_NE(test.request(call).find(R"("result":{"s":"notifications/cancelled"})"), std::string::npos);
    EXPECT_FALSE(test.server.onOutOfBand(R"({"method":"notifications/cancelled")"));
    EXPECT_FALSE(test.server.onOutOfBand(R"(["notifications/cancelled"])"));
    EXPECT_FALSE(test.server.onOutOfBand(R"({"method":"notifications/cancelledX","params":{"requestId":13}})"));
    // Consumed without a request id, and then nothing is queued.
    EXPECT_TRUE(test.server.onOutOfBand(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})"));
    EXPECT_TRUE(test.server.onOutOfBand(R"({"method":"notifications/cancelled","params":[13]})"));
    EXPECT_NE(test.request(toolCall("13", "test_arguments")), "");
}

} // namespace agent_test
