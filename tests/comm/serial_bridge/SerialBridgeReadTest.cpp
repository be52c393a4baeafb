/*
 * Checks how the bridge's reads end and which data, error code and leftover bytes each ending
 * produces, using a scripted port that records its receive calls. A table of cases covers the
 * three kinds of read; further tests examine the recorded calls for timeouts, byte counts and the
 * calling thread. Bytes already waiting are taken on the starting thread, and a worker goes on in
 * slices of at most 10 ms when more are needed. The order of delivery and start therefore decides
 * which path a test takes: deliver first for the starting thread, later or with a delay for a
 * worker.
 */
#include "BridgeFixture.h"

#include <functional>
#include <numeric>
#include <string>

namespace
{
using std::chrono::milliseconds;
using Fault = ScriptedSerialPort::ReceiveFault;

// Spans three slices of 10 ms. The slice test further down expects a sum of at most 30 ms, so the
// two values have to change together.
constexpr auto kShortDeadline = milliseconds(30);

// Selects the fixture call made by SerialBridgeReadTest::start; a new kind needs a case there too.
enum class Kind
{
    Exact,
    UntilFF,
    Collecting,
};

// One row of the table test: how the port is prepared, which read is started and what must be true
// once it has completed.
struct ReadCase
{
    const char* name;
    Kind kind;
    // Ignored by UntilFF. For Collecting, 0 means no limit, whereas for Exact it is a read that is
    // complete from the outset.
    unsigned long count;
    bool withDeadline;
    // Runs before the read starts, so bytes delivered without a delay are already waiting when it
    // does.
    std::function<void(ScriptedSerialPort&)> script;
    boost::system::error_code expectedCode;
    std::vector<char> expectedData;
    // Shows whether a read took more than it should, and whether bytes missing from its data were
    // consumed or never taken.
    std::size_t bytesLeftWithPort;
};

class SerialBridgeReadTest : public BridgeFixture
{
public:
    // Turns a table row into a fixture call. The deadline is computed here, so its 30 ms begin
    // with the read and not when the table is built.
    std::future<Completion> start(const ReadCase& c)
    {
        const SerialDeadline deadline = c.withDeadline ? deadlineIn(kShortDeadline) : kNoSerialDeadline;
        switch (c.kind)
        {
        case Kind::Exact:
            return read(c.count, deadline);
        case Kind::UntilFF:
            return readUntil(static_cast<char>(0xFF), deadline);
        case Kind::Collecting:
            return collect(c.count, deadline);
        }
        // Not reached for the kinds listed above. A default future has no shared state and cannot
        // be waited on.
        return {};
    }
};

// A default error_code has the value 0, which means success.
const boost::system::error_code kSuccess;
// Expected when the port reports data but hands over no bytes.
const boost::system::error_code kReset = boost::asio::error::connection_reset;

void arrive(ScriptedSerialPort& port, std::vector<char> data)
{
    port.deliver(data);
}

// Each row gets its own port and runs through script, start and await in that order. On errors the
// kinds differ: an exact read hands over nothing, while delimiter and collecting reads hand over
// what they had gathered.
TEST_F(SerialBridgeReadTest, EachKindHandsOverTheDataOfItsCompletion)
{
    const ReadCase cases[] = {
        {"delimiter ends the read, the rest stays", Kind::UntilFF, 0, false,
         [](ScriptedSerialPort& p) {
             // The read stops at 0xFF even though 0x03 is waiting too, so one byte stays for the
             // next read.
             arrive(p, bytes({0x01, 0x02, 0xFF, 0x03}));
         },
         kSuccess, bytes({0x01, 0x02, 0xFF}), 1},
        {"exact read gathers later arrivals", Kind::Exact, 4, false,
         [](ScriptedSerialPort& p)
         {
             p.deliver(bytes({1, 2}));
             // Arrives 15 ms after the first two bytes, so the read has to keep those two and go
             // on waiting.
             p.deliver(bytes({3, 4}), milliseconds(15));
         },
         kSuccess, bytes({1, 2, 3, 4}), 0},
        {"exact read takes no more than its count", Kind::Exact, 3, false,
         [](ScriptedSerialPort& p) {
             arrive(p, bytes({1, 2, 3, 4, 5}));
         },
         kSuccess, bytes({1, 2, 3}), 2},
        {"exact read short at its deadline drops its bytes",
         Kind::Exact,
         4,
         true,
         [](ScriptedSerialPort& p) {
             // Two of four bytes are consumed and then dropped: the data is empty, yet nothing is
             // left with the port.
             arrive(p, bytes({1, 2}));
         },
         kTimedOut,
         {},
         0},
        {"delimiter read short at its deadline keeps its bytes", Kind::UntilFF, 0, true,
         [](ScriptedSerialPort& p) {
             // The same shortage as in the exact case, but here the caller receives the partial
             // data together with the timeout.
             arrive(p, bytes({1, 2}));
         },
         kTimedOut, bytes({1, 2}), 0},
        {"collecting read succeeds with what came by its deadline", Kind::Collecting, 8, true,
         [](ScriptedSerialPort& p) {
             // Three of at most eight bytes are enough: for this kind a deadline is an error only
             // if nothing came.
             arrive(p, bytes({1, 2, 3}));
         },
         kSuccess, bytes({1, 2, 3}), 0},
        {"collecting read with nothing times out",
         Kind::Collecting,
         8,
         true,
         [](ScriptedSerialPort&) {},
         kTimedOut,
         {},
         0},
        {"collecting read ends at its count", Kind::Collecting, 3, false,
         [](ScriptedSerialPort& p) {
             arrive(p, bytes({1, 2, 3, 4, 5}));
         },
         kSuccess, bytes({1, 2, 3}), 2},
        {"collecting read of 0 ends with its deadline", Kind::Collecting, 0, true,
         [](ScriptedSerialPort& p) {
             // Without a limit the arrival of bytes does not end the read, so the deadline does,
             // and it counts as success.
             arrive(p, bytes({'A', 'B'}));
         },
         kSuccess, bytes({'A', 'B'}), 0},
        {"exact read of 0 succeeds at once", Kind::Exact, 0, false, [](ScriptedSerialPort&) {}, kSuccess, {}, 0},
        {"exact read: data without bytes",
         Kind::Exact,
         4,
         false,
         [](ScriptedSerialPort& p)
         {
             // The byte is taken first and the empty report follows, so the read fails after
             // partial progress. The exact read drops the byte; the two rows below run the same
             // script and keep it.
             p.deliver(bytes({1}));
             p.deliverEmptyRead();
         },
         kReset,
         {},
         0},
        {"delimiter read: data without bytes", Kind::UntilFF, 0, false,
         [](ScriptedSerialPort& p)
         {
             p.deliver(bytes({1}));
             p.deliverEmptyRead();
         },
         kReset, bytes({1}), 0},
        {"collecting read: data without bytes", Kind::Collecting, 8, false,
         [](ScriptedSerialPort& p)
         {
             p.deliver(bytes({1}));
             p.deliverEmptyRead();
         },
         kReset, bytes({1}), 0},
        {"exact read on a port that answers false at once",
         Kind::Exact,
         4,
         true,
         [](ScriptedSerialPort& p) { p.setReceiveFault(Fault::FalseAtOnce); },
         kTimedOut,
         {},
         0},
        {"delimiter read on a port that answers false at once",
         Kind::UntilFF,
         0,
         true,
         [](ScriptedSerialPort& p) { p.setReceiveFault(Fault::FalseAtOnce); },
         kTimedOut,
         {},
         0},
        {"collecting read on a port that answers false at once",
         Kind::Collecting,
         8,
         true,
         [](ScriptedSerialPort& p) { p.setReceiveFault(Fault::FalseAtOnce); },
         kTimedOut,
         {},
         0},
        {"exact read on a port that always reports empty data",
         Kind::Exact,
         4,
         true,
         [](ScriptedSerialPort& p) { p.setReceiveFault(Fault::TrueWithNothing); },
         kReset,
         {},
         0},
        {"delimiter read on a port that always reports empty data",
         Kind::UntilFF,
         0,
         true,
         [](ScriptedSerialPort& p) { p.setReceiveFault(Fault::TrueWithNothing); },
         kReset,
         {},
         0},
        // With bytes already waiting the read starts on its own thread; the fault ends it as it does in a worker.
        {"exact read: bytes waiting, yet data without bytes", Kind::Exact, 4, false,
         [](ScriptedSerialPort& p)
         {
             // Here the fault already affects the first call, so the byte is never handed over: it
             // stays with the port, and the data is empty for the delimiter read below as well.
             p.deliver(bytes({1}));
             p.setReceiveFault(Fault::TrueWithNothing);
         },
         kReset, {}, 1},
        {"delimiter read: bytes waiting, yet data without bytes", Kind::UntilFF, 0, false,
         [](ScriptedSerialPort& p)
         {
             p.deliver(bytes({1}));
             p.setReceiveFault(Fault::TrueWithNothing);
         },
         kReset, {}, 1},
        {"collecting read on a port that always reports empty data",
         Kind::Collecting,
         8,
         true,
         [](ScriptedSerialPort& p) { p.setReceiveFault(Fault::TrueWithNothing); },
         kReset,
         {},
         0},
    };
    for (const ReadCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh port keeps leftover bytes and receive faults of one case out of the next.
        port = boost::make_shared<ScriptedSerialPort>();
        bridge->setAdapter(port);
        c.script(*port);
        auto future = start(c);
        const Completion done = await(future);
        EXPECT_EQ(done.code, c.expectedCode) << done.code.message();
        EXPECT_EQ(done.data, c.expectedData);
        // Looked at only after the completion, when the read no longer takes bytes.
        EXPECT_EQ(port->waitingBytes(), c.bytesLeftWithPort);
    }
}

// 0x03 was waiting together with the first frame; a bridge that read ahead would have to give it
// back here.
TEST_F(SerialBridgeReadTest, ByteAfterTheDelimiterBeginsTheNextRead)
{
    port->deliver(bytes({0x01, 0x02, 0xFF, 0x03}));
    auto first = readUntil(static_cast<char>(0xFF));
    EXPECT_EQ(await(first).data, bytes({0x01, 0x02, 0xFF}));
    auto second = read(1);
    EXPECT_EQ(await(second).data, bytes({0x03}));
}

TEST_F(SerialBridgeReadTest, ABoundedDelimiterReadEndsAtItsBound)
{
    const auto kTooLong = boost::asio::error::message_size;
    // Bytes already waiting are taken on the owner's thread.
    port->deliver(bytes({1, 2, 3, 4, 5}));
    // Of the five waiting bytes three are taken without a delimiter among them, so the bound ends
    // the read and the other two stay for the next one.
    auto waiting = readUntilAtMost(static_cast<char>(0xFF), 3);
    Completion done = await(waiting);
    EXPECT_EQ(done.code, kTooLong);
    EXPECT_EQ(done.data, bytes({1, 2, 3}));
    EXPECT_EQ(port->waitingBytes(), 2u);
    auto rest = read(2);
    EXPECT_EQ(await(rest).data, bytes({4, 5}));

    // Bytes arriving later are taken on a worker; a delimiter that is the last byte allowed still ends it.
    auto fits = readUntilAtMost(static_cast<char>(0xFF), 2);
    // The delimiter is the second of two allowed bytes. It has to be checked before the bound, or
    // a frame that just fits would be reported as too long.
    port->deliver(bytes({1, 0xFF}), milliseconds(15));
    done = await(fits);
    EXPECT_EQ(done.code, kSuccess);
    EXPECT_EQ(done.data, bytes({1, 0xFF}));
    auto tooLong = readUntilAtMost(static_cast<char>(0xFF), 2);
    // Two bytes without a delimiter reach the bound; the third must not appear in the data.
    port->deliver(bytes({7, 8, 9}), milliseconds(15));
    done = await(tooLong);
    EXPECT_EQ(done.code, kTooLong);
    EXPECT_EQ(done.data, bytes({7, 8}));
}

TEST_F(SerialBridgeReadTest, ReadsWithoutDeadlineWaitInFullSlices)
{
    auto future = read(4);
    // A third call shows that at least two slices passed without data and without ending the read.
    // Only then is it cancelled, since it has no deadline to end it.
    ASSERT_TRUE(port->waitForReceiveCalls(3));
    bridge->cancel();
    EXPECT_EQ(await(future).code, kAborted);
    for (const auto& call : port->receiveCalls())
    {
        EXPECT_EQ(call.timeoutMs, 10u);
        // No byte arrives, so each call still asks for the full count.
        EXPECT_EQ(call.count, 4u);
    }
}

TEST_F(SerialBridgeReadTest, SlicesNeverReachBeyondTheDeadline)
{
    // The exact slices are shown in SerialSliceTest; on a worker thread, which may start late, the port sees
    // slices of at most 10 ms that add up to no more than the time the read was given.
    auto future = read(4, deadlineIn(kShortDeadline));
    EXPECT_EQ(await(future).code, kTimedOut);
    unsigned int total = 0;
    for (const auto& call : port->receiveCalls())
    {
        // A call with 0 ms would not wait at all; a remainder below one millisecond ends the read
        // instead.
        EXPECT_GE(call.timeoutMs, 1u);
        EXPECT_LE(call.timeoutMs, 10u);
        total += call.timeoutMs;
    }
    // At best three slices of 10 ms each; a worker that starts late has less time to hand out.
    EXPECT_LE(total, 30u);
}

// For exact and delimiter reads the deadline takes precedence over waiting data: the bytes are
// there, yet they must stay untouched. A collecting read behaves differently, as the next test
// shows.
TEST_F(SerialBridgeReadTest, DeadlineUnderOneMillisecondTimesOutWithoutAskingThePort)
{
    port->deliver(bytes({1, 2, 3}));
    const SerialDeadline passed = boost::chrono::steady_clock::now() - boost::chrono::milliseconds(1);
    std::vector<std::future<Completion>> futures;
    futures.push_back(read(1, passed));
    // The delimiter 1 is the first waiting byte, so a single look at the port would have ended
    // this read with success.
    futures.push_back(readUntil(1, deadlineIn(std::chrono::microseconds(500))));
    for (auto& future : futures)
    {
        const Completion done = await(future);
        EXPECT_EQ(done.code, kTimedOut);
        EXPECT_TRUE(done.data.empty());
    }
    EXPECT_TRUE(port->receiveCalls().empty());
    EXPECT_EQ(port->waitingBytes(), 3u);
}

// A deadline already passed turns a collecting read into a poll: it takes what is there, up to its
// count, and times out only if there is nothing.
TEST_F(SerialBridgeReadTest, CollectPastItsDeadlineTakesWhatIsWaitingWithoutWaiting)
{
    struct Case
    {
        const char* name;
        std::vector<char> waiting;
        unsigned long count;
        boost::system::error_code code;
        std::vector<char> taken;
    };
    const Case cases[] = {
        {"all that waits", bytes({1, 2, 3}), 0, boost::system::error_code(), bytes({1, 2, 3})},
        {"up to the count", bytes({1, 2, 3}), 2, boost::system::error_code(), bytes({1, 2})},
        {"nothing waits", {}, 0, kTimedOut, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        port = boost::make_shared<ScriptedSerialPort>();
        bridge->setAdapter(port);
        if (!c.waiting.empty())
            port->deliver(c.waiting);
        auto future = collect(c.count, boost::chrono::steady_clock::now() - boost::chrono::milliseconds(1));
        const Completion done = await(future);
        EXPECT_EQ(done.code, c.code);
        EXPECT_EQ(done.data, c.taken);
        // For the second case this is 3 - 2 = 1 byte that must remain.
        EXPECT_EQ(port->waitingBytes(), c.waiting.size() - c.taken.size());
        // A timeout of 0 keeps the port from waiting. The loop also accepts that the port was not
        // asked at all.
        for (const auto& call : port->receiveCalls())
            EXPECT_EQ(call.timeoutMs, 0u);
    }
}

TEST_F(SerialBridgeReadTest, LongReadAsksThePortForAtMost65535BytesPerCall)
{
    std::vector<char> data(70000);
    // The values repeat every 256 bytes, so a gap or a shift where the two calls meet would show
    // in the comparison.
    std::iota(data.begin(), data.end(), 0);
    port->deliver(data);
    auto future = read(data.size());
    const Completion done = await(future);
    EXPECT_EQ(done.code, kSuccess);
    EXPECT_EQ(done.data, data);
    const auto calls = port->receiveCalls();
    // All bytes are waiting before the read starts, so the number of calls depends on the limit
    // alone: 65535 bytes, then the remaining 4465.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].count, 65535u);
    EXPECT_EQ(calls[1].count, 70000u - 65535u);
}

// The answer of the port's send does not reach the caller: a completed write tells that the port
// was asked to send, not that it accepted the bytes.
TEST_F(SerialBridgeReadTest, WriteSucceedsWhateverSendAnswers)
{
    for (bool sendResult : {true, false})
    {
        port->setSendResult(sendResult);
        auto future = write(bytes({'h', 'i'}));
        EXPECT_EQ(await(future).code, kSuccess);
    }
    const auto sends = port->sendCalls();
    // Both writes reached the port, including the one it answered with false.
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[1].data, bytes({'h', 'i'}));
}

TEST_F(SerialBridgeReadTest, WriteCanBeAnsweredLikeADevice)
{
    // A raw pointer, because a shared_ptr captured in the port's own callback would make the port
    // keep itself alive. The fixture's `port` holds it for the whole test.
    ScriptedSerialPort* device = port.get();
    // Answering in reverse order tells a real answer from an echo of the request.
    port->setDevice([device](const std::vector<char>& request)
                    { device->deliver(std::vector<char>(request.rbegin(), request.rend())); });
    auto sent = write(bytes({1, 2, 3}));
    EXPECT_EQ(await(sent).code, kSuccess);
    auto answer = read(3, deadlineIn(std::chrono::seconds(5)));
    EXPECT_EQ(await(answer).data, bytes({3, 2, 1}));
}

TEST_F(SerialBridgeReadTest, WithoutAPortEveryOperationIsAbortedAtOnce)
{
    // Detaches the port from the bridge; the fixture still holds it, so its call records can be
    // checked at the end.
    bridge->setAdapter({});
    // None of these operations has a deadline, so one that was not aborted would stay pending.
    std::vector<std::future<Completion>> futures;
    futures.push_back(read(4));
    futures.push_back(readUntil('\n'));
    futures.push_back(collect(4));
    futures.push_back(write(bytes({1})));
    for (auto& future : futures)
    {
        const Completion done = await(future);
        EXPECT_EQ(done.code, kAborted);
        EXPECT_TRUE(done.data.empty());
    }
    EXPECT_TRUE(port->receiveCalls().empty());
    EXPECT_TRUE(port->sendCalls().empty());
}

TEST_F(SerialBridgeReadTest, WithoutAPortReadsAbortEvenWhileBothWorkersAreBusy)
{
    // Two reads occupy both workers; the port stays alive in the test's hands, so they keep waiting after
    // it is detached. The third read can only complete without a worker.
    auto first = read(1);
    auto second = read(1);
    // Needed before detaching: only when two threads are inside the port's receive are both
    // workers known to be occupied.
    ASSERT_TRUE(port->waitForReceivingThreads(2));
    bridge->setAdapter({});
    auto third = read(1);
    const Completion done = await(third);
    EXPECT_EQ(done.code, kAborted);
    // Detaching does not end reads that are already running; it takes the cancel below to do that.
    EXPECT_TRUE(isPending(first));
    EXPECT_TRUE(isPending(second));
    bridge->cancel();
    EXPECT_EQ(await(first).code, kAborted);
    EXPECT_EQ(await(second).code, kAborted);
}
} // namespace

