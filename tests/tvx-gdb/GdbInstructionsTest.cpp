// The client's requests against the scripted server: each request byte for byte, the checks of their
// replies, the packet size, going out of step and staying in step, monitor commands, object reads and the
// hostile replies that must end a request instead of hanging it or taking memory without end.
#include "GdbClientFixture.h"

#include "tvx-gdb/GdbReplyText.h"

#include <functional>

namespace gdb_client_test
{
namespace
{

class GdbInstructionsTest : public ::testing::Test
{
protected:
    // The script answers from three sources in order: the function in respond if one is set,
    // silence for "R", and otherwise the text in reply. Most tests need only setReply; those that
    // depend on the payload or on silence use answerWith.
    void SetUp() override
    {
        server.setScript(
            [this](const std::string& payload)
            {
                // Held during the call of respond as well, so a script must not call setReply or
                // answerWith: the mutex is not recursive and the server's thread would block on
                // itself.
                std::lock_guard<std::mutex> lock(mutex);
                if (respond)
                    return respond(payload);
                // A restart has no reply.
                if (payload == "R")
                    return std::vector<std::string>{};
                return std::vector<std::string>{gdbReplyFrame(reply)};
            });
        connection = std::make_unique<Connection>(server.address());
        ASSERT_TRUE(connection->opened);
    }

    GdbInstructions& requests() { return *connection->instructions; }

    void setReply(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        reply = text;
    }

    // Once set, the function takes precedence over setReply for the rest of the test, since
    // nothing clears it.
    void answerWith(std::function<std::vector<std::string>(const std::string&)> script)
    {
        std::lock_guard<std::mutex> lock(mutex);
        respond = std::move(script);
    }

    std::string lastRequest() const
    {
        const auto all = server.requests();
        return all.empty() ? "<none>" : all.back();
    }

    // The script's state outlives the server's thread, which goes before it.
    std::mutex mutex;
    std::string reply = "OK";
    std::function<std::vector<std::string>(const std::string&)> respond;
    GdbFakeServer server;
    std::unique_ptr<Connection> connection;
};

TEST_F(GdbInstructionsTest, RequestsGoOutByteForByte)
{
    const std::vector<std::uint8_t> dead = {0xDE, 0xAD};
    std::string text;
    // Memory, register and flash requests pad their numbers to 8 hex digits, while breakpoints and
    // watchpoints send them unpadded, as in "Z0,3f8a2,2". Binary data is expected as plain bytes,
    // '#' and '}' included, although the protocol escapes these on the wire. The vFlashWrite text
    // needs its explicit length because it holds a zero byte: 21 characters of prefix and 3 of
    // data make 24.
    const struct
    {
        std::function<bool()> call;
        std::string request;
    } cases[] = {
        {[&] { std::vector<std::uint8_t> b; return requests().readMemory(0x8000, 2, b); }, "m00008000,00000002"},
        {[&] { return requests().writeMemory(0x10, dead); }, "M00000010,00000002:dead"},
        {[&] { return requests().writeMemoryX(0x10, dead); }, "X00000010,00000002:\xde\xad"},
        {[&] { return requests().writeMemoryX(0x10, {'#', '}'}); }, "X00000010,00000002:#}"},
        {[&] { return requests().writeRegister(13, {0x00, 0x10, 0x00, 0x20}); }, "P0000000d=00100020"},
        {[&] { std::vector<std::uint8_t> b; return requests().readRegister(13, b); }, "p0000000d"},
        {[&] { return requests().setBreakpoint(0x3f8a2, 2, 5000); }, "Z0,3f8a2,2"},
        {[&] { return requests().clearBreakpoint(0x3f8a2, 2, 5000); }, "z0,3f8a2,2"},
        {[&] { return requests().changeWatchpoint(true, 2, 0xa000, 2, text, 5000); }, "Z2,a000,2"},
        {[&] { return requests().changeWatchpoint(false, 4, 0xa000, 2, text, 5000); }, "z4,a000,2"},
        {[&] { return requests().setThreadForGeneralOps(1); }, "Hg00000001"},
        {[&] { return requests().flashErase(0x8000, 0x800, 5000); }, "vFlashErase:00008000,00000800"},
        {[&] { return requests().flashWrite(0x8000, {0x24, 0x00, 0x2A}, 5000); },
         std::string("vFlashWrite:00008000:$\0*", 24)},
        {[&] { return requests().flashDone(10000); }, "vFlashDone"},
        {[&] { return requests().step(); }, "s"},
        {[&] { return requests().restart(); }, "R"},
        {[&] { return requests().remoteCommand("status", text, 5000); }, "qRcmd,737461747573"},
        {[&] { return requests().getSupported(); }, "qSupported"},
    };
    std::size_t count = 0;
    for (const auto& each : cases)
    {
        // readMemory and readRegister meet a reply they must refuse ("OK"); every other call succeeds.
        EXPECT_TRUE(each.call() || each.request[0] == 'm') << each.request;
        // The server records requests on its own thread, and "R" returns without a reply to wait
        // for, so the test waits for the count before it looks at the last request.
        ASSERT_TRUE(server.waitForRequests(++count));
        EXPECT_EQ(lastRequest(), each.request);
    }
    // A reply with unusable content is still the reply to its request, so refusing it must not
    // cost the connection.
    EXPECT_FALSE(requests().isOutOfStep());
}

TEST_F(GdbInstructionsTest, RepliesAreChecked)
{
    std::vector<std::uint8_t> bytes;
    // Eight hex digits are exactly the 4 bytes asked for; the mixed digits "a0ff" check letters as
    // well.
    setReply("0102a0ff");
    EXPECT_TRUE(requests().readMemory(0x8000, 4, bytes));
    EXPECT_EQ(lastRequest(), "m00008000,00000004");
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x01, 0x02, 0xA0, 0xFF}));
    // Each row is one reply with the expected verdict of four requests. "0102" is 2 bytes: too
    // short for a 4-byte memory read, yet fine for a register, whose size the caller does not
    // give. "0010002" has an odd number of digits and fits neither. A step takes each of these
    // replies except the error and the empty one, and a write takes only "OK".
    const struct
    {
        std::string reply;
        bool memory;
        bool registers;
        bool step;
        bool ok;
    } cases[] = {
        {"0102", false, true, true, false},
        {"E01", false, false, false, false},
        {"", false, false, false, false},
        {"0010002", false, false, true, false},
        {"OK", false, true, true, true},
        {"T05", false, false, true, false},
    };
    for (const auto& each : cases)
    {
        setReply(each.reply);
        EXPECT_EQ(requests().readMemory(0x8000, 4, bytes), each.memory) << each.reply;
        EXPECT_EQ(requests().readRegister(13, bytes), each.registers) << each.reply;
        EXPECT_EQ(requests().step(), each.step) << each.reply;
        EXPECT_EQ(requests().writeMemory(0, {1}), each.ok) << each.reply;
    }
    // The server's verdicts are no loss of step.
    EXPECT_FALSE(requests().isOutOfStep());
}

