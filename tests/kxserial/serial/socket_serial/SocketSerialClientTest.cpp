// The socket adapter as a client: against socat's echo server, without a server, and across server loss.
#include "SocketSerialFixture.h"

#include <gtest/gtest.h>

#include <future>
#include <random>

using namespace socket_serial_test;

TEST(SocketSerialClient, BytesRoundTripInOrderThroughAnEchoServer)
{
    SocatEchoServer echo;
    const auto adapter = makeAdapter(client(echo.port()));
    ASSERT_TRUE(adapter->open()) << errorText(*adapter);

    // The explicit length keeps all six bytes: built from the plain literal, the string would stop
    // at the zero byte and hold only "ping".
    ASSERT_TRUE(adapter->send(bytes(std::string("ping\0\xff", 6))));
    EXPECT_EQ(receive(*adapter, 6), std::string("ping\0\xff", 6));

    // 300 small sends without a read between them: "0," to "299," make 10*2 + 90*3 + 200*4 = 1090
    // bytes, few enough to wait unread in the ring until the one receive below.
    std::string expected;
    for (int i = 0; i < 300; ++i)
    {
        const std::string piece = std::to_string(i) + ",";
        expected += piece;
        ASSERT_TRUE(adapter->send(bytes(piece)));
    }
    EXPECT_EQ(receive(*adapter, expected.size()), expected);
}

TEST(SocketSerialClient, SixtyFourKibibytesComeBackComplete)
{
    SocatEchoServer echo;
    const auto adapter = makeAdapter(client(echo.port()));
    ASSERT_TRUE(adapter->open()) << errorText(*adapter);
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(35);
    std::string all(64 * 1024, '\0');
    for (auto& byte : all)
        byte = char(random());
    // In ring-sized pieces: the ring keeps at most 4096 bytes that nobody has taken.
    std::string back;
    // 65536 / 4096 = 16 rounds. Each one waits for its echo before the next send, so the unread
    // bytes never outgrow the ring. A round that comes back short shows in the final comparison.
    for (std::size_t at = 0; at < all.size(); at += 4096)
    {
        ASSERT_TRUE(adapter->send(bytes(all.substr(at, 4096))));
        back += receive(*adapter, 4096);
    }
    // Compared inside EXPECT_TRUE so that a failure prints a size and not 64 KiB of random bytes.
    EXPECT_TRUE(back == all) << "got " << back.size() << " bytes";
}

TEST(SocketSerialClient, ThirdPartIsIgnoredByAClient)
{
    SocatEchoServer echo;
    // A server given a third part that is not an address fails to open; a client must connect all
    // the same.
    const auto adapter = makeAdapter(client(echo.port()) + ":not-an-address");
    ASSERT_TRUE(adapter->open()) << errorText(*adapter);
    ASSERT_TRUE(adapter->send(bytes("x")));
    EXPECT_EQ(receive(*adapter, 1), "x");
}

TEST(SocketSerialClient, NoServerFailsAtTheConnectTimeout)
{
    // The port has been released again, so nobody listens there and connection attempts are
    // refused quickly. open() must keep on until the timeout and not give up at the first refusal.
    const auto adapter = makeAdapter(client(freePort()));
    ASSERT_TRUE(adapter->setParameter("connect_timeout_ms", "300"));
    ASSERT_TRUE(adapter->setParameter("log_file", "std::cerr"));
    // Capturing has to start before open(), because the log lines checked below are written to
    // stderr while it runs.
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    const bool opened = adapter->open();
    const auto elapsed = msSince(start);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(opened);
    // 10 ms of slack below the 300 ms timeout. The upper limit is wide so that a busy machine does
    // not fail the test.
    EXPECT_GE(elapsed, 290);
    EXPECT_LT(elapsed, 5000);
    EXPECT_EQ(errorText(*adapter), "Unable to open socket connection.");
    EXPECT_NE(trace.find("AsyncSocket: Unable to connect client."), std::string::npos) << trace;
    EXPECT_NE(trace.find("AsyncSocket: openDeadline expired."), std::string::npos) << trace;
    EXPECT_FALSE(adapter->send(bytes("a")));
}

