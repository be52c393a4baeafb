// Cancellations against a server that is not started: the running call's child killed from another thread
// with no response, cancellations queued for calls still to come (at most 64), ids compared as JSON texts,
// and lines that only look like cancellations.
#include "AgentTestFiles.h"
#include "McpTestServer.h"

#include <gtest/gtest.h>

#include <thread>

namespace agent_test {

namespace {

// A test_run_child call on a thread of its own, as the event-loop thread would run it.
class RunningCall
{
public:
    RunningCall(McpTestServer& test, const std::string& id)
        : mThread([this, &test, id] { mReply = test.request(toolCall(id, "test_run_child")); })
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

} // namespace

TEST(McpCancellation, TheRunningCallsChildIsKilledAndNothingIsSent)
{
    TemporaryDirectory tools;
    installFakeTvxGdb(tools);
    McpTestServer test(tools.path().string());
    RunningCall call(test, "5");
    const pid_t child = waitForFakeChild(tools);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(test.cancel("5"));
    EXPECT_EQ(call.reply(), "");
    EXPECT_TRUE(waitForProcessGone(child));

    // The canceller is reset for the next call, which runs to its end.
    writeBelow(tools, "release", "");
    EXPECT_EQ(test.request(toolCall("6", "test_run_child")),
        R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"{\"exitCode\":0,\"output\":\"released\\n\"}"}],)"
        R"("structuredContent":{"ok":true,"result":{"exitCode":0,"output":"released\n"}},"isError":false}})");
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
