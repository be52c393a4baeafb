// The client's packet adapter over a real loopback connection to the scripted server: framing on the wire,
// acknowledgements and their absence, one transfer at a time, parameter messages, console packets,
// deadlines, cancellation, the interrupt byte, and replies that would take memory without end.
#include "GdbClientFixture.h"

#include <boost/asio/error.hpp>

#include <atomic>
#include <thread>

namespace gdb_client_test
{
namespace
{

class GdbsPacketAdapterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server.setScript([this](const std::string& payload) { return answer(payload); });
        connection = std::make_unique<Connection>(server.address());
        ASSERT_TRUE(connection->opened);
    }

    // Silent unless told otherwise. Called on the server's thread.
    std::vector<std::string> answer(const std::string& payload)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = replies.find(payload);
        return found == replies.end() ? std::vector<std::string>{} : found->second;
    }

    void reply(const std::string& payload, std::vector<std::string> pieces)
    {
        std::lock_guard<std::mutex> lock(mutex);
        replies[payload] = std::move(pieces);
    }

    // A new connection whose adapter keeps the small limits.
    void reconnectWithSmallLimits()
    {
        connection.reset();
        connection = std::make_unique<Connection>(server.address(), kSmallLimits);
        ASSERT_TRUE(connection->opened);
    }

    // The bytes the server received after the first `from`.
    std::string receivedFrom(std::size_t from) const { return server.received().substr(from); }

    // The script's state outlives the server's thread, which goes before it.
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> replies;
    GdbFakeServer server;
    std::unique_ptr<Connection> connection;
};

TEST_F(GdbsPacketAdapterTest, TheFirstRequestCarriesAnAcknowledgementLaterOnesDoNot)
{
    const struct
    {
        std::string payload;
        std::string wire;
    } cases[] = {
        {"", "+$#00"},
        {"", "$#00"},
        {"a#b", std::string("$a}\x03" "b#43")},
        {std::string("m\0\x7f", 3), std::string("$m\0\x7f#ec", 7)},
    };
    for (const auto& each : cases)
    {
        const std::size_t before = server.received().size();
        const Completion done = connection->put(each.payload);
        EXPECT_FALSE(done.code) << done.code.message();
        ASSERT_TRUE(done.unit);
        EXPECT_EQ(done.unit->mType, PacketDataUnit::Confirmation);
        EXPECT_EQ(done.unit->mResult, PacketDataUnit::Ok);
        EXPECT_EQ(receivedFrom(before), each.wire);
    }
}

TEST_F(GdbsPacketAdapterTest, RepliesAreDecodedAndNoiseBeforeThemDropped)
{
    const struct
    {
        std::string reply;
        std::string data;
    } cases[] = {
        {gdbReplyFrame("OK"), "OK"},
        {"$OK#9a", "OK"},
        {"+noise\x03+" + gdbReplyFrame("T05"), "T05"},
        {gdbReplyFrame("}]"), "}"},
        {gdbReplyFrame("0* "), "0000"},
        {gdbReplyFrame("0*\x1d"), "0"},
        {gdbReplyFrame("*!x"), "x"},
        {gdbReplyFrame(""), ""},
    };
    for (const auto& each : cases)
    {
        reply("q", {each.reply});
        ASSERT_FALSE(connection->put("q").code);
        const std::size_t before = server.received().size();
        const Completion got = connection->get(0);
        EXPECT_FALSE(got.code) << each.reply;
        EXPECT_EQ(dataOf(got), each.data) << each.reply;
        EXPECT_EQ(got.unit->mType, PacketDataUnit::Indication);
        // Each good reply is acknowledged.
        EXPECT_TRUE(eventually([&] { return receivedFrom(before) == "+"; })) << receivedFrom(before);
    }
}