TEST(SocketSerialClient, CancelOpenEndsALongConnectAtOnce)
{
    const auto adapter = makeAdapter(client(freePort()));
    ASSERT_TRUE(adapter->setParameter("connect_timeout_ms", "10000"));
    adapter->cancelOpen(); // outside open: nothing
    const auto start = Clock::now();
    // open() blocks until it connects, times out or is cancelled, so it runs on a second thread
    // while this one cancels.
    auto opening = std::async(std::launch::async, [&] { return adapter->open(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A cancel before open() has made its socket does nothing (as above), and on a busy machine open() may
    // not have got that far yet: cancel until it returns.
    do
        adapter->cancelOpen();
    while (opening.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
    EXPECT_FALSE(opening.get());
    // Half of the 10000 ms timeout: staying below it proves that the cancel ended open(), not the
    // deadline.
    EXPECT_LT(msSince(start), 5000);
    EXPECT_EQ(errorText(*adapter), "Unable to open socket connection.");
}

TEST(SocketSerialClient, ConnectTimeoutValues)
{
    const auto adapter = makeAdapter(client(freePort()));
    // Zero, a negative number, no number, nothing, trailing text, and a value beyond 32 bits are
    // each refused.
    for (const char* refused : {"0", "-1", "abc", "", "1x", "99999999999"})
        EXPECT_FALSE(adapter->setParameter("connect_timeout_ms", refused)) << refused;
    ASSERT_TRUE(adapter->setParameter("connect_timeout_ms", "+200"));
    EXPECT_FALSE(adapter->setParameter("connect_timeout_ms", "0")); // 200 stays
    const auto start = Clock::now();
    EXPECT_FALSE(adapter->open());
    const auto elapsed = msSince(start);
    // Waiting about 200 ms shows both that "+200" was taken and that the refused "0" did not
    // replace it.
    EXPECT_GE(elapsed, 190);
    EXPECT_LT(elapsed, 5000);
}

TEST(SocketSerialClient, ReconnectsAfterTheServerRestartsWithoutANotice)
{
    // Held by pointer so that the test can close the listener midway and bind the same port again
    // later.
    auto listener = std::make_unique<TcpListener>();
    const unsigned int port = listener->port();
    const auto adapter = makeAdapter(client(port));
    auto opening = std::async(std::launch::async, [&] { return adapter->open(); });
    auto peer = listener->accept(10000);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(opening.get());
    peer.write("one");
    EXPECT_EQ(receive(*adapter, 3), "one");

    // With the connection and the listener both gone, reconnection attempts find nobody until the
    // port is bound again below.
    peer.close();
    listener.reset();
    // An empty send carries no data and serves as a probe: it returns false once the adapter has
    // noticed the loss.
    EXPECT_TRUE(eventually([&] { return !adapter->send({}); }));
    std::vector<char> nothing;
    EXPECT_FALSE(adapter->getReceived(nothing, 1, 100)); // no notice while reconnecting

    // Binding the same port again relies on SO_REUSEADDR in TcpListener, since the connection
    // closed at this end may still be in TIME_WAIT.
    TcpListener restarted(port);
    auto again = restarted.accept(10000);
    ASSERT_TRUE(again.valid());
    again.write("two");
    std::vector<char> got;
    // A pending notice would make this call succeed with no bytes, so getting "two" at the first
    // try also shows that the reconnection left none behind.
    ASSERT_TRUE(adapter->getReceived(got, 3, 5000));
    EXPECT_EQ(std::string(got.begin(), got.end()), "two");
    ASSERT_TRUE(eventually([&] { return adapter->send(bytes("back")); }));
    EXPECT_EQ(again.read(4, 5000), "back");
}

TEST(SocketSerialClient, WithoutReconnectTheLossShowsExactlyOnce)
{
    TcpListener listener;
    const auto adapter = makeAdapter(client(listener.port()));
    ASSERT_TRUE(adapter->setParameter("reconnect", "0"));
    auto opening = std::async(std::launch::async, [&] { return adapter->open(); });
    auto peer = listener.accept(10000);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(opening.get());
    // Data written just before the close must still be delivered, and ahead of the notice.
    peer.write("last");
    peer.close();

    std::vector<char> got;
    ASSERT_TRUE(adapter->getReceived(got, 4, 5000));
    EXPECT_EQ(std::string(got.begin(), got.end()), "last");
    got.clear();
    EXPECT_TRUE(adapter->getReceived(got, 1, 5000)); // the notice
    EXPECT_TRUE(got.empty());
    // Two more calls run into their timeouts: the notice has been used up and does not come back.
    EXPECT_FALSE(adapter->getReceived(got, 1, 200));
    EXPECT_FALSE(adapter->getReceived(got, 1, 200));
    EXPECT_FALSE(adapter->send(bytes("x")));
    // No reconnection: the listener sees nobody.
    EXPECT_FALSE(listener.accept(300).valid());
}

TEST(SocketSerialClient, ReconnectsAfterAFailedWrite)
{
    TcpListener listener;
    const auto adapter = makeAdapter(client(listener.port()));
    auto peer = openAgainst(*adapter, listener);
    ASSERT_TRUE(peer.valid());

    peer.reset();
    // Writes into the reset connection fail; the stream then connects again by itself.
    for (int i = 0; i < 20; ++i)
    {
        // The result is ignored, as a send may be accepted before the loss is noticed and refused
        // after it. Twenty sends 5 ms apart give the reset about 100 ms to take effect.
        adapter->send(std::vector<char>(1000, 'w'));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto again = listener.accept(10000);
    ASSERT_TRUE(again.valid());
    again.write("ok");
    std::vector<char> got;
    const auto end = Clock::now() + std::chrono::seconds(10);
    // receive() would stop at a success without bytes; this loop carries on past one until both
    // bytes are there or 10 s are over.
    while (got.size() < 2 && Clock::now() < end)
        adapter->getReceived(got, 2, 200);
    EXPECT_EQ(std::string(got.begin(), got.end()), "ok");
}

TEST(SocketSerialClient, BurstBeyondTheSocketBuffersArrivesWholeAndInOrder)
{
    // The peer reads only after every send has returned: the first sends go straight out, later ones
    // fill the kernel's buffers, go out in part and leave the rest queued behind them.
    TcpListener listener;
    const auto adapter = makeAdapter(client(listener.port()));
    std::future<bool> opened = std::async(std::launch::async, [&] { return adapter->open(); });
    TcpConnection peer = listener.accept(10000);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(opened.get()) << errorText(*adapter);

    std::mt19937 random(45);
    std::string all;
    for (int piece = 0; piece < 96; ++piece)
    {
        // Pieces of 1 to 70000 bytes, about 3.4 MB over 96 pieces on average. Sizes and contents
        // come from the same seeded generator, so the burst is the same on each run.
        std::string bytesOfPiece(std::size_t(1) + random() % 70000, '\0');
        for (auto& byte : bytesOfPiece)
            byte = char(random());
        all += bytesOfPiece;
        ASSERT_TRUE(adapter->send(bytes(bytesOfPiece)));
    }
    // The 30 s cover the whole transfer, not each chunk. Bytes lost, doubled or swapped anywhere
    // in the queue make the comparison fail.
    const std::string got = peer.read(all.size(), 30000);
    EXPECT_TRUE(got == all) << "got " << got.size() << " of " << all.size() << " bytes";
}
