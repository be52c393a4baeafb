// The socket adapter listening: where it listens, one client at a time, and failures to listen.
#include "SocketSerialFixture.h"

#include <gtest/gtest.h>

using namespace socket_serial_test;

TEST(SocketSerialServer, ListensOnLoopbackUnlessAnAddressIsNamed)
{
    // The three spellings show that upper and lower case make no difference.
    for (const char* host : {"SERVER", "server", "Server"})
    {
        const unsigned int port = freePort();
        const auto adapter = makeAdapter(std::string(host) + ":" + std::to_string(port));
        ASSERT_TRUE(adapter->open()) << host;
        const auto sockets = listeningSockets(port);
        EXPECT_NE(sockets.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << sockets;
        EXPECT_EQ(sockets.find("0.0.0.0:" + std::to_string(port)), std::string::npos) << sockets;
    }
    const unsigned int port = freePort();
    const auto everywhere = makeAdapter(server(port) + ":0.0.0.0");
    ASSERT_TRUE(everywhere->open());
    EXPECT_NE(listeningSockets(port).find("0.0.0.0:" + std::to_string(port)), std::string::npos);
}

TEST(SocketSerialServer, ServesOneClientAfterAnotherWithOneNoticeEach)
{
    const unsigned int port = freePort();
    const auto adapter = makeAdapter(server(port));
    ASSERT_TRUE(adapter->open());
    EXPECT_FALSE(adapter->send(bytes("nobody"))); // no client yet

    // The second round shows that the adapter takes a new client after the first has left, and
    // that each departure gives its own notice.
    for (int round = 0; round < 2; ++round)
    {
        auto peer = TcpConnection::connectTo(port);
        ASSERT_TRUE(peer.valid());
        peer.write("hi" + std::to_string(round));
        EXPECT_EQ(receive(*adapter, 3), "hi" + std::to_string(round));
        ASSERT_TRUE(adapter->send(bytes("yo")));
        EXPECT_EQ(peer.read(2, 5000), "yo");

        peer.close();
        std::vector<char> got;
        // Success with an empty buffer is the notice; the next call must time out, as there is
        // only one per client.
        EXPECT_TRUE(adapter->getReceived(got, 1, 5000)); // the client left
        EXPECT_TRUE(got.empty());
        EXPECT_FALSE(adapter->getReceived(got, 1, 100));
        // Waits until an empty send is refused, meaning the old client is gone, before the next
        // round connects.
        EXPECT_TRUE(eventually([&] { return !adapter->send({}); }));
    }
}

TEST(SocketSerialServer, SocatClientIsServed)
{
    const unsigned int port = freePort();
    const auto adapter = makeAdapter(server(port));
    ASSERT_TRUE(adapter->open());
    // socat sends its standard input (one line) and then keeps the connection until killed.
    SocatProcess peer("-u SYSTEM:'echo from-socat; sleep 30' TCP:127.0.0.1:" + std::to_string(port));
    // Ten characters and the newline that echo adds make 11 bytes.
    EXPECT_EQ(receive(*adapter, 11), "from-socat\n");
}

TEST(SocketSerialServer, StillServesAfterAWriteFailsOnAResetConnection)
{
    const unsigned int port = freePort();
    const auto adapter = makeAdapter(server(port));
    ASSERT_TRUE(adapter->open());
    auto first = TcpConnection::connectTo(port);
    ASSERT_TRUE(first.valid());
    // Receiving this byte proves that the adapter has taken the client, so the reset hits a served
    // connection and not one still waiting to be accepted.
    first.write("a");
    EXPECT_EQ(receive(*adapter, 1), "a");
    first.reset();
    // Sends go on for about 100 ms so that some meet the reset connection. Their results are
    // ignored, because the first may still be accepted.
    for (int i = 0; i < 20; ++i)
    {
        adapter->send(std::vector<char>(1000, 'w'));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<char> got;
    EXPECT_TRUE(adapter->getReceived(got, 1, 5000)); // one notice for the lost client
    EXPECT_TRUE(got.empty());
    // The failed writes must not add notices of their own to the one just taken.
    EXPECT_FALSE(adapter->getReceived(got, 1, 100));

    // Two complete exchanges show that the failed write left the adapter able to accept, receive
    // and send again.
    for (int round = 0; round < 2; ++round)
    {
        auto next = TcpConnection::connectTo(port);
        ASSERT_TRUE(next.valid());
        next.write("b");
        EXPECT_EQ(receive(*adapter, 1), "b");
        ASSERT_TRUE(adapter->send(bytes("c")));
        EXPECT_EQ(next.read(1, 5000), "c");
        next.close();
        // The notice has to be taken here: left pending, it would end the next round's receive()
        // early with an empty string instead of "b".
        EXPECT_TRUE(adapter->getReceived(got, 1, 5000));
    }
}

TEST(SocketSerialServer, FailingToListenIsAnOpenFailure)
{
    // Stays open through the loop, so the first channel asks for a port that is in use. The others
    // name a free port with an unusable address: no address at all, a part above 255, and a host
    // name, which is not looked up.
    TcpListener taken;
    for (const std::string& channel : {server(taken.port()), server(freePort()) + ":not-an-ip",
                                       server(freePort()) + ":256.1.1.1", server(freePort()) + ":localhost"})
    {
        const auto adapter = makeAdapter(channel);
        EXPECT_FALSE(adapter->open()) << channel;
        EXPECT_EQ(errorText(*adapter), "Unable to open socket connection.") << channel;
        // After a failed open a send must be refused as well.
        EXPECT_FALSE(adapter->send(bytes("x")));
    }
}