TEST_F(GdbsPacketAdapterTest, ADamagedReplyIsRefusedAndItsRetransmissionDelivered)
{
    reply("q", {gdbDamagedReplyFrame("OK"), gdbReplyFrame("OK")});
    ASSERT_FALSE(connection->put("q").code);
    const std::size_t before = server.received().size();
    const Completion got = connection->get(20000);
    EXPECT_FALSE(got.code) << got.code.message();
    EXPECT_EQ(dataOf(got), "OK");
    EXPECT_TRUE(eventually([&] { return receivedFrom(before) == "-+"; })) << receivedFrom(before);
}

TEST_F(GdbsPacketAdapterTest, ADamagedReplyWithoutRetransmissionEndsAtTheDeadline)
{
    reply("q", {gdbDamagedReplyFrame("OK")});
    ASSERT_FALSE(connection->put("q").code);
    const auto start = Clock::now();
    const Completion got = connection->get(300);
    EXPECT_EQ(got.code, boost::asio::error::timed_out);
    EXPECT_FALSE(got.unit);
    // A read ends once less than 1 ms is left.
    EXPECT_GE(Clock::now() - start, 299ms);
}

TEST_F(GdbsPacketAdapterTest, WithoutAcknowledgementsNothingIsReadOrWrittenForThem)
{
    const Completion taken = connection->parameter(kNoAckOn);
    EXPECT_FALSE(taken.code);
    ASSERT_TRUE(taken.unit);
    EXPECT_EQ(taken.unit->mType, PacketDataUnit::ChangeParameterConfirmation);
    EXPECT_EQ(taken.unit->mResult, PacketDataUnit::Ok);

    server.setAck(GdbFakeServer::Ack::Nothing);
    reply("q", {gdbDamagedReplyFrame("OK")});
    const Completion sent = connection->put("q");
    EXPECT_FALSE(sent.code);
    EXPECT_EQ(sent.unit->mResult, PacketDataUnit::Ok);
    ASSERT_TRUE(server.waitForRequests(1));
    const std::size_t before = server.received().size();
    EXPECT_EQ(dataOf(connection->get(0)), "OK");
    // A marker request shows that nothing came in between.
    reply("q", {});
    EXPECT_FALSE(connection->put("z").code);
    EXPECT_TRUE(server.waitForRequests(2));
    EXPECT_EQ(receivedFrom(before), gdbReplyFrame("z"));
}

TEST_F(GdbsPacketAdapterTest, ParameterMessagesTakeOnlyTheNoAckModeWithABoolean)
{
    const std::string refused[] = {
        R"({"param":"noackmode", "enabled":"true"})",
        R"({"param":"noack", "enabled":true})",
        R"({"enabled":true})",
        R"({"param":"noackmode"})",
        R"(["noackmode", true])",
        R"({"param":"noackmode", "enabled":true} x)",
        "not json",
        "",
    };
    for (const auto& text : refused)
    {
        const Completion answer = connection->parameter(text);
        EXPECT_FALSE(answer.code) << text;
        ASSERT_TRUE(answer.unit) << text;
        EXPECT_EQ(answer.unit->mResult, PacketDataUnit::Error) << text;
    }
    // Acknowledgements are still on: a request waits for its '+'.
    server.setAck(GdbFakeServer::Ack::Nothing);
    auto pending = connection->startPut(PacketDataUnit::getSharedInstance(PacketDataUnit::Request, "q", 0, 0));
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    server.sendRaw("+");
    EXPECT_FALSE(Connection::await(pending).code);

    // Switched off and on again: the next request again waits for its '+'.
    EXPECT_EQ(connection->parameter(kNoAckOn).unit->mResult, PacketDataUnit::Ok);
    EXPECT_EQ(connection->parameter(kNoAckOff).unit->mResult, PacketDataUnit::Ok);
    pending = connection->startPut(PacketDataUnit::getSharedInstance(PacketDataUnit::Request, "r", 0, 0));
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    server.sendRaw("+");
    EXPECT_FALSE(Connection::await(pending).code);
}

