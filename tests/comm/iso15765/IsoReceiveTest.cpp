/*
 * Drives the receiving half of the ISO 15765 transport with hand-built frames and checks what
 * reaches a waiting caller. A test makes a layer for one frame length, queues an indication wait,
 * feeds frames as the peer, then reads the wait's outcome and the requests given to the packet
 * layer, where flow controls appear. Consecutive frames are held until the flow control is
 * confirmed, so the order of feeding and confirming matters. A broken sequence or a timeout ends
 * the wait with an error confirmation, while malformed or stray frames leave it open for the next
 * good message.
 */
#include "IsoFixture.h"

namespace
{
// Flow status 0 means continue to send, and block size 0 with separation time 0 lets the peer send
// the rest of the message without another flow control. The 0xFF bytes pad the frame to 8.
const Bytes kFlowControlSent = {0x30, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

class IsoReceive : public IsoFixture
{
public:
    // Starts listening with an indication wait that the test reads later.
    std::shared_ptr<Outcome> listen()
    {
        auto outcome = wait(0);
        settle();
        return outcome;
    }

    // The ASSERT macros return from this helper only, so the calling test runs on after a failure
    // here.
    static void expectIndication(const Outcome& outcome, const Bytes& data)
    {
        ASSERT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.code) << outcome.code.message();
        ASSERT_TRUE(outcome.unit);
        EXPECT_EQ(outcome.unit->mType, NetDataUnit::Indication);
        EXPECT_EQ(outcome.unit->mTA, kLocal);
        EXPECT_EQ(outcome.unit->mSA, kPeer);
        EXPECT_EQ(outcome.unit->mData, data);
    }

    // Checks the flow control that answers a first frame and confirms it.
    void expectAndConfirmFlowControl(std::size_t count)
    {
        // The count is a running total since make(), not the number of new requests: a test that
        // restarts a message passes 2 for its second flow control.
        ASSERT_EQ(packets->requests().size(), count);
        EXPECT_EQ(lastFrame()->mData, kFlowControlSent);
        EXPECT_EQ(lastFrame()->mTA, kPeer) << "the flow control goes back to the sender";
        EXPECT_EQ(lastFrame()->mSA, kLocal);
        // Until this confirmation the session buffers consecutive frames instead of adding them to
        // the message.
        confirmFrame();
    }
};
} // namespace

TEST_F(IsoReceive, SingleFramesGiveTheirDataAndIgnorePadding)
{
    // In a short frame the low nibble of the first byte is the length. The 64-byte layer's case
    // uses the escape form: 0x00, then 0x14 for 20 bytes, with data from the third byte on. Its 2
    // header bytes, 20 data bytes and 2 fill bytes make 24, a valid CAN FD length.
    const struct
    {
        std::size_t maxPacketSize;
        Bytes frame;
        Bytes data;
    } cases[] = {
        {8, {0x03, 0x11, 0x22, 0x33, 0xFF, 0xFF, 0xFF, 0xFF}, {0x11, 0x22, 0x33}},
        {64, concat(concat({0x00, 0x14}, pattern(20)), fill(2)), pattern(20)},
        {8, {0x07, 1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7}},
    };
    for (const auto& test : cases)
    {
        make(test.maxPacketSize);
        auto outcome = listen();
        feed(test.frame);
        expectIndication(*outcome, test.data);
        EXPECT_TRUE(packets->requests().empty());
    }
}

TEST_F(IsoReceive, SingleFramesWhoseLengthDoesNotFitAreIgnored)
{
    // Read as an escape, the first case would announce a single byte, which the frame does carry,
    // so it is not refused for lack of data. The last case announces 0x30, which is 48 bytes, and
    // carries 20.
    const Bytes cases[] = {
        {0x00, 1, 2, 3, 4, 5, 6, 7},                        // escape in a classic frame
        {0x05, 1, 2, 3},                                    // announces more than it carries
        concat(concat({0x00, 0x00}, pattern(10)), fill(0)), // escape announcing no data
        concat({0x00, 0x30}, pattern(20)),                  // escape announcing more than it carries
    };
    for (const Bytes& frame : cases)
    {
        make(64);
        auto outcome = listen();
        feed(frame);
        EXPECT_EQ(outcome->calls, 0) << "nothing is reported";
        EXPECT_TRUE(logged("[NET15765-2]:Incorrect number of bytes received."));
        // The session goes on: a good frame after it is taken.
        feed({0x01, 0x42});
        expectIndication(*outcome, {0x42});
    }
}

