/*
 * Checks the sending half of the ISO 15765 transport: how a message is cut into frames, how the
 * peer's flow control is judged, and how a send ends. A test sends data, confirms the frames given
 * to the packet layer and feeds flow controls as the peer. After a first frame the session needs
 * both its confirmation and a flow control before consecutive frames go out. A refused flow
 * control, a failed frame or a timeout ends the send with an error confirmation, and the tests
 * check that a send is not reported twice.
 */
#include "IsoFixture.h"

namespace
{
// A flow control as the peer sends it back to the loader.
const Bytes kContinueToSend = {0x30, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

class IsoTransmit : public IsoFixture
{
public:
    // Sends `data` against a well-behaved peer: confirms every frame and answers a first frame with a flow
    // control. Returns the frames that went out.
    std::vector<Bytes> transmit(const Bytes& data, std::shared_ptr<Outcome>& outcome)
    {
        outcome = send(data);
        settle();
        // The loop also stops when no request is in flight, so a session that gets stuck shows up
        // as missing frames in the caller's comparison and not as a hang.
        while (outcome->calls == 0 && packets->pendingRequests() > 0)
        {
            // A high nibble of 1 marks a first frame. Escaped single frames start with 0x00 and
            // consecutive frames with 0x2n, so neither is answered.
            const bool firstFrame = (lastFrame()->mData[0] & 0xF0) == 0x10;
            confirmFrame();
            if (firstFrame)
            {
                feed(kContinueToSend, kLocal, kPeer);
            }
        }
        return sentFrames();
    }
};

struct FrameCase
{
    std::size_t maxPacketSize;
    std::size_t length;
    std::vector<Bytes> frames; // built from pattern(length)
};

// The lengths sit on the borders between frame forms. With 8-byte frames, 7 bytes fit a single
// frame and 8 need two. With 64-byte frames, 7 still use the short form, 8 to 62 the escape form,
// and 63 are split into 62 and 1.
std::vector<FrameCase> frameCases()
{
    const auto d = [](std::size_t from, std::size_t to) // data bytes [from, to)
    {
        // The slices come from a 64-byte pattern while the test sends pattern(length), so the
        // vectors hold only as long as a shorter pattern is a prefix of a longer one.
        const Bytes all = IsoFixture::pattern(64);
        return Bytes(all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to));
    };
    using F = IsoFixture;
    // Padding goes up to the next valid frame length and never below 8. For 20 bytes, 2 header
    // bytes and the data make 22, so 2 fill bytes bring it to 24. A last consecutive frame with
    // one byte takes 6 fill bytes to reach 8.
    return {
        {8, 7, {F::concat({0x07}, d(0, 7))}},
        {8, 8, {F::concat({0x10, 0x08}, d(0, 6)), F::concat(F::concat({0x21}, d(6, 8)), F::fill(5))}},
        {64, 7, {F::concat({0x07}, d(0, 7))}},
        {64, 8, {F::concat(F::concat({0x00, 0x08}, d(0, 8)), F::fill(2))}},
        {64, 20, {F::concat(F::concat({0x00, 0x14}, d(0, 20)), F::fill(2))}},
        {64, 62, {F::concat({0x00, 0x3E}, d(0, 62))}},
        {64, 63, {F::concat({0x10, 0x3F}, d(0, 62)), F::concat(F::concat({0x21}, d(62, 63)), F::fill(6))}},
        // Frame lengths between classic and 64 pad to the next CAN FD length.
        {20, 17, {F::concat(F::concat({0x00, 0x11}, d(0, 17)), F::fill(1))}},
        {12, 11, {F::concat({0x10, 0x0B}, d(0, 10)), F::concat(F::concat({0x21}, d(10, 11)), F::fill(6))}},
    };
}
} // namespace

TEST_F(IsoTransmit, FramesMatchTheHandCheckedVectors)
{
    for (const FrameCase& test : frameCases())
    {
        SCOPED_TRACE("frame length " + std::to_string(test.maxPacketSize) + ", " + std::to_string(test.length) +
                     " bytes");
        make(test.maxPacketSize);
        std::shared_ptr<Outcome> outcome;
        EXPECT_EQ(transmit(pattern(test.length), outcome), test.frames);
        expectConfirmation(*outcome, NetDataUnit::Ok, kPeer, kLocal);
        for (const auto& frame : packets->requests())
        {
            EXPECT_EQ(frame->mType, PacketDataUnit::Request);
            EXPECT_EQ(frame->mTA, kPeer);
            EXPECT_EQ(frame->mSA, kLocal);
        }
        // Gives a second report the chance to arrive before the count is checked again.
        settle();
        EXPECT_EQ(outcome->calls, 1);
    }
}

TEST_F(IsoTransmit, LongestMessageRunsSequenceNumbersRoundAndEndsWithOnePaddedByte)
{
    make(8);
    // 4095 is 0xFFF, the most a 12-bit length can announce. After 6 bytes in the first frame 4089
    // remain, which is 584 times 7 plus 1, hence 585 consecutive frames and a single byte in the
    // last.
    const Bytes data = pattern(4095);
    std::shared_ptr<Outcome> outcome;
    const std::vector<Bytes> frames = transmit(data, outcome);
    expectConfirmation(*outcome, NetDataUnit::Ok, kPeer, kLocal);

    ASSERT_EQ(frames.size(), 1u + 585u);
    EXPECT_EQ(frames[0], concat({0x1F, 0xFF}, Bytes(data.begin(), data.begin() + 6)));
    Bytes carried(frames[0].begin() + 2, frames[0].end());
    for (std::size_t i = 1; i < frames.size(); ++i)
    {
        ASSERT_EQ(frames[i].size(), 8u);
        // The sequence number has 4 bits: frame 15 starts with 0x2F, frame 16 with 0x20, and the
        // last one, 585, with 0x29.
        ASSERT_EQ(frames[i][0], 0x20 | (i % 16)) << "frame " << i;
        carried.insert(carried.end(), frames[i].begin() + 1, frames[i].end());
    }
    EXPECT_EQ(frames.back(), concat({static_cast<unsigned char>(0x20 | (585 % 16)), data.back()}, fill(6)));
    // The collected bytes still include the 6 fill bytes of the last frame: 6 + 585 * 7 is 4101,
    // cut here to 4095.
    carried.resize(data.size());
    EXPECT_EQ(carried, data);
}

