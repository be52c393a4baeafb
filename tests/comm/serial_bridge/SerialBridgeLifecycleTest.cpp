/*
 * Tests how a SerialBridge ends its work: by cancel, by losing its port and by destruction, and
 * how its two workers share reads, writes and queued operations. Most tests use BridgeFixture,
 * where a separate thread runs the owner io_context and futures carry the completions back. They
 * first wait until the scripted port has seen receive calls, so that an operation is really
 * running before it is disturbed. The destruction tests run the owner by hand instead, which lets
 * them see whether work is left on it.
 */
#include "BridgeFixture.h"

#include <set>

namespace
{
using std::chrono::milliseconds;
using Fault = ScriptedSerialPort::ReceiveFault;

using SerialBridgeCancelTest = BridgeFixture;

TEST_F(SerialBridgeCancelTest, CancelEndsAWaitingReadWithinOneSlice)
{
    // The read has no deadline and no bytes are delivered, so only the cancel can end it.
    auto future = read(4);
    ASSERT_TRUE(port->waitForReceiveCalls(1));
    const auto cancelledAt = std::chrono::steady_clock::now();
    bridge->cancel();
    const Completion done = await(future);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, milliseconds(2000)) << "noticed long before any deadline";
    EXPECT_EQ(done.code, kAborted);
    EXPECT_TRUE(done.data.empty());
    EXPECT_TRUE(bridge->isCanceled());
    // Cancelling also detaches the port, which is why a later operation needs setAdapter first.
    EXPECT_FALSE(bridge->getAdapter());
}

TEST_F(SerialBridgeCancelTest, CancelledReadsHandOverWhatTheirKindKeeps)
{
    // An exact read that is cut short reports no data, although it has already taken 1 and 2 from
    // the port. The delimiter and collecting reads hand over what they have.
    struct Case
    {
        const char* name;
        std::function<std::future<Completion>(BridgeFixture&)> start;
        std::vector<char> expected;
    };
    const Case cases[] = {
        {"exact", [](BridgeFixture& f) { return f.read(4); }, {}},
        {"until delimiter", [](BridgeFixture& f) { return f.readUntil('\n'); }, bytes({1, 2})},
        {"collecting", [](BridgeFixture& f) { return f.collect(4); }, bytes({1, 2})},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new port restarts the count of receive calls, which the wait for the third call
        // depends on. Setting it also lifts the cancelled state left by the previous round.
        port = boost::make_shared<ScriptedSerialPort>();
        bridge->setAdapter(port);
        port->deliver(bytes({1, 2}));
        auto future = c.start(*this);
        // The bytes are taken and the read waits for more.
        ASSERT_TRUE(port->waitForReceiveCalls(3));
        ASSERT_EQ(port->waitingBytes(), 0u);
        bridge->cancel();
        const Completion done = await(future);
        EXPECT_EQ(done.code, kAborted);
        EXPECT_EQ(done.data, c.expected);
    }
}

TEST_F(SerialBridgeCancelTest, CancelledBridgeAbortsNewOperationsUntilAPortIsSet)
{
    // Operations started after this are not dropped: their handlers still run, on the owner
    // thread, with the abort code.
    bridge->cancel();
    auto rejectedRead = read(1);
    auto rejectedWrite = write(bytes({1}));
    EXPECT_EQ(await(rejectedRead).code, kAborted);
    EXPECT_EQ(await(rejectedWrite).code, kAborted);
    EXPECT_TRUE(bridge->isCanceled());

    // Setting even the same port again is enough to clear the cancelled state.
    bridge->setAdapter(port);
    EXPECT_FALSE(bridge->isCanceled());
    port->deliver(bytes({7}));
    auto accepted = read(1);
    const Completion done = await(accepted);
    EXPECT_FALSE(done.code);
    EXPECT_EQ(done.data, bytes({7}));
}

TEST_F(SerialBridgeCancelTest, DetachingTheOnlyHolderOfThePortEndsAWaitingRead)
{
    // The weak pointer watches the port's lifetime without extending it. Once the fixture's own
    // pointer is reset, only the bridge side keeps the port alive.
    boost::weak_ptr<ScriptedSerialPort> watch = port;
    ScriptedSerialPort* scripted = port.get();
    auto future = readUntil('\n');
    ASSERT_TRUE(scripted->waitForReceiveCalls(1));
    port.reset();
    bridge->setAdapter({});
    const Completion done = await(future);
    EXPECT_EQ(done.code, kAborted);
    // Checked right after the completion, so the finished read must have let go of the port before
    // its handler ran.
    EXPECT_TRUE(watch.expired());
    // Detaching aborts the running read but, unlike cancel(), does not put the bridge into the
    // cancelled state.
    EXPECT_FALSE(bridge->isCanceled());
}

TEST_F(SerialBridgeCancelTest, PortAnsweringFalseAtOnceWaitsForCancel)
{
    port->setReceiveFault(Fault::FalseAtOnce);
    auto future = read(4);
    // Fifty calls show that an immediate false is treated as "nothing yet" and tried again, not
    // reported as an error.
    ASSERT_TRUE(port->waitForReceiveCalls(50));
    EXPECT_TRUE(isPending(future));
    bridge->cancel();
    EXPECT_EQ(await(future).code, kAborted);
}

using SerialBridgeConcurrencyTest = BridgeFixture;

TEST_F(SerialBridgeConcurrencyTest, ReadAndWriteRunAtTheSameTime)
{
    // Nothing is delivered yet, so this read keeps one worker busy while the write has to find
    // another.
    auto pendingRead = read(1);
    ASSERT_TRUE(port->waitForReceiveCalls(1));
    auto sent = write(bytes({'x'}));
    EXPECT_FALSE(await(sent).code);
    EXPECT_TRUE(isPending(pendingRead));
    const auto sends = port->sendCalls();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_NE(sends[0].thread, port->receiveCalls().front().thread);

    port->deliver(bytes({'y'}));
    EXPECT_EQ(await(pendingRead).data, bytes({'y'}));
}