TEST_F(IsoReceive, FirstFrameIsAnsweredAndConsecutiveFramesCompleteTheMessage)
{
    make(8);
    const Bytes data = pattern(20);
    auto outcome = listen();
    // 0x10 0x14 announces 20 bytes. The first frame carries 6, which leaves 14: exactly two
    // consecutive frames of 7.
    feed(concat({0x10, 0x14}, Bytes(data.begin(), data.begin() + 6)));
    expectAndConfirmFlowControl(1);
    feed(concat({0x21}, Bytes(data.begin() + 6, data.begin() + 13)));
    EXPECT_EQ(outcome->calls, 0);
    feed(concat({0x22}, Bytes(data.begin() + 13, data.end())));
    expectIndication(*outcome, data);
    EXPECT_EQ(packets->requests().size(), 1u) << "one flow control only";
}

TEST_F(IsoReceive, ConsecutiveFrameTakesOnlyTheMissingBytes)
{
    make(8);
    const Bytes data = pattern(9);
    auto outcome = listen();
    feed(concat({0x10, 0x09}, Bytes(data.begin(), data.begin() + 6)));
    expectAndConfirmFlowControl(1);
    // Six of the 9 bytes are already there, so three are missing. The four bytes after them are
    // not the usual 0xFF, so they would show up in the data if they were taken.
    feed({0x21, data[6], data[7], data[8], 0xAA, 0xBB, 0xCC, 0xDD});
    expectIndication(*outcome, data);
}

TEST_F(IsoReceive, ConsecutiveFramesBeforeTheFlowControlsConfirmationAreHeld)
{
    make(8);
    const Bytes data = pattern(20);
    auto outcome = listen();
    // The flow control for this first frame is left unconfirmed on purpose, so both consecutive
    // frames arrive while it is still in flight.
    feed(concat({0x10, 0x14}, Bytes(data.begin(), data.begin() + 6)));
    feed(concat({0x21}, Bytes(data.begin() + 6, data.begin() + 13)));
    feed(concat({0x22}, Bytes(data.begin() + 13, data.end())));
    EXPECT_EQ(outcome->calls, 0);
    EXPECT_TRUE(logged("[NET15765-3]:PDU buffered by receive session - still waiting for ackn of last transmit."));
    // The confirmation alone completes the message: the held frames are replayed in order and
    // nothing more is fed.
    expectAndConfirmFlowControl(1);
    expectIndication(*outcome, data);
}

TEST_F(IsoReceive, MessageHeldBehindTheCompletedOneIsNotLost)
{
    make(8);
    const Bytes data = pattern(9);
    auto outcome = listen();
    feed(concat({0x10, 0x09}, Bytes(data.begin(), data.begin() + 6)));
    feed({0x21, data[6], data[7], data[8]});
    // This single frame is queued behind the consecutive frame that completes the first message,
    // so the replay meets it when that message is already finished.
    feed({0x02, 0x51, 0x52});
    expectAndConfirmFlowControl(1);
    expectIndication(*outcome, data);
    // One wait takes one message. The single frame has to outlive the session that held it and be
    // delivered to a wait queued later.
    auto next = wait(0);
    settle();
    expectIndication(*next, {0x51, 0x52});
}

TEST_F(IsoReceive, SecondFirstFrameRestartsTheReassembly)
{
    make(8);
    const Bytes first = pattern(20, 1);
    const Bytes second = pattern(10, 2);
    auto outcome = listen();
    feed(concat({0x10, 0x14}, Bytes(first.begin(), first.begin() + 6)));
    expectAndConfirmFlowControl(1);
    feed(concat({0x21}, Bytes(first.begin() + 6, first.begin() + 13)));
    // At this point 13 of the first message's 20 bytes are in. The new first frame discards them
    // and starts the sequence again at 1, so 0x21 is right for the next frame.
    feed(concat({0x10, 0x0A}, Bytes(second.begin(), second.begin() + 6)));
    expectAndConfirmFlowControl(2);
    feed(concat(concat({0x21}, Bytes(second.begin() + 6, second.end())), fill(3)));
    expectIndication(*outcome, second);
}

TEST_F(IsoReceive, FirstFrameAnnouncingNoMoreThanItCarriesIsIgnored)
{
    make(8);
    auto outcome = listen();
    // Announced lengths of 5 and 6 both fit into the 6 data bytes of the first frame, so there
    // would be nothing left for a consecutive frame to bring.
    feed({0x10, 0x05, 1, 2, 3, 4, 5, 6});
    feed({0x10, 0x06, 1, 2, 3, 4, 5, 6});
    EXPECT_TRUE(packets->requests().empty()) << "no flow control";
    // Consecutive frames after it belong to no message.
    for (int i = 0; i < 20; ++i)
    {
        // The sequence nibble runs from 1 to 15 and then starts at 1 again. A session wrongly left
        // open and expecting 1 would accept the first of these frames.
        feed({static_cast<unsigned char>(0x21 + i % 15), 7, 8, 9, 10, 11, 12, 13});
    }
    EXPECT_EQ(outcome->calls, 0);
    EXPECT_TRUE(packets->requests().empty());
}