TEST_F(GdbsPacketAdapterTest, ASecondTransferWhileOneIsOutstandingIsRefused)
{
    server.setAck(GdbFakeServer::Ack::Nothing);
    auto first = connection->startPut(PacketDataUnit::getSharedInstance(PacketDataUnit::Request, "first", 0, 0));
    ASSERT_TRUE(server.waitForRequests(1));

    const Completion second = connection->put("second");
    EXPECT_EQ(second.code, boost::asio::error::try_again);
    ASSERT_TRUE(second.unit);
    EXPECT_EQ(second.unit->mType, PacketDataUnit::Confirmation);
    EXPECT_EQ(second.unit->mResult, PacketDataUnit::Error);
    const Completion waiting = connection->get(0);
    EXPECT_EQ(waiting.code, boost::asio::error::try_again);
    EXPECT_FALSE(waiting.unit);
    // A parameter message is answered even now.
    EXPECT_EQ(connection->parameter(kNoAckOff).unit->mResult, PacketDataUnit::Ok);

    server.sendRaw("+");
    const Completion done = Connection::await(first);
    EXPECT_FALSE(done.code);
    EXPECT_EQ(done.unit->mResult, PacketDataUnit::Ok);
    EXPECT_EQ(server.requests(), std::vector<std::string>{"first"});
}

TEST_F(GdbsPacketAdapterTest, ANegativeAcknowledgementFailsTheRequestOnly)
{
    server.setAck(GdbFakeServer::Ack::Minus);
    const Completion refused = connection->put("q");
    EXPECT_EQ(refused.code, boost::asio::error::try_again);
    EXPECT_EQ(refused.unit->mResult, PacketDataUnit::Error);
    server.setAck(GdbFakeServer::Ack::Plus);
    EXPECT_FALSE(connection->put("q").code);
}

TEST_F(GdbsPacketAdapterTest, ConsolePacketsAreShownOrCapturedAndTheReplyFollows)
{
    reply("qRcmd", {gdbReplyFrame("O48656c6c6f0a"), gdbReplyFrame("OK")});
    EXPECT_EQ(gdbReplyFrame("O48656c6c6f0a").substr(15), "85");

    ASSERT_FALSE(connection->put("qRcmd").code);
    std::size_t before = server.received().size();
    ::testing::internal::CaptureStdout();
    const Completion shown = connection->get(0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "> Hello\n");
    EXPECT_EQ(dataOf(shown), "OK");
    EXPECT_TRUE(eventually([&] { return receivedFrom(before) == "++"; })) << receivedFrom(before);

    connection->adapter->setConsoleCapture(true);
    ASSERT_FALSE(connection->put("qRcmd").code);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(dataOf(connection->get(0)), "OK");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(connection->adapter->takeConsoleOutput(), "Hello\n");
    EXPECT_EQ(connection->adapter->takeConsoleOutput(), "");

    // Capture switched on anew drops what was captured before.
    ASSERT_FALSE(connection->put("qRcmd").code);
    EXPECT_EQ(dataOf(connection->get(0)), "OK");
    connection->adapter->setConsoleCapture(true);
    EXPECT_EQ(connection->adapter->takeConsoleOutput(), "");
}