namespace
{
// Reads whose bytes have arrived already end without a worker: the port is asked on the starting thread,
// without waiting, and the completion still comes later on the owner thread.
TEST_F(SerialBridgeReadTest, ReadsThatReceivedBytesCompleteAskThePortOnlyFromTheirStartingThread)
{
    // Holds a frame of three bytes, a body of three, a lone delimiter and one byte more, which the
    // steps below take in turn.
    arrive(*port, bytes({1, 2, 0xFF, 7, 8, 9, 0xFF, 5}));
    ASSERT_EQ(port->waitingBytes(), 8u);
    auto frame = readUntil(static_cast<char>(0xFF), deadlineIn(std::chrono::seconds(5)));
    EXPECT_EQ(await(frame).data, bytes({1, 2, 0xFF}));
    auto body = read(3);
    EXPECT_EQ(await(body).data, bytes({7, 8, 9}));
    // The delimiter is the first byte waiting, so the read ends with it alone and leaves the 5.
    auto end = readUntil(static_cast<char>(0xFF));
    EXPECT_EQ(await(end).data, bytes({0xFF}));
    EXPECT_EQ(port->waitingBytes(), 1u);
    // Has to run before the next read, whose worker adds calls from another thread.
    for (const auto& call : port->receiveCalls())
    {
        EXPECT_EQ(call.thread, std::this_thread::get_id());
        EXPECT_EQ(call.timeoutMs, 0u);
    }

    // Nothing waiting past the first byte: a worker goes on from it.
    auto rest = read(3);
    // The count is taken after the read has started, so this waits for one more call than had been
    // made by then.
    ASSERT_TRUE(port->waitForReceiveCalls(port->receiveCalls().size() + 1));
    EXPECT_TRUE(isPending(rest));
    arrive(*port, bytes({6, 4}));
    const Completion done = await(rest);
    EXPECT_EQ(done.code, kSuccess);
    // The 5 taken at the start comes before the bytes the worker received.
    EXPECT_EQ(done.data, bytes({5, 6, 4}));
}

// In each case two bytes are waiting and the read needs more, so it begins on the starting thread
// and ends on a worker. The two bytes must lead the data, except for the exact read that times
// out, which hands over none.
TEST_F(SerialBridgeReadTest, BytesTakenAtTheStartLeadTheDataOfEveryKindOfEnd)
{
    struct Case
    {
        const char* name;
        // A function and not a future, so that the read and its deadline begin only when its case
        // runs.
        std::function<std::future<Completion>()> start;
        // Runs once the read has been started, so what it delivers comes after the first two
        // bytes.
        std::function<void()> after;
        boost::system::error_code code;
        std::vector<char> data;
    };
    const std::vector<Case> cases = {
        {"exact, the rest arrives", [&] { return read(4); }, [&] { arrive(*port, bytes({3, 4})); }, kSuccess,
         bytes({1, 2, 3, 4})},
        {"until delimiter, the rest arrives", [&] { return readUntil('\n'); },
         [&] { arrive(*port, bytes({3, '\n'})); }, kSuccess, bytes({1, 2, 3, '\n'})},
        {"until delimiter, times out", [&] { return readUntil('\n', deadlineIn(milliseconds(40))); }, [] {},
         kTimedOut, bytes({1, 2})},
        {"exact, times out: no bytes", [&] { return read(4, deadlineIn(milliseconds(40))); }, [] {}, kTimedOut,
         {}},
        {"until delimiter, canceled", [&] { return readUntil('\n'); }, [&] { bridge->cancel(); }, kAborted,
         bytes({1, 2})},
    };
    for (const auto& c : cases)
    {
        bridge->setAdapter(port);
        arrive(*port, bytes({1, 2}));
        auto future = c.start();
        c.after();
        const Completion done = await(future);
        EXPECT_EQ(done.code, c.code) << c.name;
        EXPECT_EQ(done.data, c.data) << c.name;
        // The same port serves all the cases, so a byte left behind would also end up in the data
        // of the next one.
        EXPECT_EQ(port->waitingBytes(), 0u) << c.name;
    }
}
} // namespace
