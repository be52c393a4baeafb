/*
 * Tests the server as a whole: routing replies to the right client, reporting ended connections,
 * opening, closing and opening again, and its limits when a queue is full. The fixture's tests
 * start with an open server, while the GdbServerOpen tests open their own to look at failures.
 * Requests from every client arrive in one queue, and the end of a connection arrives there as an
 * empty request. That is why many tests finish with a marker packet to show that nothing else was
 * queued.
 */
#include "GdbServerFixture.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace
{
// Waiting for '+' after each packet fixes the order in the shared queue as a1, b1, a2, although
// the packets come from two connections.
TEST_F(GdbServerTest, TwoClientsAreServedSideBySide)
{
    auto first = connect();
    auto second = connect();
    first->send(gdbClientFrame("a1"));
    ASSERT_TRUE(receives(*first, "+"));
    second->send(gdbClientFrame("b1"));
    ASSERT_TRUE(receives(*second, "+"));
    first->send(gdbClientFrame("a2"));
    ASSERT_TRUE(receives(*first, "+"));

    const auto a1 = next();
    const auto b1 = next();
    const auto a2 = next();
    ASSERT_TRUE(a1 && b1 && a2);
    EXPECT_EQ(a1->request, "a1");
    EXPECT_EQ(b1->request, "b1");
    EXPECT_EQ(a2->request, "a2");
    EXPECT_EQ(a1->sessionId, a2->sessionId);
    EXPECT_NE(a1->sessionId, b1->sessionId);
    // A UUID in text form has groups of 8, 4, 4, 4 and 12 digits with four hyphens, 36 characters
    // in all. Index 14 is the first digit of the third group, which holds the version.
    EXPECT_EQ(a1->sessionId.size(), 36u);
    EXPECT_EQ(a1->sessionId[14], '4') << "a version-4 UUID: " << a1->sessionId;

    // Answered out of order, each reply still reaches the client that asked.
    answer(b1, "B1");
    answer(a1, "A1");
    EXPECT_TRUE(receives(*second, gdbClientFrame("B1")));
    EXPECT_TRUE(receives(*first, gdbClientFrame("A1")));
    // Without this '+' the reply to a2 would be held back behind A1.
    first->send("+");
    answer(a2, "A2");
    EXPECT_TRUE(receives(*first, gdbClientFrame("A2")));
    EXPECT_TRUE(staysQuiet(*second));
}

TEST_F(GdbServerTest, AnEndedConnectionIsReportedOnceAndForgotten)
{
    auto other = connect();
    // The round trip makes sure that this client has its session before sessions are counted
    // below.
    EXPECT_EQ(requestsThroughMarker(*other), std::vector<std::string>{});
    // Runs once with an orderly close and once with a reset; the consumer must see the same in
    // both cases.
    for (const bool reset : {false, true})
    {
        auto client = connect();
        client->send(gdbClientFrame("a"));
        ASSERT_TRUE(receives(*client, "+"));
        const auto request = next();
        ASSERT_TRUE(request);
        EXPECT_EQ(server.sessionCount(), 3u) << "two clients and the session for the next connection";
        if (reset)
            client->reset();
        else
            client->close();
        const auto end = next();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->request, "");
        EXPECT_EQ(end->sessionId, request->sessionId);
        // What is left is the other client and the session waiting for the next connection.
        EXPECT_EQ(server.sessionCount(), 2u);
        // The transaction outlives its session here, as it does when a consumer answers after the
        // client has left.
        request->reply = "late";
        EXPECT_FALSE(server.putPacket(request, 0)) << "a reply for a gone session";

        // Nothing more comes from that session: the other client's packet is next.
        EXPECT_EQ(requestsThroughMarker(*other), std::vector<std::string>{}) << (reset ? "reset" : "close");
    }
}

TEST_F(GdbServerTest, EmptyAddressListensOnLoopbackOnly)
{
    // Tries a plain connection from outside the fixture. The socket closes on return, so nothing
    // stays connected.
    const auto listening = [&](const char* address)
    {
        boost::asio::io_context context;
        boost::asio::ip::tcp::socket socket(context);
        boost::system::error_code error;
        socket.connect({boost::asio::ip::make_address(address), port()}, error);
        return !error;
    };
    EXPECT_TRUE(listening("127.0.0.1"));
    // Another loopback address reaches only a server that listens on every address.
    EXPECT_FALSE(listening("127.0.0.2"));
}

