#include "GdbServerFixture.h"

namespace
{
// The client's own reader is held back and its receive buffer small, so the reply's frame may still be on its
// way when the client answers it.
GdbRawClient::Options heldBackReader()
{
    GdbRawClient::Options options;
    options.receiveBufferBytes = 4096;
    options.reading = false;
    return options;
}

class GdbAnswerDuringWrite : public GdbServerTest
{
protected:
    // Queues a large reply and a small one behind it; once the interrupt is delivered the large frame has been
    // handed to the socket, so what the client sends next answers it.
    std::unique_ptr<GdbRawClient> largeFrameOnItsWay()
    {
        auto client = connect(heldBackReader());
        client->send(gdbClientFrame("a") + gdbClientFrame("b"));
        answer(next(), kLarge);
        answer(next(), "next");
        client->send("\x03");
        EXPECT_EQ(nextRequest(), "\x03");
        return client;
    }

    const std::string kLarge = std::string(20475, 'x');
};

TEST_F(GdbAnswerDuringWrite, AckReleasesTheFrame)
{
    auto client = largeFrameOnItsWay();
    client->send("+");
    client->startReading();
    const auto expected = "++" + gdbClientFrame(kLarge) + gdbClientFrame("next");
    EXPECT_TRUE(receives(*client, expected));
}

TEST_F(GdbAnswerDuringWrite, NakResendsTheFrame)
{
    auto client = largeFrameOnItsWay();
    client->send("-");
    client->startReading();
    const auto expected = "++" + gdbClientFrame(kLarge) + gdbClientFrame(kLarge);
    EXPECT_TRUE(receives(*client, expected));
    client->send("+");
    EXPECT_TRUE(receives(*client, gdbClientFrame("next")));
}

TEST_F(GdbServerTest, InterruptReachesTheConsumerWhileAReplyAwaitsItsAcknowledgement)
{
    auto client = connect();
    client->send("$g#67");
    ASSERT_TRUE(receives(*client, "+"));
    answer(next(), "1234");
    ASSERT_TRUE(receives(*client, "$1234#ca"));
    client->send("\x03");
    const auto interrupt = next();
    ASSERT_TRUE(interrupt);
    EXPECT_EQ(interrupt->request, "\x03");
    EXPECT_TRUE(staysQuiet(*client)) << "an interrupt is never acknowledged";
}

TEST_F(GdbServerTest, NoAckModeStartsAfterTheOkFrameWasAcknowledged)
{
    auto client = connect();
    client->send(gdbClientFrame("QStartNoAckMode") + gdbClientFrame("g"));
    ASSERT_TRUE(receives(*client, "++"));
    auto start = next();
    ASSERT_EQ(start->request, "QStartNoAckMode");
    answer(start, "OK");
    answer(next(), "1234");
    ASSERT_TRUE(receives(*client, "$OK#9a"));
    // The "OK" still waits for its '+'; the reply queued behind it stays back.
    client->send("\x03");
    EXPECT_EQ(nextRequest(), "\x03");
    EXPECT_TRUE(staysQuiet(*client));
    client->send("+");
    EXPECT_TRUE(receives(*client, "$1234#ca"));

    // From now on: no acknowledgements, replies back to back, bad checksums and stray '-' without effect.
    client->send(gdbClientFrame("a") + "$g#00" + "-" + gdbClientFrame("b"));
    auto first = next();
    auto second = next();
    ASSERT_EQ(first->request, "a");
    ASSERT_EQ(second->request, "b");
    answer(first, "1");
    answer(second, "2");
    EXPECT_TRUE(receives(*client, "$1#31$2#32"));
    client->send("-");
    EXPECT_EQ(requestsThroughMarker(*client, false), std::vector<std::string>{});
    EXPECT_TRUE(staysQuiet(*client)) << "nothing is resent or acknowledged";
}

TEST_F(GdbServerTest, NoAckModeNeedsTheExactRequestAndReply)
{
    struct Case
    {
        std::string request;
        std::string reply;
    };
    for (const auto& c : {Case{"QStartNoAckMode", "E01"}, Case{"QStartNoAckModeX", "OK"}})
    {
        auto client = connect();
        client->send(gdbClientFrame(c.request));
        ASSERT_TRUE(receives(*client, "+"));
        answer(next(), c.reply);
        ASSERT_TRUE(receives(*client, gdbClientFrame(c.reply)));
        client->send("+");
        EXPECT_EQ(requestsThroughMarker(*client), std::vector<std::string>{}) << c.request << " " << c.reply;
        client->close();
        EXPECT_EQ(nextRequest(), "");
    }
}
} // namespace
