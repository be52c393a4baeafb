// Frames through an open SocketCAN adapter on the fake CAN kernel: lengths, confirmation by echo or at
// once, what reaches the received queue, and the faults of the bus and the socket.
#include "SocketCanFixture.h"

#include <linux/can.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// An upper limit, not a pause: a wait ends as soon as a message arrives, so the full ten seconds
// are spent only when a test is failing.
constexpr unsigned int kWaitMs = 10000;

// Polls `condition` until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

} // namespace

class SocketCanTransfer : public SocketCanFixture
{
protected:
    // An empty bitTiming leaves the parameter unset. A failed open is reported with the text of
    // error 1, but the adapter is still returned and the test goes on.
    SocketCanAdapter& openAdapter(const std::string& bitTiming = "")
    {
        auto& can = make();
        if (!bitTiming.empty())
        {
            EXPECT_TRUE(can.setParameter("bit_timing", bitTiming));
        }
        EXPECT_TRUE(can.open()) << errorText(1);
        return can;
    }

    // Null means that no confirmation came in time. Shared pointers compare by address, so a test
    // that compares the result with the message it sent checks for the same object, not for equal
    // content.
    boost::shared_ptr<CanMessage> nextSent(unsigned int timeoutMs = kWaitMs)
    {
        boost::shared_ptr<CanMessage> message;
        adapter->getSentMessage(message, timeoutMs);
        return message;
    }

    boost::shared_ptr<CanMessage> nextReceived(unsigned int timeoutMs = kWaitMs)
    {
        boost::shared_ptr<CanMessage> message;
        adapter->getReceivedMessage(message, timeoutMs);
        return message;
    }
};

TEST_F(SocketCanTransfer, ClassicAndFdLengths)
{
    auto& can = openAdapter();
    EXPECT_TRUE(can.sendMessage(frame(0x10, std::vector<unsigned char>(8, 0xAB)), 0));
    // A classic frame carries at most 8 bytes. The refusal leaves a general text under code 2 and
    // one with the actual length under code 1.
    EXPECT_FALSE(can.sendMessage(frame(0x10, std::vector<unsigned char>(9, 0xAB)), 0));
    EXPECT_EQ(can.getErrorCode(), 2);
    EXPECT_EQ(errorText(2), "Invalid CAN message length.");
    EXPECT_EQ(errorText(1), "A CAN frame cannot carry 9 bytes.");
    ASSERT_TRUE(kernel.waitForWritten(1));
    EXPECT_EQ(kernel.written()[0].size(), 16u);
    can.close();

    // The timing is changed while the adapter is closed, and the next open uses it: the data rate
    // after the slash turns on CAN FD.
    ASSERT_TRUE(can.setParameter("bit_timing", "500000/2000000"));
    ASSERT_TRUE(can.open());
    EXPECT_TRUE(can.sendMessage(frame(0x18DA10F1, std::vector<unsigned char>(12, 0x5A), true), 0));
    // CAN FD lengths above 8 go in steps (12, 16, 20, 24, 32, 48, 64), so 12 is accepted above and
    // 13 is refused.
    EXPECT_FALSE(can.sendMessage(frame(0x10, std::vector<unsigned char>(13, 0)), 0));
    // Opening again made a new socket, which cleared the list of written frames, so the count
    // starts from 1 and index 0 is the 12-byte frame.
    ASSERT_TRUE(kernel.waitForWritten(1));
    const auto written = kernel.written()[0];
    ASSERT_EQ(written.size(), 72u);
    canfd_frame sent{};
    std::memcpy(&sent, written.data(), written.size());
    EXPECT_EQ(sent.can_id, 0x18DA10F1u | CAN_EFF_FLAG);
    EXPECT_EQ(sent.len, 12);
    EXPECT_EQ(sent.flags, CANFD_BRS);
    EXPECT_EQ(sent.data[11], 0x5A);
    EXPECT_EQ(sent.data[12], 0);
}