TEST_F(GdbInstructionsTest, ThePacketSizeComesFromTheFeatureList)
{
    // The size in force before this test sends its first feature list.
    EXPECT_EQ(requests().getMaxPacketSize(), 1008u);
    // The value is hexadecimal: 800 is 2048 and 3f0 is 1008. A size of 0 or a list without one
    // must leave 2048, and 1000000 (16 MiB) is cut to the client's limit, so a server cannot
    // demand huge buffers.
    const std::pair<std::string, unsigned int> cases[] = {
        {"PacketSize=800;qXfer:features:read+", 2048},
        {"PacketSize=0", 2048},
        {"QStartNoAckMode+", 2048},
        {"PacketSize=3f0;qXfer:features:read+;QStartNoAckMode+", 1008},
        {"PacketSize=1000000", gdbreply::kMaxPacketSize},
    };
    for (const auto& [features, size] : cases)
    {
        setReply(features);
        EXPECT_TRUE(requests().getSupported()) << features;
        EXPECT_EQ(requests().getMaxPacketSize(), size) << features;
    }
}

TEST_F(GdbInstructionsTest, NoAckModeIsSwitchedOnlyWhenTheServerAccepts)
{
    setReply("");
    // Preset to a value the server does not send, so that the empty answer must be written and not
    // merely left alone.
    std::string answer = "x";
    EXPECT_FALSE(requests().startNoAckMode(answer));
    EXPECT_EQ(answer, "");
    setReply("OK");
    EXPECT_TRUE(requests().startNoAckMode(answer));
    EXPECT_EQ(answer, "OK");
    // The server stopped acknowledging; requests still go through.
    std::vector<std::uint8_t> bytes;
    setReply("00");
    EXPECT_TRUE(requests().readMemory(1, 1, bytes));
    // A '-' asks for a packet again. None may have gone out, since a server that no longer
    // acknowledges would not expect it.
    EXPECT_EQ(server.received().find('-'), std::string::npos);
}

