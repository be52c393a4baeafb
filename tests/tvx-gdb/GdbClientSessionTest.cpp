// The client session: against the system's own GDB server on the simulated target (negotiation, a
// continue outstanding while requests go over a second connection, waits with deadlines and the user's
// interrupt, close), and against the scripted server where a peer must misbehave.
#include "GdbClientFixture.h"

#include "ChildProcess.h"
#include "emu/EmuAdapterFactory.h"
#include "gdb/server/GdbServerCommands.h"
#include "tvx-gdb/GdbClient.h"

#include <boost/thread/exceptions.hpp>

#include <csignal>
#include <map>
#include <signal.h>
#include <unistd.h>
#include <dirent.h>
#include <pthread.h>

namespace gdb_client_session_test
{
namespace
{

using namespace gdb_client_test;

// An empty architecture leaves the whole element out, which differs from an empty element and is
// the case of a description that names no architecture. The single PC register keeps the rest of
// the document minimal.
std::string description(const std::string& architecture)
{
    std::string text = R"(<?xml version="1.0"?><target>)";
    if (!architecture.empty())
        text += "<architecture>" + architecture + "</architecture>";
    return text + R"(<feature name="core"><reg name="PC" regnum="0" bitsize="32"/></feature></target>)";
}

// The simulated target with 16-bit units, running until halted.
const std::string kWordChip = R"(sim:{"chip":{"architecture":{"data_width_bytes":2}},"pc_register":0})";

// Linux keeps one directory per thread in /proc/self/task. Entries that start with a dot ("." and
// "..") add 0 and each other entry adds 1. If the directory cannot be opened the count is 0.
std::size_t threadCount()
{
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task"))
    {
        while (const dirent* entry = ::readdir(tasks))
            count += entry->d_name[0] != '.';
        ::closedir(tasks);
    }
    return count;
}

// The system's GDB server on the simulator, open on a reserved loopback port.
class SimulatorSession : public ::testing::Test
{
protected:
    // Starts the simulator and the server but only constructs the client. Each test opens it
    // itself, so a test can still change the simulator first, as the one with sim-stop-after does.
    void SetUp() override
    {
        sim = EmuAdapterFactory::getInstance(EmuAdapterFactory::SimEmu, kWordChip);
        ASSERT_TRUE(sim->connect(false));
        commands.setTargetMetadata(description("tms320c28xx"), "", "target", "configuration", {0x7625}, 0);
        ASSERT_TRUE(commands.open("127.0.0.1", reservation.port(), sim, true, true, false)) << commands.lastError();
        client = std::make_unique<GdbClient>("127.0.0.1:" + std::to_string(reservation.port()), true, 2);
    }

    // GoogleTest calls this even after a failed assertion in SetUp, when the client may not exist
    // yet, hence the null check. The client closes while its server is still up.
    void TearDown() override
    {
        if (client)
            client->close();
        commands.close();
    }

    // The server counts its sessions on its own side, so the number can lag behind the client call
    // that opened or dropped a connection. Polling avoids depending on that timing.
    bool waitForSessions(std::size_t count)
    {
        return eventually([&] { return commands.sessionCount() == count; });
    }