TEST_F(IsoTransmit, RefusedFlowControlEndsTheMessageWithError)
{
    // The answers 0x70, 0xB0 and 0xF0 share bits with the flow control type 0x30, so a test of
    // single bits instead of the whole high nibble would let some of them through. The answer of
    // two bytes lacks the separation time.
    const struct
    {
        Bytes answer;
        const char* line;
    } cases[] = {
        {{0x30, 0x05, 0x00}, "Only BS=0 supported."},
        {{0x30, 0x00, 0x14}, "Only STmin=0 supported."},
        {{0x31, 0x00, 0x00}, "FS_WT not supported."},
        {{0x32, 0x00, 0x00}, "FS_OVFLW."},
        {{0x33, 0x00, 0x00}, "FS_CTS expected."},
        {{0x70, 0x00, 0x00}, "Expected CF."},
        {{0xB0, 0x00, 0x00}, "Expected CF."},
        {{0xF0, 0x00, 0x00}, "Expected CF."},
        {{0x30, 0x00}, "Expected CF."},
        {{0x03, 0x11, 0x22, 0x33}, "Expected CF."}, // a single frame from the peer
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.line);
        make(8);
        // Several cases expect the same log line, so a line left from an earlier case would hide a
        // missing one.
        logLines.clear();
        auto outcome = send(pattern(20));
        settle();
        // With the first frame confirmed, the answer is judged at once and not buffered.
        confirmFrame();
        feed(test.answer);
        // The answer's addresses: the peer is its source.
        expectConfirmation(*outcome, NetDataUnit::Error, kLocal, kPeer);
        EXPECT_TRUE(logged(std::string("[NET15765-1]:") + test.line));
        EXPECT_EQ(packets->requests().size(), 1u) << "no consecutive frame after a refused flow control";
    }
}

TEST_F(IsoTransmit, FlowControlBeforeTheFirstFramesConfirmationIsHeldThenEvaluated)
{
    make(8);
    auto outcome = send(pattern(8));
    settle();
    feed(kContinueToSend);
    EXPECT_EQ(packets->requests().size(), 1u) << "the first frame is still in flight";
    EXPECT_TRUE(logged("[NET15765-3]:PDU buffered by transmit session - still waiting for ackn of last transmit."));

    confirmFrame();
    // No second flow control is fed: the confirmation releases the held one, which starts the
    // consecutive frame.
    ASSERT_EQ(packets->requests().size(), 2u);
    EXPECT_EQ(lastFrame()->mData, concat(concat({0x21}, Bytes{pattern(8)[6], pattern(8)[7]}), fill(5)));
    confirmFrame();
    expectConfirmation(*outcome, NetDataUnit::Ok, kPeer, kLocal);
}

TEST_F(IsoTransmit, FailedFrameEndsTheMessageOnceWithError)
{
    make(8);
    auto outcome = send(pattern(20));
    settle();
    ASSERT_TRUE(packets->confirm(systemCode(EIO), nullptr));
    settle();
    // No peer frame is involved, so the report has the addresses of the message that was sent.
    expectConfirmation(*outcome, NetDataUnit::Error, kPeer, kLocal);
    EXPECT_EQ(packets->requests().size(), 1u);
    // N_Bs was running for the flow control; it must not report a second time.
    net->cancel();
    EXPECT_TRUE(runDry());
    EXPECT_EQ(outcome->calls, 1);
}

TEST_F(IsoTransmit, NoFlowControlWithinNBsEndsTheMessage)
{
    make(8);
    auto outcome = send(pattern(20));
    settle();
    confirmFrame();
    ASSERT_TRUE(runUntil([&] { return outcome->calls > 0; }));
    expectConfirmation(*outcome, NetDataUnit::Error, kPeer, kLocal);
    EXPECT_TRUE(logged("[NET15765-1]:N_Bs timeout."));

    // The key is free again, and a late flow control goes to a receive session, which ignores it.
    feed(kContinueToSend);
    EXPECT_EQ(packets->requests().size(), 1u);
    // Three bytes fit a single frame, so this send needs no flow control and raises the request
    // count from 1 to 2.
    auto next = send(pattern(3));
    settle();
    EXPECT_EQ(packets->requests().size(), 2u);
    confirmFrame();
    expectConfirmation(*next, NetDataUnit::Ok, kPeer, kLocal);
    EXPECT_EQ(outcome->calls, 1);
}

TEST_F(IsoTransmit, UnconfirmedFrameEndsWithNAsAndTheLateConfirmationIsIgnored)
{
    make(8);
    // A single frame waits for its confirmation and nothing else, which leaves N_As as the timer
    // that ends it.
    auto outcome = send(pattern(3));
    settle();
    ASSERT_TRUE(runUntil([&] { return outcome->calls > 0; }));
    expectConfirmation(*outcome, NetDataUnit::Error, kPeer, kLocal);
    EXPECT_TRUE(logged("[NET15765-1]:N_As timeout."));

    confirmFrame();
    EXPECT_EQ(outcome->calls, 1) << "a session reports once";
}