TEST(GdbServerOpen, BusyPortFailsUntilItIsFree)
{
    PortReservation reservation;
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor other(context);
    other.open(boost::asio::ip::tcp::v4());
    other.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    other.bind({boost::asio::ip::make_address("127.0.0.1"), reservation.port()});
    // Listening is what makes the port busy: on Linux, sockets with reuse_address set may share a
    // bound port as long as none of them listens.
    other.listen();

    GdbOverSocketServer server;
    EXPECT_FALSE(server.open("", reservation.port()));
    EXPECT_FALSE(server.isOpen());
    EXPECT_EQ(server.errorString(),
              "Unable to listen on port " + std::to_string(reservation.port()) + ": Address already in use.");
    // The same server object is tried again, so a failed open must leave it fit for another
    // attempt.
    other.close();
    EXPECT_TRUE(server.open("", reservation.port())) << server.errorString();
    EXPECT_TRUE(server.isOpen());
}

TEST(GdbServerOpen, RefusesAddressesAndPortsItCannotListenOn)
{
    struct Case
    {
        std::string address;
        unsigned int port;
        std::string error;
    };
    PortReservation reservation;
    const auto port = std::to_string(reservation.port());
    // 70000 is above the highest port, 65535. Cut to 16 bits it would be 4464, a valid port, so it
    // has to be refused at its full width.
    for (const auto& c : {Case{"no.such.address", reservation.port(), "Unable to listen on port " + port + ": Invalid argument."},
                          Case{"127.0.0.1", 70000, "Unable to listen on port 70000: Invalid argument."}})
    {
        GdbOverSocketServer server;
        EXPECT_FALSE(server.open(c.address, c.port)) << c.address;
        EXPECT_EQ(server.errorString(), c.error);
        EXPECT_FALSE(server.isOpen());
        EXPECT_TRUE(server.open("", reservation.port())) << "the failed attempt left nothing behind";
    }
}