TEST_F(SocketCanTransfer, WithoutRecentEchoesAFrameIsConfirmedByItsEcho)
{
    kernel.setEcho(canfake::EchoMode::Withhold);
    auto& can = openAdapter();
    const auto a = frame(0x100, {1});
    const auto b = frame(0x101, {2});
    const auto c = frame(0x102, {3});
    for (const auto& message : {a, b, c})
        ASSERT_TRUE(can.sendMessage(message, 0));
    ASSERT_TRUE(kernel.waitForWritten(3));
    // Nothing is expected here, so the wait is cut to 100 ms instead of the usual ten seconds.
    EXPECT_EQ(nextSent(100), nullptr) << "written, but not echoed";

    // Only the third frame is echoed, yet all three are confirmed in the order sent: an echo also
    // confirms the frames written before it.
    kernel.releaseEcho(2);
    EXPECT_EQ(nextSent(), a);
    EXPECT_EQ(nextSent(), b);
    EXPECT_EQ(nextSent(), c);
    EXPECT_EQ(can.numReceivedMessagesAvailable(), 0) << "echoes never reach the received queue";

    // Echoes are fresh now: the next frame is confirmed when its write completes.
    const auto d = frame(0x103, {4});
    // The fake still withholds echoes, so this confirmation cannot come from an echo of d.
    ASSERT_TRUE(can.sendMessage(d, 0));
    EXPECT_EQ(nextSent(), d);
}

TEST_F(SocketCanTransfer, OnlyDataFramesOfOtherNodesAreReceived)
{
    openAdapter();
    // Packets arrive in the order they are injected. If 0x204, the last one, is the first to be
    // received, everything before it was dropped.
    kernel.injectFrame(0x200, {1, 2}, false, true);                      // an echo
    kernel.injectFrame(0x201 | CAN_RTR_FLAG, {});                       // a remote request
    kernel.injectFrame(0x202 | CAN_ERR_FLAG, {0, 0, 0, 0, 0, 0, 0, 0}); // an error frame
    kernel.inject(canfake::Bytes(20, 0x33));                             // neither 16 nor 72 bytes
    // This travels as the tag byte alone, so the adapter's read returns 0 bytes.
    kernel.inject(canfake::Bytes{});
    canfd_frame tooLong{};
    tooLong.can_id = 0x203;
    // One more than the 64 data bytes of a CAN FD frame. The packet itself has the right size of
    // 72 bytes, so only the length field can give it away.
    tooLong.len = 65;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&tooLong);
    kernel.inject(canfake::Bytes(bytes, bytes + CANFD_MTU));
    // The length field says 12, but a 16-byte classic frame has room for 8 data bytes. The adapter
    // must cut the length to 8 and not drop the frame.
    kernel.injectFrame(0x204, std::vector<std::uint8_t>(12, 0x77)); // classic len above 8

    const auto received = nextReceived();
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->mId, 0x204u);
    EXPECT_EQ(received->mLength, 8u);
    EXPECT_FALSE(received->mExtended);
    EXPECT_EQ(received->mData[7], 0x77);
    EXPECT_EQ(nextReceived(0), nullptr);
}

TEST_F(SocketCanTransfer, TheAcceptanceFilterPassesOnlyItsIdentifierKind)
{
    auto& can = make();
    // The fake records filter options but does not apply them, so the adapter itself has to drop
    // the frames. With mask 0x7FF, 0x124 differs from 0x123 in its low bits, and the extended
    // frame has the right number but the wrong kind.
    ASSERT_TRUE(can.setAcceptanceFilter(0, 0x123, 0x7FF, false));
    ASSERT_TRUE(can.open());
    kernel.injectFrame(0x124, {1});
    kernel.injectFrame(0x123 | CAN_EFF_FLAG, {2});
    kernel.injectFrame(0x123, {3});
    kernel.injectFrame(0x5A5, {4});
    const auto received = nextReceived();
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->mId, 0x123u);
    EXPECT_EQ(received->mData[0], 3);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(nextReceived(0), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "a time-out of 0 does not wait";
}

TEST_F(SocketCanTransfer, TheEchoFilterIsSetAgainOnlyForANewIdentifier)
{
    auto& can = openAdapter();
    // Waiting for each confirmation makes sure that a frame has been dealt with before the next
    // identifier is used.
    for (unsigned int id : {0x10u, 0x10u, 0x10u, 0x11u})
    {
        ASSERT_TRUE(can.sendMessage(frame(id, {1}), 0));
        ASSERT_NE(nextSent(), nullptr);
    }
    const auto calls = kernel.calls();
    // 16 is the option's size in bytes, room for two can_filter entries, so filter calls of
    // another size are not counted. The expected two are the first 0x10 and the change to 0x11;
    // the repeated 0x10 adds none.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "setsockopt CAN_RAW_FILTER 16"), 2);
}