    PortReservation reservation;
    boost::shared_ptr<EmuAdapter> sim;
    GdbServerCommands commands;
    std::unique_ptr<GdbClient> client;
};

TEST_F(SimulatorSession, OpenNegotiatesAndTheDescriptionGivesTheTargetFacts)
{
    ASSERT_TRUE(client->open());
    EXPECT_FALSE(client->isOutOfStep());
    EXPECT_EQ(client->getTargetArchitecture(), "tms320c28xx");
    EXPECT_EQ(client->getTargetLauInBytes(), 2);
    EXPECT_EQ(client->getTargetElfMachine(), 141);
    std::string output;
    EXPECT_TRUE(client->remoteCommand("get sim-state", output));
    EXPECT_EQ(output, "halted");

    // The I/O thread keeps its full name; the system got 15 characters of it.
    std::promise<std::pair<std::string, std::string>> names;
    // The name has to be read on the I/O thread itself, so the reads are posted there. The test
    // blocks on the future, which keeps the captured promise alive until the handler has set it.
    boost::asio::post(client->getIoContext(),
                      [&]
                      {
                          // Linux limits a thread name to 16 bytes with its terminator. The
                          // 32-byte buffer has room for more, so the cut from 19 characters to 15
                          // comes from the system and not from this read.
                          char system[32] = {};
                          pthread_getname_np(pthread_self(), system, sizeof system);
                          names.set_value({gdbClientThreadName(), system});
                      });
    const auto [kept, given] = names.get_future().get();
    EXPECT_EQ(kept, "GdbClient IoService");
    EXPECT_EQ(given, "GdbClient IoSer");
}

TEST_F(SimulatorSession, RequestsDuringAContinueGoOverASecondConnection)
{
    ASSERT_TRUE(client->open());
    // The first connection must be counted before the continue starts, so that the later count of
    // 2 can only mean one added connection.
    ASSERT_TRUE(waitForSessions(1));
    ASSERT_TRUE(client->asyncCont());
    EXPECT_TRUE(client->isRunning());
    // A second continue sends nothing.
    EXPECT_TRUE(client->asyncCont());

    std::string output;
    // The first connection is still owed the stop reply of the continue, so a second request on it
    // could not be told apart from that reply. The answer "running" also shows that asking did not
    // halt the target.
    EXPECT_TRUE(client->remoteCommand("get sim-state", output));
    EXPECT_EQ(output, "running");
    // No polling is needed here: the second connection has just answered a request, so the server
    // already has it.
    EXPECT_EQ(commands.sessionCount(), 2u);

    ASSERT_TRUE(client->interrupt());
    EXPECT_FALSE(client->isRunning());
    // The first request after the stop drops the second connection.
    EXPECT_TRUE(client->remoteCommand("get sim-state", output));
    EXPECT_EQ(output, "halted");
    EXPECT_TRUE(waitForSessions(1));
    EXPECT_FALSE(client->isOutOfStep());
}

TEST_F(SimulatorSession, AContinueWaitEndsAtItsDeadlineWithTheTargetRunning)
{
    ASSERT_TRUE(client->open());
    const auto start = Clock::now();
    // The target has no reason to stop by itself, so the 500 ms must run out and the call returns
    // false. The deadline ends only the wait: the target runs on until the interrupt below halts
    // it.
    EXPECT_FALSE(client->cont(500));
    EXPECT_GE(Clock::now() - start, 500ms);
    EXPECT_TRUE(client->isRunning());
    EXPECT_TRUE(client->interrupt());
    EXPECT_FALSE(client->isRunning());
}

TEST_F(SimulatorSession, AContinueEndsAtTheTargetsStop)
{
    std::string message;
    // Set before the continue, so that the simulator halts by itself and no interrupt is needed.
    ASSERT_TRUE(sim->setParameter("sim-stop-after", "50", message)) << message;
    ASSERT_TRUE(client->open());
    // A time of 0 must not act as a deadline that has already passed: the call has to wait for the
    // target's own stop and then return true.
    EXPECT_TRUE(client->cont(0));
    EXPECT_FALSE(client->isRunning());
    // Nothing running: the interrupt byte still goes out and the answer is true.
    EXPECT_TRUE(client->interrupt());
    // A step after the stop and the extra interrupt shows that the connection still pairs requests
    // with their replies.
    EXPECT_TRUE(client->step());
}

TEST_F(SimulatorSession, CloseOnTheIoThreadThrowsAndOnTheCallersThreadEndsAnOutstandingContinue)
{
    ASSERT_TRUE(client->open());
    ASSERT_TRUE(client->asyncCont());
    std::promise<bool> threw;
    // close() has to wait for the I/O thread to end, and a thread cannot join itself. Boost
    // reports that as thread_resource_error instead of hanging, and the handler passes the outcome
    // to the test through the promise.
    boost::asio::post(client->getIoContext(),
                      [&]
                      {
                          try
                          {
                              client->close();
                              threw.set_value(false);
                          }
                          catch (const boost::thread_resource_error&)
                          {
                              threw.set_value(true);
                          }
                      });
    EXPECT_TRUE(threw.get_future().get());
    // The refused close must leave the client in a state where a close from this thread still
    // works. No stop reply has arrived for the continue, so close() itself has to clear the
    // running state.
    client->close();
    EXPECT_FALSE(client->isRunning());
}

TEST(GdbClientOpen, NothingListeningFailsAndLeavesNoThread)
{
    PortReservation reservation;
    // Counted before the client exists, so a thread left over from the failed open would show up
    // as a higher number.
    const std::size_t before = threadCount();
    GdbClient client("127.0.0.1:" + std::to_string(reservation.port()), true, 1);
    EXPECT_FALSE(client.open());
    // A finished thread may stay listed in /proc for a moment, so the count is polled.
    EXPECT_TRUE(eventually([&] { return threadCount() <= before; })) << threadCount() << " > " << before;
    EXPECT_FALSE(client.interrupt());
}

// The user's stop request latches for the whole process, so it runs in a child of its own.
void continueUntilSignalled()
{
    // The exit code tells the parent where the child failed: 2 for the simulator or server, 3 for
    // the client's open, 1 for a check at the end and 0 for success. std::_Exit skips destructors
    // and exit handlers, so the child does not run the parent's test shutdown.
    PortReservation reservation;
    auto sim = EmuAdapterFactory::getInstance(EmuAdapterFactory::SimEmu, kWordChip);
    GdbServerCommands commands;
    if (!sim->connect(false) || !commands.open("127.0.0.1", reservation.port(), sim, true, true, false))
        std::_Exit(2);
    GdbClient client("127.0.0.1:" + std::to_string(reservation.port()), true, 2);
    if (!client.open())
        std::_Exit(3);
    // A lambda without captures converts to the plain function pointer that std::signal needs. The
    // handler only latches the request; the waiting thread has to notice it.
    std::signal(SIGUSR1, [](int) { GdbClient::requestInterrupt(); });
    // The 300 ms give the main thread time to enter its wait. The signal goes to the process as a
    // whole, so the thread that handles it need not be the one that waits.
    std::thread signaller(
        [&]
        {
            std::this_thread::sleep_for(300ms);
            ::kill(::getpid(), SIGUSR1);
        });
    const auto start = Clock::now();
    // The target does not stop by itself here and no deadline is set, so only the latched request
    // can end this wait.
    const bool stopped = client.cont(0);
    const auto waited = Clock::now() - start;
    signaller.join();
    // Read before the interrupt below: the request ends the wait but not the run, so the target
    // must still count as running.
    const bool running = client.isRunning();
    // Waits honour the latch at once from now on.
    const bool later = client.cont(0);
    // The latch must not get in the way of the real interrupt, which still has to halt the target
    // and return true.
    const bool interrupted = client.interrupt();
    client.close();
    commands.close();
    // The 10 s bound lies far above the 300 ms delay, so it tolerates a slow machine yet fails a
    // wait that ended for some other, later reason.
    std::_Exit(!stopped && running && !later && interrupted && GdbClient::isInterruptRequested() && waited < 10s ? 0
                                                                                                                   : 1);
}

TEST(GdbClientInterrupt, ASignalledStopRequestEndsAContinueWait)
{
    // The "threadsafe" style runs the test binary anew for the child instead of only forking, so
    // the child does not inherit locks held by threads that do not exist in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(continueUntilSignalled(), ::testing::ExitedWithCode(0), "");
}

// Against the scripted server: stop replies it chooses and an interrupt it ignores.
class ScriptedSession : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server.setScript(
            [this](const std::string& payload) -> std::vector<std::string>
            {
                // The script runs on the server's thread while tests read the counts and change
                // the description on theirs, so both sides take this mutex.
                std::lock_guard<std::mutex> lock(mutex);
                // Requests are counted by the text before the first colon, so
                // "qXfer:features:read:target.xml:..." counts as "qXfer". Without a colon find()
                // gives npos and the whole payload is the key.
                ++asked[payload.substr(0, payload.find(':'))];
                if (payload == "qSupported")
                    return {gdbReplyFrame("PacketSize=3f0;qXfer:features:read+;QStartNoAckMode+")};
                if (payload == "QStartNoAckMode")
                    return {gdbReplyFrame("OK")};
                // The leading "l" marks the last chunk, so the whole description arrives in one
                // reply and one "qXfer" request means one full read.
                if (payload.rfind("qXfer:features:read:target.xml:", 0) == 0)
                    return {gdbReplyFrame("l" + targetXml)};
                // In the remote protocol an empty reply means an unknown request, while "E01"
                // means a known request that failed.
                if (payload == "Z2,a000,2")
                    return {gdbReplyFrame("")};
                if (payload == "Z3,a000,2")
                    return {gdbReplyFrame("E01")};
                // A continue and the interrupt byte get no reply, which leaves the run outstanding
                // until a test sends a stop reply itself with sendRaw.
                if (payload == "c" || payload == "\x03")
                    return {};
                return {gdbReplyFrame("OK")};
            });
        client = std::make_unique<GdbClient>(server.address(), true, 1);
        ASSERT_TRUE(client->open());
    }