TEST_F(IsoReceive, ConsecutiveFrameWithoutAMessageUnderWayIsIgnored)
{
    make(8);
    auto outcome = listen();
    feed({0x21, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(outcome->calls, 0) << "a stray consecutive frame is no message";

    // Nor after a message has ended.
    feed({0x02, 0x50, 0x01});
    expectIndication(*outcome, {0x50, 0x01});
    auto next = wait(0);
    settle();
    feed({0x22, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(next->calls, 0);
}

TEST_F(IsoReceive, BrokenSequenceDropsTheMessageWithAnErrorConfirmation)
{
    const Bytes data = pattern(40);
    // Part n covers data bytes 6 + 7n up to 13 + 7n. Part 3 ends at byte 34, but part 4 would end
    // at 41 and read past the 40 bytes, so the cases stay at part 3 or below.
    const auto cf = [&](unsigned char sequence, std::size_t part)
    {
        return concat({static_cast<unsigned char>(0x20 | sequence)},
                      Bytes(data.begin() + 6 + 7 * part, data.begin() + 13 + 7 * part));
    };
    // The receiver expects 1 first, then 2. The cases break this with a second 1, with a 3 in
    // place of the 2, and with a 0 at the start; the frames that follow check that the message is
    // not picked up again.
    const struct
    {
        const char* name;
        std::vector<Bytes> frames;
    } cases[] = {
        {"repeated", {cf(1, 0), cf(1, 0), cf(2, 1), cf(3, 2)}},
        {"lost", {cf(1, 0), cf(3, 2), cf(4, 3)}},
        {"starts at 0", {cf(0, 0), cf(1, 1), cf(2, 2)}},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.name);
        make(8);
        auto outcome = listen();
        feed(concat({0x10, 40}, Bytes(data.begin(), data.begin() + 6)));
        expectAndConfirmFlowControl(1);
        for (const Bytes& frame : test.frames)
        {
            feed(frame);
        }
        // The report carries the addresses of the offending consecutive frame, with the peer as
        // source. The timeout tests expect them the other way round.
        expectConfirmation(*outcome, NetDataUnit::Error, kLocal, kPeer);
        EXPECT_TRUE(logged("[NET15765-1]:Wrong sequence number."));
        auto next = wait(0);
        settle();
        EXPECT_EQ(next->calls, 0) << "no message follows the broken one";
    }
}

TEST_F(IsoReceive, NoConsecutiveFrameWithinNCrAfterTheFlowControlsConfirmation)
{
    make(8);
    auto outcome = listen();
    feed({0x10, 0x14, 1, 2, 3, 4, 5, 6});
    expectAndConfirmFlowControl(1);
    ASSERT_TRUE(runUntil([&] { return outcome->calls > 0; }));
    // N_Cr was started by the flow control: its addresses are those of the report.
    expectConfirmation(*outcome, NetDataUnit::Error, kPeer, kLocal);
    EXPECT_TRUE(logged("[NET15765-1]:N_Cr timeout."));
    // The confirmation ended the wait for N_Ar, so of the two timers just N_Cr may expire here.
    EXPECT_FALSE(logged("[NET15765-1]:N_Ar timeout."));
}

TEST_F(IsoReceive, UnconfirmedFlowControlEndsWithNAr)
{
    make(8);
    auto outcome = listen();
    feed({0x10, 0x14, 1, 2, 3, 4, 5, 6});
    feed({0x21, 7, 8, 9, 10, 11, 12, 13}); // held: N_Cr has not started
    ASSERT_TRUE(runUntil([&] { return outcome->calls > 0; }));
    expectConfirmation(*outcome, NetDataUnit::Error, kPeer, kLocal);
    EXPECT_TRUE(logged("[NET15765-1]:N_Ar timeout."));
    EXPECT_FALSE(logged("[NET15765-1]:N_Cr timeout."));

    // The late confirmation changes nothing.
    confirmFrame();
    // The consecutive frame held earlier is dropped with its session, so a new wait must not
    // receive anything from it.
    auto next = wait(0);
    settle();
    EXPECT_EQ(next->calls, 0);
}

TEST_F(IsoReceive, FailedFlowControlDropsTheMessageSilently)
{
    make(8);
    auto outcome = listen();
    feed({0x10, 0x14, 1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(packets->confirm(systemCode(EIO), nullptr));
    settle();
    // The wait is still pending after the failure, which is why the same outcome can take the
    // single frame below.
    EXPECT_EQ(outcome->calls, 0) << "the failure is not the loader's message";
    EXPECT_TRUE(logged("[NET15765-2]:pretty fatal error..."));
    // The key takes a new message.
    feed({0x01, 0x99});
    expectIndication(*outcome, {0x99});
}
