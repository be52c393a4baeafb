// Bytes on the in-process line between open virtual adapters.
#include "VirtualSerialFixture.h"

#include "comm/adapters/SerialAdapterFactory.h"

namespace virtual_serial_test {
namespace {

TEST(VirtualSerialLinkTest, TwoAdaptersExchangeAndTheSenderGetsNothingBack)
{
    auto a = makeOpen("a");
    auto b = makeOpen("b");
    ASSERT_TRUE(a->send(bytes("ping")));
    EXPECT_EQ(receive(*b, 4), bytes("ping"));
    ASSERT_TRUE(b->send(bytes("pong")));
    EXPECT_EQ(receive(*a, 4), bytes("pong"));
    std::vector<char> echo;
    EXPECT_FALSE(a->getReceived(echo, 1, kQuietMs));
    EXPECT_FALSE(b->getReceived(echo, 1, 0));
}

TEST(VirtualSerialLinkTest, EveryOtherOpenAdapterReceives)
{
    auto a = makeOpen("a");
    auto b = makeOpen("b");
    auto c = makeOpen("c");
    ASSERT_TRUE(b->send(bytes("all")));
    EXPECT_EQ(receive(*a, 3), bytes("all"));
    EXPECT_EQ(receive(*c, 3), bytes("all"));
    std::vector<char> echo;
    EXPECT_FALSE(b->getReceived(echo, 1, kQuietMs));
}

TEST(VirtualSerialLinkTest, LoneAdaptersBytesVanish)
{
    auto a = makeOpen("a");
    ASSERT_TRUE(a->send(bytes("nobody")));
    std::vector<char> data;
    EXPECT_FALSE(a->getReceived(data, 6, kQuietMs));
    // The line hands bytes on in three steps on its thread, which a busy machine may hold back past the quiet
    // read; an open and a close are two round trips there, after which the bytes have gone to no one.
    makeOpen("z")->close();
    auto b = makeOpen("b");
    EXPECT_FALSE(b->getReceived(data, 6, kQuietMs));
}

TEST(VirtualSerialLinkTest, ClosedAdapterMissesBytesButKeepsThoseAlreadyQueued)
{
    auto a = makeOpen("a");
    auto b = makeOpen("b");
    ASSERT_TRUE(a->send(bytes("one")));
    ASSERT_TRUE(waitUntil([&] { return b->numReceivedCharsAvailable() == 3; }));
    b->close();
    std::vector<char> data;
    EXPECT_FALSE(b->getReceived(data, 3, 0));
    ASSERT_TRUE(a->send(bytes("two")));
    // "two" has left a's queue and found no receiver once a's next bytes arrive at c; c, opened
    // meanwhile, may still have caught it on its way.
    auto c = makeOpen("c");
    ASSERT_TRUE(a->send(bytes("three")));
    const auto atC = receiveThrough(*c, bytes("three"));
    EXPECT_TRUE(atC == bytes("three") || atC == bytes("twothree")) << std::string(atC.begin(), atC.end());

    ASSERT_TRUE(b->open());
    EXPECT_FALSE(b->open());
    EXPECT_EQ(receive(*b, 3), bytes("one"));
    EXPECT_FALSE(b->getReceived(data, 1, kQuietMs));
}

TEST(VirtualSerialLinkTest, CountZeroOnlyTellsWhetherTheVectorHoldsBytes)
{
    auto a = makeOpen("a");
    auto b = makeOpen("b");
    ASSERT_TRUE(a->send(bytes("x")));
    ASSERT_TRUE(waitUntil([&] { return b->numReceivedCharsAvailable() == 1; }));
    std::vector<char> empty;
    EXPECT_FALSE(b->getReceived(empty, 0, 50));
    std::vector<char> held = bytes("held");
    EXPECT_TRUE(b->getReceived(held, 0, 50));
    EXPECT_EQ(held, bytes("held"));
    EXPECT_EQ(b->numReceivedCharsAvailable(), 1u);
    // Bytes already in the vector make the answer true even when nothing arrives.
    std::vector<char> more = bytes("m");
    EXPECT_TRUE(a->getReceived(more, 1, 0));
}

TEST(VirtualSerialLinkTest, ClosedAdapterRefusesSendAndReceive)
{
    Adapter a(new VirtualSerialAdapter("a", 0));
    std::vector<char> data;
    EXPECT_FALSE(a->send(bytes("x")));
    EXPECT_FALSE(a->getReceived(data, 1, 0));
}

TEST(VirtualSerialLinkTest, FixedAnswersAndRates)
{
    Adapter a(new VirtualSerialAdapter("line-name", 9600));
    EXPECT_EQ(a->baudRate(), 9600u);
    EXPECT_EQ(a->getType(), SerialAdapter::VirtualSerial);
    EXPECT_EQ(a->getName(), "line-name");
    EXPECT_FALSE(a->setParameter("poll_period_ms", "1"));
    EXPECT_FALSE(a->setParameter("", ""));
    EXPECT_FALSE(a->setParameters(115200, 8, 1, SerialAdapter::NoParity));
    EXPECT_EQ(a->baudRate(), 115200u);
    EXPECT_FALSE(a->setParameters(12345, 8, 1, SerialAdapter::NoParity));
    EXPECT_EQ(a->baudRate(), 0u);
    for (const unsigned int rate : {50u, 14400u, 230400u, 460800u, 921600u})
    {
        EXPECT_TRUE(a->setBaudRate(rate)) << rate;
        EXPECT_EQ(a->baudRate(), rate);
    }
    EXPECT_FALSE(a->setBaudRate(12345));
    EXPECT_EQ(a->baudRate(), 0u);
    std::vector<char> data;
    EXPECT_FALSE(a->getSent(data, 1, 0));
    EXPECT_EQ(a->getErrorCode(), 0);
    EXPECT_EQ(a->getState(), 0);
    std::string text = "stale";
    int extra = -1;
    a->getErrorDescription(0, text, &extra);
    EXPECT_EQ(text, "");
    EXPECT_EQ(extra, 0);
}

TEST(VirtualSerialLinkTest, FrameThatFitsArrivesWholeAndInOrder)
{
    auto a = makeOpen("a");
    auto b = makeOpen("b");
    std::vector<char> frame(VirtualSerialAdapter::kQueueCapacity);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<char>(i * 13);
    ASSERT_TRUE(a->send(frame));
    EXPECT_EQ(receive(*b, frame.size()), frame);
}

TEST(VirtualSerialLinkTest, ReceiverThatDoesNotReadLosesBytesBeyondItsQueue)
{
    auto a = makeOpen("a");
    auto b = makeOpen("b");
    std::vector<char> sent;
    for (int frame = 0; frame < 3; ++frame)
    {
        std::vector<char> bytes(600, static_cast<char>('a' + frame));
        ASSERT_TRUE(a->send(bytes));
        sent.insert(sent.end(), bytes.begin(), bytes.end());
    }
    ASSERT_TRUE(waitUntil([&] { return b->numReceivedCharsAvailable() == VirtualSerialAdapter::kQueueCapacity; }));
    // The line has carried everything once a later frame reaches a third adapter. c may catch the
    // rest of the last frame on its way first, never bytes out of order.
    auto c = makeOpen("c");
    ASSERT_TRUE(a->send(bytes("end")));
    auto atC = receiveThrough(*c, bytes("end"));
    ASSERT_GE(atC.size(), 3u);
    atC.resize(atC.size() - 3);
    ASSERT_LE(atC.size(), sent.size());
    EXPECT_TRUE(std::equal(atC.begin(), atC.end(), sent.end() - static_cast<std::ptrdiff_t>(atC.size())));

    sent.resize(VirtualSerialAdapter::kQueueCapacity);
    EXPECT_EQ(receive(*b, sent.size()), sent);
    std::vector<char> more;
    EXPECT_FALSE(b->getReceived(more, 1, kQuietMs));
}

// The plug-in file as the engine loads it.
TEST(VirtualSerialLinkTest, PluginAdaptersShareTheirLine)
{
    auto a = SerialAdapterFactory::getInstance(SerialAdapter::VirtualSerial, "a");
    auto b = SerialAdapterFactory::getInstance(SerialAdapter::VirtualSerial, "b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->getType(), SerialAdapter::VirtualSerial);
    ASSERT_TRUE(a->open());
    ASSERT_TRUE(b->open());
    ASSERT_TRUE(a->send(bytes("via plug-in")));
    EXPECT_EQ(receive(*b, 11), bytes("via plug-in"));
    b->close();
    a->close();
    std::string name;
    EXPECT_FALSE(SerialAdapterFactory::getFirstChannelName(SerialAdapter::VirtualSerial, name));
}

} // namespace
} // namespace virtual_serial_test