// The server program's standard output carries its ready record only: failures are results, not text.
TEST(GdbServerOpen, WritesNothingToTheStandardStreams)
{
    // Assertions inside end only the exchange, so the streams are always released.
    const auto exchange = []
    {
        // Goes through the events that might tempt a server to log: a busy port, a bad checksum,
        // an empty packet, a reset and a reply to a gone session.
        PortReservation reservation;
        GdbOverSocketServer server;
        ASSERT_TRUE(server.open("", reservation.port())) << server.errorString();
        GdbOverSocketServer busy;
        EXPECT_FALSE(busy.open("", reservation.port()));
        GdbRawClient client(reservation.port());
        client.send("$g#00" + gdbClientFrame("g") + "$#00");
        // '-' is for the wrong checksum, '+' for "g", and "+$#00" for the empty packet, which the
        // session answers itself.
        EXPECT_TRUE(receives(client, "-++$#00"));
        boost::shared_ptr<GdbTransaction> transaction;
        // Takes "g", so that the next packet read is the end of the connection.
        ASSERT_TRUE(server.getPacket(transaction, 20000));
        client.reset();
        ASSERT_TRUE(server.getPacket(transaction, 20000));
        EXPECT_EQ(transaction->request, "");
        EXPECT_FALSE(server.putPacket(transaction, 0));
        server.close();
    };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    exchange();
    // Both captures end before the checks, because the message of a failed check would otherwise
    // be captured as well.
    const auto out = ::testing::internal::GetCapturedStdout();
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

TEST(GdbServerOpen, ClosingANeverOpenedServerDoesNothing)
{
    GdbOverSocketServer server;
    server.close();
    server.close();
    EXPECT_FALSE(server.isOpen());
    boost::shared_ptr<GdbTransaction> transaction;
    EXPECT_FALSE(server.getPacket(transaction, 20000)) << "at once on a closed server";
    // The pointer is still empty here, and the closed server has to refuse it.
    EXPECT_FALSE(server.putPacket(transaction, 0));
    PortReservation reservation;
    EXPECT_TRUE(server.open("", reservation.port()));
}

// The wait for a packet leaves it for the next read, and ends at once while the server is closed.
TEST_F(GdbServerTest, WaitingForAPacketTakesNone)
{
    auto client = connect();
    client->send(gdbClientFrame("a"));
    ASSERT_TRUE(receives(*client, "+"));
    EXPECT_TRUE(server.waitForPacket(kPatienceMs));
    EXPECT_EQ(nextRequest(), "a");
    // Kept short because this wait runs its full time.
    EXPECT_FALSE(server.waitForPacket(20)) << "nothing more came";
    server.close();
    // The bound of 10 seconds lies well below the 20 seconds asked for, so a wait that ignores the
    // closed state fails even on a slow machine.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(server.waitForPacket(20000));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10)) << "at once while closed";
}

TEST_F(GdbServerTest, OpeningAgainDisconnectsEveryClientAndClearsTheQueue)
{
    auto client = connect();
    client->send(gdbClientFrame("old"));
    ASSERT_TRUE(receives(*client, "+"));
    // The server is still open, so this call has to end the old session and start afresh on the
    // same port.
    ASSERT_TRUE(server.open("", port())) << server.errorString();
    EXPECT_TRUE(client->waitClosedByServer());

    auto fresh = connect();
    EXPECT_EQ(requestsThroughMarker(*fresh), std::vector<std::string>{})
        << "neither the old packet nor the old session's end is left";
}

TEST_F(GdbServerTest, ClosesAndOpensAgainOnTheSamePort)
{
    // The client is still connected when the server closes, and on Linux the side that closes
    // first can leave the port in TIME_WAIT. Opening again at once must work all the same, several
    // times in a row.
    for (int cycle = 0; cycle < 3; ++cycle)
    {
        auto client = connect();
        client->send(gdbClientFrame("a"));
        ASSERT_TRUE(receives(*client, "+"));
        answer(next(), "b");
        EXPECT_TRUE(receives(*client, gdbClientFrame("b")));
        server.close();
        EXPECT_FALSE(server.isOpen());
        EXPECT_TRUE(client->waitClosedByServer());
        boost::shared_ptr<GdbTransaction> transaction;
        EXPECT_FALSE(server.getPacket(transaction, 20000)) << "at once while closed";
        ASSERT_TRUE(server.open("", port())) << server.errorString();
    }
}

TEST_F(GdbServerTest, APacketBeyondAFullQueueIsAcknowledgedAndDropped)
{
    auto client = connect();
    client->send(gdbClientFrame("first"));
    ASSERT_TRUE(receives(*client, "+"));
    // Empties the queue, so the burst has its whole capacity, and keeps a request to answer later.
    const auto first = next();

    const int capacity = static_cast<int>(GdbOverSocketServer::kPacketCapacity);
    std::string burst;
    // The bound is inclusive: one packet more than the queue holds, p0 to p<capacity>.
    for (int i = 0; i <= capacity; ++i)
        burst += gdbClientFrame("p" + std::to_string(i));
    client->send(burst);
    // The dropped packet gets its '+' too, so the client cannot tell that it was lost.
    EXPECT_TRUE(receives(*client, std::string(capacity + 1, '+')));
    // The reply goes out after the session has handed every packet of the burst on.
    answer(first, "done");
    EXPECT_TRUE(receives(*client, gdbClientFrame("done")));
    client->send("+");

    // The queue has to be emptied before the marker is sent, as a full queue would drop the marker
    // too.
    for (int i = 0; i < capacity; ++i)
    {
        const auto transaction = next();
        ASSERT_TRUE(transaction);
        ASSERT_EQ(transaction->request, "p" + std::to_string(i));
    }
    EXPECT_EQ(requestsThroughMarker(*client), std::vector<std::string>{}) << "the last one was dropped";
}

TEST_F(GdbServerTest, RepliesBeyondAFullQueueAreRefused)
{
    auto client = connect();
    client->send(gdbClientFrame("a"));
    ASSERT_TRUE(receives(*client, "+"));
    const auto request = next();
    // This reply goes out and is left unacknowledged, so that those after it pile up in the
    // session.
    answer(request, "held");
    ASSERT_TRUE(receives(*client, gdbClientFrame("held")));

    // The transaction does not own its session, so lock() is needed to get a pointer for building
    // more of them.
    const auto session = request->session.lock();
    ASSERT_TRUE(session);
    const auto reply = [&](const std::string& text)
    {
        auto transaction = GdbTransaction::getSharedInstance("a", session, request->sessionId);
        transaction->reply = text;
        return server.putPacket(transaction, 0);
    };
    // Fills the queue of waiting replies; the next one must be refused. The digits repeat 0 to 9,
    // so that the loop below can check the order.
    for (int i = 0; i < 1024; ++i)
        ASSERT_TRUE(reply(std::to_string(i % 10))) << i;
    EXPECT_FALSE(reply("refused"));

    // The first '+' acknowledges "held" and releases reply 0. From then on each '+' releases one
    // more.
    for (int i = 0; i < 1024; ++i)
    {
        client->send("+");
        ASSERT_TRUE(receives(*client, gdbClientFrame(std::to_string(i % 10)))) << i;
    }
    // Acknowledges the last accepted reply. Had the refused one been queued after all, it would be
    // sent now.
    client->send("+");
    EXPECT_TRUE(staysQuiet(*client));
}
} // namespace