TEST_F(GdbInstructionsTest, AServerThatNeverAcknowledgesPutsTheConnectionOutOfStep)
{
    // The server neither acknowledges nor replies, so the client cannot know whether its request
    // arrived. It keeps trying for at least 15 s before it gives the connection up.
    server.setAck(GdbFakeServer::Ack::Nothing);
    answerWith([](const std::string&) { return std::vector<std::string>{}; });
    const auto start = Clock::now();
    EXPECT_FALSE(requests().getSupported());
    EXPECT_GE(Clock::now() - start, 15s);
    EXPECT_TRUE(requests().isOutOfStep());

    // From here on the requests must fail without sending anything, which the unchanged byte count
    // at the end proves.
    const std::size_t before = server.received().size();
    const auto again = Clock::now();
    std::vector<std::uint8_t> bytes;
    EXPECT_FALSE(requests().readMemory(0, 1, bytes));
    EXPECT_FALSE(requests().restart());
    // A continue that was refused has no stop to report, so its handler must not run, not even
    // with false.
    EXPECT_FALSE(requests().asyncContinue(0, [](bool) { ADD_FAILURE() << "no stop is due"; }));
    // Well below the 15 s of the first request, so the later ones cannot have waited for an
    // acknowledgement.
    EXPECT_LT(Clock::now() - again, 5s);
    // Gives a byte sent by mistake the time to reach the server before the sizes are compared.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.received().size(), before);
}

TEST_F(GdbInstructionsTest, ANegativeAcknowledgementKeepsTheConnectionInStep)
{
    // A '-' is a definite answer: the packet was refused and no reply to it is due. The next
    // request therefore cannot meet a stale reply, and the connection stays usable once the server
    // accepts packets again.
    server.setAck(GdbFakeServer::Ack::Minus);
    EXPECT_FALSE(requests().writeMemory(0, {1}));
    EXPECT_FALSE(requests().isOutOfStep());
    server.setAck(GdbFakeServer::Ack::Plus);
    EXPECT_TRUE(requests().writeMemory(0, {1}));
}

TEST_F(GdbInstructionsTest, ALostReplyPutsTheConnectionOutOfStep)
{
    // The request is acknowledged but its reply does not come within 200 ms. Replies carry no
    // request number, so one that arrived later would be taken for the answer to the next request;
    // that is why the connection counts as out of step.
    answerWith([](const std::string&) { return std::vector<std::string>{}; });
    EXPECT_FALSE(requests().flashDone(200));
    EXPECT_TRUE(requests().isOutOfStep());
}

TEST_F(GdbInstructionsTest, ACancelEndsTheRequestAndPutsTheConnectionOutOfStep)
{
    answerWith([](const std::string&) { return std::vector<std::string>{}; });
    std::thread canceller(
        [&]
        {
            // Waiting for the request to arrive, and 50 ms more, makes the cancel hit a request
            // that is already waiting for its reply.
            server.waitForRequests(1);
            std::this_thread::sleep_for(50ms);
            requests().cancel();
        });
    EXPECT_FALSE(requests().flashDone(0));
    canceller.join();
    // A cancelled request leaves the same doubt as a lost reply: its answer may still be on the
    // way.
    EXPECT_TRUE(requests().isOutOfStep());
}