    // SetUp creates the client before it asserts that the open succeeded, so the pointer is set
    // here even after a failed open.
    void TearDown() override { client->close(); }

    int times(const std::string& request)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // operator[] adds a missing key with 0, so a request that was not seen gives 0. It can
        // therefore change the map and needs the lock as much as the script does.
        return asked[request];
    }

    // The script's state outlives the server's thread, which goes before it.
    std::mutex mutex;
    std::map<std::string, int> asked;
    std::string targetXml = description("tms320c29xx");
    GdbFakeServer server;
    std::unique_ptr<GdbClient> client;
};

TEST_F(ScriptedSession, TheDescriptionIsReadOnceAndGivesTheFacts)
{
    EXPECT_EQ(client->getTargetLauInBytes(), 1);
    EXPECT_EQ(client->getTargetElfMachine(), 146);
    EXPECT_EQ(client->getTargetArchitecture(), "tms320c29xx");
    EXPECT_EQ(times("qXfer"), 1);
}

TEST_F(ScriptedSession, TargetFactsOfOtherDescriptions)
{
    // The cases pair a description with the unit size in bytes and the ELF machine number. No
    // architecture and broken XML both give 0 for the two, while x86-64 has a known unit of 1 byte
    // but still machine 0.
    const struct
    {
        std::string xml;
        int lau;
        int machine;
    } cases[] = {
        {description("tms320c28xx"), 2, 141},
        {description(""), 0, 0},
        {description("i386:x86-64"), 1, 0},
        {"<target><architecture>", 0, 0},
    };
    for (const auto& each : cases)
    {
        // A client reads its description once, so each case needs a new one. The old client closes
        // before the text it was served changes.
        client->close();
        {
            std::lock_guard<std::mutex> lock(mutex);
            targetXml = each.xml;
        }
        client = std::make_unique<GdbClient>(server.address(), true, 1);
        ASSERT_TRUE(client->open());
        EXPECT_EQ(client->getTargetLauInBytes(), each.lau) << each.xml;
        EXPECT_EQ(client->getTargetElfMachine(), each.machine) << each.xml;
    }
}