TEST_F(SocketCanTransfer, AFullTransmitQueueRefusesWithoutAnError)
{
    // No write succeeds, so accepted frames pile up in the adapter's queue. The limit of 2000 ends
    // the loop even if nothing is ever refused.
    kernel.failWrites(ENOBUFS);
    auto& can = openAdapter();
    int accepted = 0;
    while (accepted < 2000 && can.sendMessage(frame(0x10, {1}), 0))
        ++accepted;
    EXPECT_GE(accepted, 1024);
    EXPECT_LE(accepted, 1025) << "one frame may be in its write already";
    // A full queue is shown only by the false result; the host may try again later.
    EXPECT_EQ(can.getErrorCode(), 0);
}

TEST_F(SocketCanTransfer, AWriteRetriedForASecondFails)
{
    kernel.failWrites(ENOBUFS);
    auto& can = openAdapter();
    // Taken before the frame is handed over, so the measured time covers the whole retry period
    // and cannot come out shorter than it.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(can.sendMessage(frame(0x10, {1}), 0));
    ASSERT_TRUE(eventually([&] { return can.getErrorCode() == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(errorText(1), "CAN frame write failed: No buffer space available.");
    // A frame whose write failed is never reported as sent.
    EXPECT_EQ(nextSent(0), nullptr);

    // The adapter sends again without being reopened, unlike after a failed read.
    kernel.failWrites(0);
    const auto next = frame(0x11, {2});
    ASSERT_TRUE(can.sendMessage(next, 0));
    EXPECT_EQ(nextSent(), next);
}

TEST_F(SocketCanTransfer, UnansweredFramesStopTheSender)
{
    kernel.setEcho(canfake::EchoMode::Withhold);
    auto& can = openAdapter();
    // With echoes withheld, 32 frames may await their answer; the next one is refused with code 3.
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(can.sendMessage(frame(0x10, {std::uint8_t(i)}), 0)) << i;
    ASSERT_TRUE(kernel.waitForWritten(32));
    EXPECT_FALSE(can.sendMessage(frame(0x10, {99}), 0));
    EXPECT_EQ(can.getErrorCode(), 3);
    EXPECT_EQ(errorText(3), "CAN frame not acknowledged on the bus.");
    can.close();

    // Opening again starts with no frames outstanding. This part reaches the same error through
    // the age of a single frame instead of the number of frames.
    ASSERT_TRUE(can.open());
    ASSERT_TRUE(can.sendMessage(frame(0x10, {1}), 0));
    ASSERT_TRUE(kernel.waitForWritten(1));
    std::this_thread::sleep_for(1100ms); // the oldest frame must age past the one second it may wait
    EXPECT_FALSE(can.sendMessage(frame(0x10, {2}), 0));
    EXPECT_EQ(can.getErrorCode(), 3);
    EXPECT_TRUE(can.sendMessage(frame(0x10, {3}), 0)) << "the expired records were dropped";
}

TEST_F(SocketCanTransfer, AfterAFailedReadNothingMoreIsSent)
{
    auto& can = openAdapter();
    kernel.failReads(EIO);
    // The failed read is noticed on the adapter's own thread, so some sends may still be accepted
    // before the first refusal.
    ASSERT_TRUE(eventually([&] { return !can.sendMessage(frame(0x10, {1}), 0); }));
    EXPECT_EQ(can.getErrorCode(), 1);
    // The errno comes from the read, but it is reported with the write text because a refused send
    // brings it up.
    EXPECT_EQ(errorText(1), "CAN frame write failed: Input/output error.");
    can.close();
    // Only a new open, with its new socket, ends this state.
    ASSERT_TRUE(can.open());
    const auto next = frame(0x11, {2});
    ASSERT_TRUE(can.sendMessage(next, 0));
    EXPECT_EQ(nextSent(), next);
}

TEST_F(SocketCanTransfer, ImmediateConfirmationConfirmsAWriteThatFails)
{
    auto& can = make();
    ASSERT_TRUE(can.setParameter("issue_immediate_ackn", "yes"));
    ASSERT_TRUE(can.open());
    kernel.failWrites(EIO);
    const auto message = frame(0x10, {1});
    ASSERT_TRUE(can.sendMessage(message, 0));
    // The confirmation arrives although the write cannot succeed, so in this mode it says nothing
    // about the bus. The failure shows up separately as error 1.
    EXPECT_EQ(nextSent(), message);
    ASSERT_TRUE(eventually([&] { return can.getErrorCode() == 1; }));
    EXPECT_EQ(errorText(1), "CAN frame write failed: Input/output error.");
}

TEST_F(SocketCanTransfer, TheTraceHoldsFramesAndTheClose)
{
    auto& can = make();
    ASSERT_TRUE(can.setParameter("log_file", tracePath()));
    ASSERT_TRUE(can.open());
    ASSERT_TRUE(can.sendMessage(frame(0x10, {1}), 0));
    // Waiting for the confirmation, and below for the received frame, makes sure both events have
    // happened before close() ends the trace.
    ASSERT_NE(nextSent(), nullptr);
    kernel.injectFrame(0x20, {2});
    ASSERT_NE(nextReceived(), nullptr);
    can.close();
    const std::string trace = readTrace();
    for (const char* line : {"Tx req: Msg ID: 0x10, len: 1", "Tx conf: Msg ID: 0x10", "Rx ind: Msg ID: 0x20", "closed"})
        EXPECT_NE(trace.find(line), std::string::npos) << line << " in\n" << trace;
}

TEST_F(SocketCanTransfer, StandardOutputStaysFreeOfTheTrace)
{
    auto& can = make();
    // The value names a stream, not a file. The trace must then go to standard error, which leaves
    // standard output to the host.
    ASSERT_TRUE(can.setParameter("log_file", "std::cout"));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(can.open());
    can.close();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("closed"), std::string::npos) << out;
    EXPECT_NE(err.find("closed"), std::string::npos) << err;
}

TEST_F(SocketCanTransfer, HostThreadsSendAndReceiveWhileTheIoThreadRuns)
{
    // As an interface's transmit queue does, the fake holds back writes while 8 frames await their echo:
    // echoes then keep up with writes, and the tracker never holds 32 frames.
    kernel.limitUnechoedFrames(8);
    auto& can = openAdapter();
    constexpr int kPerSender = 150;
    constexpr int kForeign = 100;
    // At most 16 frames between sendMessage and their confirmation.
    std::mutex windowMutex;
    std::condition_variable windowChanged;
    int inFlight = 0;
    // A frame is counted before it is sent, so its confirmation cannot lower the count first. The
    // lock is released before sendMessage because the confirmations thread needs the same mutex. A
    // wait that runs out ends the sender, and the test then fails on the totals instead of
    // hanging.
    auto sender = [&](unsigned int id) {
        for (int i = 0; i < kPerSender; ++i)
        {
            std::unique_lock<std::mutex> lock(windowMutex);
            if (!windowChanged.wait_for(lock, 10s, [&] { return inFlight < 16; }))
                return;
            ++inFlight;
            lock.unlock();
            EXPECT_TRUE(can.sendMessage(frame(id, {std::uint8_t(i)}), 0));
        }
    };
    // A plain int is enough here and for received: one thread changes it, and the test reads it
    // only after joining that thread.
    int confirmed = 0;
    std::thread confirmations([&] {
        while (confirmed < 2 * kPerSender && nextSent() != nullptr)
        {
            ++confirmed;
            std::lock_guard<std::mutex> lock(windowMutex);
            --inFlight;
            // Both senders may be waiting for room in the window, so all of them are woken.
            windowChanged.notify_all();
        }
    });
    int received = 0;
    std::thread receiver([&] {
        while (received < kForeign && nextReceived() != nullptr)
            ++received;
    });
    std::thread first(sender, 0x100);
    std::thread second(sender, 0x200);
    for (int i = 0; i < kForeign; ++i)
        kernel.injectFrame(0x300, {std::uint8_t(i)});
    first.join();
    second.join();
    confirmations.join();
    receiver.join();
    EXPECT_EQ(confirmed, 2 * kPerSender);
    EXPECT_EQ(received, kForeign);
    EXPECT_EQ(can.getErrorCode(), 0);
}