TEST_F(GdbInstructionsTest, MonitorOutputIsCollectedWhateverTheVerdict)
{
    // Both commands produce the same two console packets before the verdict, and only "status"
    // ends with "OK". The output must be the same for the refused one.
    answerWith(
        [](const std::string& payload)
        {
            const bool good = payload == "qRcmd," + gdbreply::hexBytes(std::string("status"));
            return std::vector<std::string>{gdbConsoleFrame("line 1\n"), gdbConsoleFrame("line 2\n"),
                                            gdbReplyFrame(good ? "OK" : "E01")};
        });
    // Old content must be replaced, not appended to. The same holds for the second call, which
    // would otherwise return four lines.
    std::string output = "old";
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(requests().remoteCommand("status", output, 5000));
    EXPECT_EQ(output, "line 1\nline 2\n");
    EXPECT_FALSE(requests().remoteCommand("bad", output, 5000));
    EXPECT_EQ(output, "line 1\nline 2\n");
    // Console text belongs in the caller's string only; nothing may leak to standard output.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(GdbInstructionsTest, AFloodOfConsolePacketsIsCappedAndEndsAtTheDeadline)
{
    // Destroys the old connection first. A plain assignment would open the new one while the old
    // one was still alive.
    connection.reset();
    connection = std::make_unique<Connection>(server.address(), kSmallLimits);
    const std::string piece(512, 'c');
    // Sends three times the permitted console text and no verdict at all, so the packets cannot
    // end the request and only its deadline can.
    answerWith(
        [&](const std::string&)
        {
            std::vector<std::string> flood;
            for (std::size_t i = 0; i < 3 * kSmallLimits.consoleBytes / piece.size(); ++i)
                flood.push_back(gdbConsoleFrame(piece));
            return flood;
        });
    std::string output;
    const auto start = Clock::now();
    EXPECT_FALSE(requests().remoteCommand("flood", output, 2000));
    // Each wait of the request counts its time left in whole milliseconds, and a read ends once less than
    // 1 ms is left: the whole may end a few milliseconds before its deadline.
    EXPECT_GE(Clock::now() - start, 1995ms);
    // Reaches the limit exactly: text beyond it is dropped while the request goes on reading.
    EXPECT_EQ(output.size(), kSmallLimits.consoleBytes);
    EXPECT_EQ(output.find_first_not_of('c'), std::string::npos);
}

TEST_F(GdbInstructionsTest, ObjectsAreReadChunkByChunk)
{
    // A full chunk of 0x800 bytes. With the "m" prefix it says that more follows, so the next
    // request must start at offset 0x800; the "l" reply then ends the read after two requests.
    const std::string first(0x800, 'a');
    answerWith(
        [&](const std::string& payload)
        {
            if (payload == "qXfer:features:read:target.xml:00000000,00000800")
                return std::vector<std::string>{gdbReplyFrame("m" + first)};
            if (payload == "qXfer:features:read:target.xml:00000800,00000800")
                return std::vector<std::string>{gdbReplyFrame("l<end/>")};
            return std::vector<std::string>{gdbReplyFrame("E00")};
        });
    std::string data;
    EXPECT_TRUE(requests().readObject("features", "target.xml", data));
    EXPECT_EQ(data, first + "<end/>");
    EXPECT_EQ(server.requests().size(), 2u);
    // The script answers other objects with "E00", which must fail the read. The empty annex still
    // keeps its place, hence the two colons in a row in the expected request.
    EXPECT_FALSE(requests().readObject("memory-map", "", data));
    EXPECT_EQ(lastRequest(), "qXfer:memory-map:read::00000000,00000800");
}

TEST_F(GdbInstructionsTest, HostileObjectRepliesEndTheRead)
{
    // "m" with no data would ask the same offset for ever.
    answerWith([](const std::string&) { return std::vector<std::string>{gdbReplyFrame("m")}; });
    std::string data;
    EXPECT_FALSE(requests().readObject("features", "target.xml", data));
    // One request is enough to give up, since a chunk that adds nothing cannot move the offset.
    EXPECT_EQ(server.requests().size(), 1u);

    // Chunks without end stop at the object bound (a small one here; the size the client keeps is tested
    // without I/O).
    constexpr std::size_t kBound = 20 * 1024;
    // Only the request layer is replaced, with a smaller bound; the adapter and its open
    // connection stay.
    connection->instructions = boost::make_shared<GdbInstructions>(connection->adapter, kBound);
    const std::string chunk = "m" + std::string(GdbInstructions::kObjectChunk, 'x');
    answerWith([&](const std::string&) { return std::vector<std::string>{gdbReplyFrame(chunk)}; });
    const std::size_t before = server.requests().size();
    EXPECT_FALSE(requests().readObject("features", "target.xml", data));
    EXPECT_EQ(data.size(), kBound);
    // With the 0x800-byte chunks seen above, ten fill the 20480 bytes exactly. The eleventh finds
    // no room and ends the read, and the data stays at the bound.
    EXPECT_EQ(server.requests().size() - before, kBound / GdbInstructions::kObjectChunk + 1);
    // Each reply was complete and belonged to its request, so stopping early leaves nothing
    // unread.
    EXPECT_FALSE(requests().isOutOfStep());
}

TEST_F(GdbInstructionsTest, TheStopReplyOfAContinueComesLater)
{
    // The continue itself gets no reply, so its stop can arrive only through sendRaw at a moment
    // the test picks.
    answerWith([](const std::string& payload)
               { return payload == "c" ? std::vector<std::string>{} : std::vector<std::string>{gdbReplyFrame("T05")}; });
    std::promise<bool> stopped;
    ASSERT_TRUE(requests().asyncContinue(0, [&](bool ok) { stopped.set_value(ok); }));
    EXPECT_EQ(lastRequest(), "c");
    auto outcome = stopped.get_future();
    // asyncContinue has returned true although no stop has come, so the handler must still be
    // waiting at this point.
    EXPECT_EQ(outcome.wait_for(100ms), std::future_status::timeout);
    // An error in place of a stop reply ends the continue too, and the handler gets false.
    server.sendRaw(gdbReplyFrame("E01"));
    ASSERT_EQ(outcome.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(outcome.get());

    std::promise<bool> again;
    // A failed run must not block the next one. The future may be taken after the reply was sent,
    // because the promise keeps its value until then.
    ASSERT_TRUE(requests().asyncContinue(0, [&](bool ok) { again.set_value(ok); }));
    server.sendRaw(gdbReplyFrame("T05"));
    auto good = again.get_future();
    ASSERT_EQ(good.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(good.get());
}

} // namespace
} // namespace gdb_client_test