TEST_F(GdbsPacketAdapterTest, ASilentServerEndsTheWaitAtItsDeadlineOrOnCancel)
{
    const auto start = Clock::now();
    const Completion late = connection->get(100);
    EXPECT_EQ(late.code, boost::asio::error::timed_out);
    EXPECT_FALSE(late.unit);
    // The bridge waits in slices of whole milliseconds, so a wait ends within the last millisecond before
    // its deadline.
    EXPECT_GE(Clock::now() - start, 99ms);

    auto pending = connection->startGet(0);
    EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(connection->adapter->getAdapterName(), server.address());
    connection->adapter->cancel();
    const Completion aborted = Connection::await(pending);
    EXPECT_EQ(aborted.code, boost::asio::error::operation_aborted);
    EXPECT_FALSE(aborted.unit);
    EXPECT_TRUE(connection->adapter->isCanceled());
    EXPECT_EQ(connection->adapter->getAdapterName(), "Canceled/destroyed adapter.");
    // Final: a later request ends the same way without reaching the server.
    const Completion after = connection->put("q");
    EXPECT_EQ(after.code, boost::asio::error::operation_aborted);
    EXPECT_FALSE(after.unit);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(GdbsPacketAdapterTest, TheInterruptByteGoesOutWhileAReplyIsAwaited)
{
    reply("\x03", {gdbReplyFrame("T02")});
    auto pending = connection->startGet(0);
    connection->adapter->sendOutOfBand('\x03');
    const Completion stop = Connection::await(pending);
    EXPECT_FALSE(stop.code);
    EXPECT_EQ(dataOf(stop), "T02");
    EXPECT_EQ(server.received().substr(0, 1), "\x03");
}

TEST_F(GdbsPacketAdapterTest, AReplyWithoutEndFailsOnceItPassesTheCap)
{
    // A reply that never ends, written by a thread of its own until the client gives up on it. The server
    // answers the request with its acknowledgement alone.
    ASSERT_FALSE(connection->put("q").code);
    auto pending = connection->startGet(0);
    std::atomic<bool> givenUp{false};
    std::thread endless(
        [&]
        {
            const std::string more(16 * 1024, 'a');
            if (!server.sendRaw("$" + more))
                return;
            while (!givenUp && server.sendRaw(more))
            {
            }
        });
    // A whole mebibyte read byte by byte: slow under a sanitizer.
    const bool ended = pending.wait_for(5min) == std::future_status::ready;
    givenUp = true;
    // Nobody reads the connection any more, so a write may wait on it: closing it ends that write.
    connection.reset();
    endless.join();
    ASSERT_TRUE(ended);
    const Completion got = pending.get();
    EXPECT_EQ(got.code, boost::asio::error::message_size);
    EXPECT_FALSE(got.unit);
}

TEST_F(GdbsPacketAdapterTest, RepliesUpToTheLimitPassAndLongerOnesFail)
{
    reconnectWithSmallLimits();
    std::string bomb = "0";
    while (bomb.size() < 400)
        bomb += "*~";
    const struct
    {
        std::string reply;
        std::size_t delivered; // 0: refused with message_size
    } cases[] = {
        {gdbReplyFrame(std::string(kSmallLimits.replyBytes, 'a')), kSmallLimits.replyBytes},
        {gdbReplyFrame(std::string(kSmallLimits.replyBytes + 1, 'a')), 0},
        {gdbReplyFrame(std::string(kSmallLimits.replyBytes / 2, '}')), kSmallLimits.replyBytes / 4},
        // A run-length mark multiplies a short raw reply.
        {gdbReplyFrame(bomb), 0},
        // Noise before '$' is dropped however long it runs.
        {std::string(3 * kSmallLimits.replyBytes, 'n') + gdbReplyFrame("OK"), 2},
    };
    for (const auto& each : cases)
    {
        reply("q", {each.reply});
        ASSERT_FALSE(connection->put("q").code);
        const Completion got = connection->get(0);
        ASSERT_TRUE(got.came) << "no answer to a reply of " << each.reply.size() << " bytes";
        if (each.delivered == 0)
        {
            EXPECT_EQ(got.code, boost::asio::error::message_size) << each.reply.size();
            // The rest of the refused reply is still on its way: this connection is done with.
            reconnectWithSmallLimits();
            continue;
        }
        EXPECT_FALSE(got.code) << each.reply.size();
        EXPECT_EQ(dataOf(got).size(), each.delivered);
    }
}

} // namespace
} // namespace gdb_client_test