TEST_F(ScriptedSession, WatchpointsTellAnUnknownTypeFromARefusal)
{
    // Starts as true so that the first call must actively clear it. The second call must then set
    // it again, although it fails too: type 2 gets the empty reply and type 3 gets "E01".
    bool supported = true;
    EXPECT_FALSE(client->setWatchpoint(0xa000, 2, 2, supported));
    EXPECT_FALSE(supported);
    EXPECT_FALSE(client->setWatchpoint(0xa000, 2, 3, supported));
    EXPECT_TRUE(supported);
    // The script has no entry for "Z4,a000,2", so it falls through to the general "OK".
    EXPECT_TRUE(client->setWatchpoint(0xa000, 2, 4, supported));
    EXPECT_TRUE(supported);
    EXPECT_TRUE(client->clearWatchpoint(0xa000, 2, 4));
}

TEST_F(ScriptedSession, AnIgnoredInterruptIsReportedAndABadStopReplyFailsTheRun)
{
    ASSERT_TRUE(client->asyncCont());
    const auto start = Clock::now();
    // The script swallows the interrupt byte, so the call gives up after at least 1 s. The run
    // stays outstanding because its stop reply may still come.
    EXPECT_FALSE(client->interrupt());
    EXPECT_GE(Clock::now() - start, 1s);
    EXPECT_EQ(client->lastError, "The target did not stop after the interrupt.");
    EXPECT_TRUE(client->isRunning());
    // The late reply belongs to the outstanding continue, so it ends the run even though it is an
    // error. The true below says only that the run is over, not that it went well.
    server.sendRaw(gdbReplyFrame("E01"));
    EXPECT_TRUE(client->waitForRunEnd(Clock::now() + kPatience, false));

    // A new continue must be possible after the failed run. It gets no reply within 100 ms, and
    // the "S05" sent afterwards ends it with requests and replies still paired.
    EXPECT_FALSE(client->cont(100));
    server.sendRaw(gdbReplyFrame("S05"));
    EXPECT_TRUE(client->waitForRunEnd(Clock::now() + kPatience, false));
    EXPECT_FALSE(client->isOutOfStep());
}

} // namespace
} // namespace gdb_client_session_test