TEST_F(SerialBridgeConcurrencyTest, ThirdOperationWaitsForAWorker)
{
    auto first = read(1);
    auto second = read(1);
    // Both reads must hold a worker before the write is started; otherwise the write could take a
    // free one and never queue.
    ASSERT_TRUE(port->waitForReceivingThreads(2));
    auto queued = write(bytes({'w'}));
    // Both workers stay busy for several more slices while the write waits in the queue.
    const std::size_t callsSoFar = port->receiveCalls().size();
    ASSERT_TRUE(port->waitForReceiveCalls(callsSoFar + 6));
    EXPECT_TRUE(port->sendCalls().empty());
    EXPECT_TRUE(isPending(queued));

    // One byte satisfies just one of the two reads. The worker it frees then picks up the queued
    // write.
    port->deliver(bytes({1}));
    EXPECT_FALSE(await(queued).code);
    ASSERT_EQ(port->sendCalls().size(), 1u);
    // The write could only start after one read had ended, so that read's result is already in and
    // can be checked without waiting.
    const bool firstDone = !isPending(first);
    const bool secondDone = !isPending(second);
    EXPECT_TRUE(firstDone != secondDone) << "exactly one read took the byte";

    std::set<std::thread::id> workers;
    for (const auto& call : port->receiveCalls())
        workers.insert(call.thread);
    // Two distinct threads over all receive calls, neither of them the owner's nor the test's.
    EXPECT_EQ(workers.size(), 2u);
    EXPECT_EQ(workers.count(ownerThread.get_id()), 0u);
    EXPECT_EQ(workers.count(std::this_thread::get_id()), 0u);

    bridge->cancel();
    EXPECT_EQ(await(firstDone ? second : first).code, kAborted);
}

// Destruction on an owner io_context that the test turns by hand, so that the owner's outstanding work shows.
class SerialBridgeDestructionTest : public ::testing::Test
{
public:
    // No thread runs this context, so handlers wait until a test calls run_for and then run on the
    // test thread. That is why they can change plain local variables without a lock.
    boost::asio::io_context owner;
    boost::shared_ptr<ScriptedSerialPort> port = boost::make_shared<ScriptedSerialPort>();
};

TEST_F(SerialBridgeDestructionTest, DestroyingEndsRunningReadsAndDropsQueuedOperations)
{
    // Taken before the bridge exists, so its worker threads count as extra until they are gone.
    const std::size_t threadsBefore = processThreadCount();
    auto bridge = std::make_unique<SerialBridge>(owner);
    bridge->setAdapter(port);

    std::vector<boost::system::error_code> readCodes;
    for (int i = 0; i < 2; ++i)
        bridge->asyncRead(4, kNoSerialDeadline,
                          [&readCodes](const boost::system::error_code& code, std::vector<char>)
                          { readCodes.push_back(code); });
    // With both workers held by reads, the two operations started next are certain to stay in the
    // queue.
    ASSERT_TRUE(port->waitForReceivingThreads(2));

    auto sentinel = std::make_shared<int>(0);
    int queuedCalls = 0;
    bridge->asyncWrite(bytes({1}), [sentinel, &queuedCalls](const boost::system::error_code&) { ++queuedCalls; });
    bridge->asyncCollect(1, kNoSerialDeadline,
                         [sentinel, &queuedCalls](const boost::system::error_code&, std::vector<char>)
                         { ++queuedCalls; });
    // One reference is the local variable and one belongs to each queued handler. The count falls
    // back to 1 only when both handlers have been destroyed.
    EXPECT_EQ(sentinel.use_count(), 3);

    const auto destroyedAt = std::chrono::steady_clock::now();
    bridge.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - destroyedAt, milliseconds(2000));
    EXPECT_TRUE(threadCountSettlesAt(threadsBefore));
    EXPECT_EQ(sentinel.use_count(), 1) << "queued operations are dropped with their handlers";

    // Every operation has released its work on the owner: the loop runs the two completions and runs dry.
    owner.run_for(std::chrono::seconds(10));
    // run_for returns early when no work is left and marks the context stopped; after a mere
    // timeout stopped() would be false. An operation that kept its work on the owner would show up
    // here.
    EXPECT_TRUE(owner.stopped());
    EXPECT_EQ(readCodes, std::vector<boost::system::error_code>(2, kAborted));
    EXPECT_EQ(queuedCalls, 0);
    EXPECT_TRUE(port->sendCalls().empty());
    EXPECT_EQ(port.use_count(), 1) << "the bridge let go of the port";
}

TEST_F(SerialBridgeDestructionTest, BridgesLeaveNoThreadsBehind)
{
    const std::size_t threadsBefore = processThreadCount();
    int completions = 0;
    for (int i = 0; i < 200; ++i)
    {
        // Each bridge is destroyed at the end of its round, close to the start of a read with a 1
        // ms deadline, so destruction can meet the read at different stages.
        SerialBridge bridge(owner);
        bridge.setAdapter(port);
        bridge.asyncRead(1, deadlineIn(milliseconds(1)),
                         [&completions](const boost::system::error_code&, std::vector<char>) { ++completions; });
    }
    EXPECT_TRUE(threadCountSettlesAt(threadsBefore));
    // Completions already posted run only now, after their bridges are gone.
    owner.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(owner.stopped());
    // An upper bound, because timing decides how many reads got far enough to complete.
    EXPECT_LE(completions, 200) << "a read completes at most once; dropped ones never";
}
} // namespace
