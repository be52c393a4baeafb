// The socket plug-in through the factory: interface answers, channel names, trace log, receive ring, and
// hostile input.
#include "SocketSerialFixture.h"

#include "kxserial/serial/socket_serial/SocketChannelName.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <stdexcept>

using namespace socket_serial_test;

namespace {

// A file that is missing or empty gives an empty string, so a search for a line that must be there
// fails in both cases.
std::string fileText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

// The adapter is never opened here, so these are the answers it gives without any connection.
TEST(SocketSerialAdapter, AnswersAsTheTcpPlugIn)
{
    const auto adapter = makeAdapter("localhost:3334");
    EXPECT_EQ(adapter->getType(), SerialAdapter::SocketSerial);
    EXPECT_EQ(adapter->getName(), "localhost:3334");
    // A rate has no meaning on a socket, so even 12345, which the baud rate table refuses, is
    // accepted. Setting the full line parameters is refused all the same.
    EXPECT_TRUE(adapter->setBaudRate(12345));
    EXPECT_FALSE(adapter->setParameters(9600, 8, 1, SerialAdapter::NoParity));
    EXPECT_FALSE(adapter->setParameter("baudrate", "9600"));
    EXPECT_TRUE(adapter->setParameter("reconnect", "yes"));
    EXPECT_EQ(adapter->getErrorCode(), 0);
    EXPECT_EQ(adapter->getState(), 0);
    // The known byte shows that a refused read leaves the caller's buffer alone.
    std::vector<char> untouched{'u'};
    EXPECT_FALSE(adapter->getSent(untouched, 1, 1));
    EXPECT_FALSE(adapter->getReceived(untouched, 1, 1));
    EXPECT_EQ(untouched, std::vector<char>{'u'});
    // Both outputs start with wrong values, which proves that the call overwrites them.
    int extra = 5;
    std::string text = "stale";
    adapter->getErrorDescription(1, text, &extra);
    EXPECT_EQ(text, "");
    EXPECT_EQ(extra, 0);

    std::string name = "untouched";
    // Socket channels cannot be listed, so both calls fail and keep the name.
    EXPECT_FALSE(SerialAdapterFactory::getFirstChannelName(SerialAdapter::SocketSerial, name));
    EXPECT_FALSE(SerialAdapterFactory::getNextChannelName(SerialAdapter::SocketSerial, name));
    EXPECT_EQ(name, "untouched");

    // RTLD_NOLOAD yields a handle only if the library is already in the process, so this checks
    // the plug-in the factory loaded and not a second copy.
    void* plugin = dlopen((std::string(TVX_BIN_DIR) + "/plugins/libKxSocketSerial.so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(plugin, nullptr);
    const auto getVersion = reinterpret_cast<int (*)()>(dlsym(plugin, "getVersion"));
    ASSERT_NE(getVersion, nullptr);
    EXPECT_EQ(getVersion(), 256);
    // Gives back the reference taken by dlopen above; the factory's own stays.
    dlclose(plugin);
}

// Each row is first parsed directly, then the refused names are also tried through an adapter, so
// that parser and open give the same error text.
TEST(SocketChannelName, Table)
{
    struct Case
    {
        const char* channel;
        const char* error; // empty: parses
        const char* host;
        unsigned int port;
        bool isServer;
        const char* listenAddress;
    };
    // Empty fields are skipped: "a::5000" still finds its port, while ":5000" has one field left
    // and lacks a port. The third field sets the listen address for a server and is ignored for a
    // client. A number that parses but lies outside 1 to 65535 gets the range message, as with -1,
    // while 99999999999 is too large to parse and counts as an invalid value.
    const Case cases[] = {
        {"localhost:3334", "", "localhost", 3334, false, "127.0.0.1"},
        {"SERVER:5000", "", "SERVER", 5000, true, "127.0.0.1"},
        {"server:5000", "", "server", 5000, true, "127.0.0.1"},
        {"SERVER:5000:0.0.0.0", "", "SERVER", 5000, true, "0.0.0.0"},
        {"a::5000", "", "a", 5000, false, "127.0.0.1"},
        {"a:5000:0.0.0.0", "", "a", 5000, false, "127.0.0.1"},
        {"h:+65535", "", "h", 65535, false, "127.0.0.1"},
        {"nohost", "Invalid port configuration.", "", 0, false, ""},
        {":5000", "Invalid port configuration.", "", 0, false, ""},
        {"", "Invalid port configuration.", "", 0, false, ""},
        {"h:abc", "Invalid value for port number.", "", 0, false, ""},
        {"h:12x", "Invalid value for port number.", "", 0, false, ""},
        {"h:99999999999", "Invalid value for port number.", "", 0, false, ""},
        {"h:0", "Port number out of range: 0", "", 0, false, ""},
        {"h:65536", "Port number out of range: 65536", "", 0, false, ""},
        {"h:-1", "Port number out of range: -1", "", 0, false, ""},
    };
    for (const auto& c : cases)
    {
        SocketChannelName parsed;
        std::string error;
        const bool ok = SocketChannelName::parse(c.channel, parsed, error);
        EXPECT_EQ(ok, std::string(c.error).empty()) << c.channel;
        EXPECT_EQ(error, c.error) << c.channel;
        // For refused names the remaining columns are fillers and are not compared.
        if (!ok)
            continue;
        EXPECT_EQ(parsed.host, c.host) << c.channel;
        EXPECT_EQ(parsed.port, c.port) << c.channel;
        EXPECT_EQ(parsed.isServer, c.isServer) << c.channel;
        EXPECT_EQ(parsed.listenAddress, c.listenAddress) << c.channel;
    }
    // Refused names never reach the network: open answers at once, with the reason as its error text.
    for (const auto& c : cases)
    {
        if (std::string(c.error).empty())
            continue;
        const auto adapter = makeAdapter(c.channel);
        const auto start = Clock::now();
        EXPECT_FALSE(adapter->open()) << c.channel;
        EXPECT_LT(msSince(start), 1000) << c.channel;
        std::string text;
        int extra = 0;
        // The text is fetched with the adapter's own error code, the way a caller would look it up
        // after a failed open.
        adapter->getErrorDescription(adapter->getErrorCode(), text, &extra);
        EXPECT_EQ(text, c.error) << c.channel;
    }
}

// Two connections write to the same file. The first shows which lines are logged, the second that
// each open starts the file anew.
TEST(SocketSerialAdapter, TraceFileHoldsTheLinesAfterOpenAndIsTruncatedAtEachOpen)
{
    SocatEchoServer echo;
    // Copies of this program may run at once: each has a file of its own.
    const std::string path = testing::TempDir() + "tvx-socket-trace-" + std::to_string(getpid()) + ".log";
    // The temporary stream is closed at the end of this statement, so the old text is on disk
    // before the adapter opens the file.
    std::ofstream(path) << "stale content\n";
    const auto adapter = makeAdapter(client(echo.port()));
    ASSERT_TRUE(adapter->setParameter("log_file", path));
    ASSERT_TRUE(adapter->open());
    ASSERT_TRUE(adapter->send(bytes("abc")));
    EXPECT_EQ(receive(*adapter, 3), "abc");
    adapter->close();
    // Read after close, since the disconnect lines are written by it.
    std::string trace = fileText(path);
    EXPECT_EQ(trace.find("stale content"), std::string::npos);
    EXPECT_EQ(trace.find("AsyncSocket: ConnectEnd - OK."), std::string::npos) << trace; // connect phase
    EXPECT_NE(trace.find("AsyncSocket: doWrite."), std::string::npos) << trace;
    EXPECT_NE(trace.find("AsyncSocket: writEnd OK."), std::string::npos) << trace;
    EXPECT_NE(trace.find("AsyncSocket: close()."), std::string::npos) << trace;
    EXPECT_NE(trace.find("AsyncSocket : Client Disconnect after doClose."), std::string::npos) << trace;

    // Nothing is sent this time, so a "writEnd OK." line could only come from the first
    // connection.
    ASSERT_TRUE(adapter->open());
    adapter->close();
    trace = fileText(path);
    EXPECT_EQ(trace.find("writEnd OK."), std::string::npos) << trace; // truncated
    EXPECT_NE(trace.find("AsyncSocket : Client Disconnect after doClose."), std::string::npos) << trace;
    std::remove(path.c_str());
}

// Unlike a file, standard error also receives the lines written while connecting.
TEST(SocketSerialAdapter, StandardErrorTraceIncludesTheConnectPhase)
{
    SocatEchoServer echo;
    const auto adapter = makeAdapter(client(echo.port()));
    ASSERT_TRUE(adapter->setParameter("log_file", "std::cerr"));
    testing::internal::CaptureStderr();
    const bool opened = adapter->open();
    // Closed while the capture is still running, so that the disconnect line is in it.
    adapter->close();
    const std::string trace = testing::internal::GetCapturedStderr();
    // Checked after the capture has ended, because a failed assertion leaves the test at once and
    // would otherwise leave standard error redirected.
    ASSERT_TRUE(opened);
    EXPECT_NE(trace.find("AsyncSocket: ConnectEnd - OK."), std::string::npos) << trace;
    EXPECT_NE(trace.find("AsyncSocket : Client Disconnect after doClose."), std::string::npos) << trace;
}

// The ring holds 4096 bytes. A burst of 5000 fills it, and the other 904 must wait outside until a
// read makes room.
TEST(SocketSerialAdapter, AFullRingHoldsTheRestBackAndLongReadsWaitTheirTimeout)
{
    TcpListener listener;
    const auto adapter = makeAdapter(client(listener.port()));
    auto peer = openAgainst(*adapter, listener);
    ASSERT_TRUE(peer.valid());

    std::string burst(5000, '\0');
    // The pattern repeats every 251 bytes, which does not divide 4096, so the byte after the first
    // ring load is 80 and not 0, and lost or repeated bytes shift the rest.
    for (std::size_t i = 0; i < burst.size(); ++i)
        burst[i] = char(i % 251);
    peer.write(burst);
    ASSERT_TRUE(eventually([&] { return adapter->numReceivedCharsAvailable() >= 4096; }));
    // Gives surplus bytes time to arrive, so that the exact count below shows a limit and not just
    // a moment in the transfer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(adapter->numReceivedCharsAvailable(), 4096u);

    std::vector<char> got;
    const auto start = Clock::now();
    // 5000 bytes cannot be had from a ring of 4096, so the call waits its whole 300 ms and then
    // still succeeds with what is there. The bound of 290 leaves some room for timer rounding.
    ASSERT_TRUE(adapter->getReceived(got, 5000, 300));
    EXPECT_GE(msSince(start), 290);
    EXPECT_EQ(std::string(got.begin(), got.end()), burst.substr(0, 4096));
    // What did not fit follows once there is room.
    EXPECT_EQ(receive(*adapter, 904), burst.substr(4096));

    // Count 0 does not wait: true with bytes waiting, nothing moved.
    peer.write("q");
    // The byte has to be in the ring before the read with count 0, which would not wait for it.
    ASSERT_TRUE(eventually([&] { return adapter->numReceivedCharsAvailable() == 1; }));
    got.clear();
    EXPECT_TRUE(adapter->getReceived(got, 0, 10000));
    EXPECT_TRUE(got.empty());
}

// A peer that writes far more than the ring holds, to a reader that comes late and takes small pieces: the
// stream stops reading while the ring is full, so every byte arrives, in order.
TEST(SocketSerialAdapter, AReaderSlowerThanItsPeerLosesNoByte)
{
    TcpListener listener;
    const auto adapter = makeAdapter(client(listener.port()));
    auto peer = openAgainst(*adapter, listener);
    ASSERT_TRUE(peer.valid());

    // The fixed seed gives the same megabyte on each run, so a failure can be repeated.
    std::mt19937 random(77);
    std::string all(1024 * 1024, '\0');
    for (auto& byte : all)
        byte = char(random());
    // Writing needs a thread of its own: the data is far larger than the ring, so the write can
    // block until this thread reads.
    auto writing = std::async(std::launch::async, [&] { peer.write(all); });
    // Reading starts once the ring is full, so the stream has to stop and resume from the
    // beginning.
    ASSERT_TRUE(eventually([&] { return adapter->numReceivedCharsAvailable() == 4096; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::string back;
    std::vector<char> got;
    // Bounds the loop if bytes are lost and the full size is never reached.
    const auto giveUp = Clock::now() + std::chrono::seconds(60);
    while (back.size() < all.size() && Clock::now() < giveUp)
    {
        got.clear();
        // The piece size follows the bytes read so far and runs from 1 to 700: at 0 it asks for 1,
        // then at 1 for 2, then at 3 for 4. The changing sizes let reads end at many different
        // places in the ring. A false answer is a timeout, and the loop tries again.
        if (adapter->getReceived(got, static_cast<unsigned short>(1 + back.size() % 700), 200))
        {
            // True without bytes is the disconnect marker, which must not come while the peer is
            // still connected.
            ASSERT_FALSE(got.empty()) << "connection lost after " << back.size() << " bytes";
            back.append(got.begin(), got.end());
        }
    }
    // Waits for the writer and passes on an exception it may have thrown.
    writing.get();
    EXPECT_EQ(back.size(), all.size());
    // Compared as a truth value, so a mismatch does not print two megabytes of random bytes.
    EXPECT_TRUE(back == all);
}

// Two loads in turn: a connection closed with most of its data unread and then reused, and 300
// adapters given random names and parameters.
TEST(SocketSerialAdapter, UnreadMegabyteAndHostileTextsLeaveItStanding)
{
    TcpListener listener;
    const auto adapter = makeAdapter(client(listener.port()));
    auto peer = openAgainst(*adapter, listener);
    ASSERT_TRUE(peer.valid());
    // The adapter holds 4096 bytes of it, the kernel some more, and the peer waits with the rest until the
    // close resets the connection.
    auto flooding = std::async(std::launch::async,
                               [&]
                               {
                                   try
                                   {
                                       // The close further down resets the connection, which can
                                       // end this write with an exception. That is an expected
                                       // outcome, so it is caught and the future just becomes
                                       // ready.
                                       peer.write(std::string(1024 * 1024, 'm'));
                                   }
                                   catch (const std::runtime_error&)
                                   {
                                   }
                               });
    ASSERT_TRUE(eventually([&] { return adapter->numReceivedCharsAvailable() == 4096; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(adapter->numReceivedCharsAvailable(), 4096u);
    adapter->close();
    // A second close on a closed adapter must do nothing harmful.
    adapter->close();
    // Shows that close releases a peer stuck in its write; an adapter that kept the socket open
    // would leave it blocked.
    EXPECT_EQ(flooding.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Runs beside the accept below, because open completes only when this thread takes the
    // connection.
    auto reopening = std::async(std::launch::async, [&] { return adapter->open(); });
    auto again = listener.accept(10000);
    ASSERT_TRUE(again.valid());
    ASSERT_TRUE(reopening.get());
    // The 4096 unread bytes of the old connection must be gone, or they would come ahead of
    // "fresh".
    EXPECT_EQ(adapter->numReceivedCharsAvailable(), 0u);
    again.write("fresh");
    EXPECT_EQ(receive(*adapter, 5), "fresh");
    adapter->close();

    std::mt19937 random(1234);
    // Letters, colon, digits and signs are the parts of real channel names, so some texts come
    // close to valid ones. The last two characters add a control byte and one outside ASCII.
    const std::string alphabet = "SERVERserver:0123456789+-.xyz \x01\xff";
    for (int i = 0; i < 300; ++i)
    {
        // Lengths run from 0 to 23, so the empty name is tried too.
        std::string text(random() % 24, ' ');
        for (auto& c : text)
            c = alphabet[random() % alphabet.size()];
        const auto hostile = makeAdapter(text);
        hostile->setParameter("connect_timeout_ms", "50");
        // The same text serves as an unknown parameter name and as a value. The answers are not
        // checked, as either one is acceptable.
        hostile->setParameter(text, text);
        hostile->setParameter("connect_timeout_ms", text);
        hostile->setParameter("reconnect", text);
        // A random name may happen to be valid and open, for example as a server; it is then
        // closed before the next round.
        if (hostile->open())
            hostile->close();
    }
}
