// The requests of the CAN link functions, byte for byte, and how a change's acknowledgement is read.
#include "FakeNetlinkKernel.h"
#include "kxcan/can/socket_can/CanLinkClient.h"

#include <gtest/gtest.h>

#include <linux/rtnetlink.h>

#include <cerrno>
#include <functional>

using namespace netlinkfake;

namespace {

// A fake that acknowledges every change and knows can0 as index 7.
struct AcknowledgingKernel : FakeNetlinkKernel
{
    // An error message with code 0 is netlink's acknowledgement. Only one is queued, so each
    // object serves a single change.
    AcknowledgingKernel() { replies.push_back({error(0)}); }
};

struct RequestCase
{
    const char* what;
    std::function<int(canlink::CanLinkClient&)> call;
    const char* expected; // hexadecimal, assembled by hand from the uapi layouts
};

// Header: length, type, flags, sequence 0, port 0. ifinfomsg: family, pad, type, index 7, flags, change.
const char* const kUp = "20000000 1000 0500 00000000 00000000  00 00 0000 07000000 01000000 01000000";
// The change mask 1 selects IFF_UP alone and the flags give its new value, here 0, so other
// interface flags are not touched. The header flags 5 are NLM_F_REQUEST and NLM_F_ACK.
const char* const kDown = "20000000 1000 0500 00000000 00000000  00 00 0000 07000000 00000000 01000000";
// Lengths from the inside out: the value takes 4 + 4 = 8 bytes, the data nest 4 + 8 = 12, and the
// link information 4 + 8 + 12 = 24 (0x18). With the 32 bytes in front this makes 56 (0x38). The
// kind has length 7, so the zero after "can" is padding and not counted.
const char* const kRestartMs100 = "38000000 1000 0500 00000000 00000000  00 00 0000 07000000 00000000 00000000"
                                  " 1800 1200  0700 0100 63616e00  0c00 0200  0800 0600 64000000";
// A delay of 0 is sent as a value of its own; the attribute is not left out.
const char* const kRestartMs0 = "38000000 1000 0500 00000000 00000000  00 00 0000 07000000 00000000 00000000"
                                " 1800 1200  0700 0100 63616e00  0c00 0200  0800 0600 00000000";
// The bytes 20a10700 are 0x0007a120, or 500000. The record has 32 bytes and 36 (0x24) with its
// header, which makes the data nest 40 (0x28), the link information 52 (0x34) and the message 84
// (0x54).
const char* const kBitrate = "54000000 1000 0500 00000000 00000000  00 00 0000 07000000 00000000 00000000"
                             " 3400 1200  0700 0100 63616e00  2800 0200"
                             " 2400 0100 20a10700 00000000 00000000 00000000 00000000 00000000 00000000 00000000";
// Nominal 500 kbit/s and data 2 Mbit/s at 80.0 %; controller mode mask 0x620 (FD, TDC auto, TDC manual).
const char* const kFd = "84000000 1000 0500 00000000 00000000  00 00 0000 07000000 00000000 00000000"
                        " 6400 1200  0700 0100 63616e00  5800 0200"
                        " 2400 0100 20a10700 20030000 00000000 00000000 00000000 00000000 00000000 00000000"
                        " 0c00 0500 20060000 20000000"
                        " 2400 0900 80841e00 20030000 00000000 00000000 00000000 00000000 00000000 00000000";
// As kFd with flags 0x220 (FD, TDC automatic) and the TDC nest flagged NLA_F_NESTED: TDCO 10, TDCF 20.
const char* const kFdTdc = "98000000 1000 0500 00000000 00000000  00 00 0000 07000000 00000000 00000000"
                           " 7800 1200  0700 0100 63616e00  6c00 0200"
                           " 2400 0100 20a10700 20030000 00000000 00000000 00000000 00000000 00000000 00000000"
                           " 0c00 0500 20060000 20020000"
                           " 2400 0900 80841e00 20030000 00000000 00000000 00000000 00000000 00000000 00000000"
                           " 1400 1080  0800 0800 0a000000  0800 0900 14000000";

// The sample point is in tenths of a percent, so 800 means 80.0 %. The quanta and segments stay 0,
// which leaves their calculation to the kernel.
can_bittiming rate(std::uint32_t bitrate, std::uint32_t samplePoint)
{
    can_bittiming timing{};
    timing.bitrate = bitrate;
    timing.sample_point = samplePoint;
    return timing;
}

} // namespace

TEST(CanLinkRequest, GetLinkIsThirtyTwoBytesForOneInterface)
{
    FakeNetlinkKernel kernel;
    kernel.replies.push_back({FakeCanDevice{}.linkReply()});
    // CAN_STATE_ERROR_ACTIVE is 0, so starting at -1 shows that the value came from the reply.
    int state = -1;
    ASSERT_EQ(canlink::CanLinkClient(kernel).getState("can0", &state), 0);
    ASSERT_EQ(kernel.requests.size(), 1u);
    // Family AF_PACKET (17), NLM_F_REQUEST only.
    EXPECT_EQ(hex(kernel.requests[0]),
        hex(fromHex("20000000 1200 0100 00000000 00000000  11 00 0000 07000000 00000000 00000000")));
    EXPECT_EQ(state, CAN_STATE_ERROR_ACTIVE);
}

TEST(CanLinkRequest, ChangesMatchTheirHandAssembledBytes)
{
    const can_bittiming nominal = rate(500000, 800);
    const can_bittiming data = rate(2000000, 800);
    const can_tdc_setting tdc{10, 20};
    // The two FD cases differ in the last argument. Without TDC settings the mask stays 0x620 but
    // the flags are only 0x20, which switches both TDC modes off; with them the flags become 0x220
    // and the TDC nest is added.
    const std::vector<RequestCase> cases{
        {"up", [](auto& link) { return link.start("can0"); }, kUp},
        {"down", [](auto& link) { return link.stop("can0"); }, kDown},
        {"restart-ms 100", [](auto& link) { return link.setRestartMs("can0", 100); }, kRestartMs100},
        {"restart-ms 0", [](auto& link) { return link.setRestartMs("can0", 0); }, kRestartMs0},
        {"bitrate", [](auto& link) { return link.setBitrate("can0", 500000); }, kBitrate},
        {"fd", [&](auto& link) { return link.setFdBitTiming("can0", &nominal, &data, nullptr); }, kFd},
        {"fd with tdc", [&](auto& link) { return link.setFdBitTiming("can0", &nominal, &data, &tdc); }, kFdTdc},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        AcknowledgingKernel kernel;
        canlink::CanLinkClient link(kernel);
        EXPECT_EQ(c.call(link), 0);
        ASSERT_EQ(kernel.requests.size(), 1u);
        EXPECT_EQ(hex(kernel.requests[0]), hex(fromHex(c.expected)));
        EXPECT_EQ(kernel.openSockets, 0);
        // The socket has exactly two buffer sizes set, 32768 bytes each, for a single change.
        EXPECT_EQ(kernel.bufferSizes, (std::vector<int>{32768, 32768}));
    }
}

TEST(CanLinkRequest, RestartIsSentOnlyInBusOffWithoutADelay)
{
    FakeCanDevice busOff;
    busOff.state = CAN_STATE_BUS_OFF;
    FakeNetlinkKernel kernel;
    // Two reads come before the change, and each request takes one reply from the queue. The
    // acknowledgement must therefore be third.
    kernel.replies = {{busOff.linkReply()}, {busOff.linkReply()}, {error(0)}};
    ASSERT_EQ(canlink::CanLinkClient(kernel).restart("can0"), 0);
    ASSERT_EQ(kernel.requests.size(), 3u);
    // The last attribute is type 7, IFLA_CAN_RESTART, with the value 1.
    EXPECT_EQ(hex(kernel.requests[2]), hex(fromHex("38000000 1000 0500 00000000 00000000  00 00 0000 07000000 "
                                                   "00000000 00000000 1800 1200  0700 0100 63616e00  0c00 0200 "
                                                   " 0800 0700 01000000")));

    FakeNetlinkKernel running;
    running.replies = {{FakeCanDevice{}.linkReply()}, {FakeCanDevice{}.linkReply()}};
    errno = 0;
    EXPECT_EQ(canlink::CanLinkClient(running).restart("can0"), -1);
    EXPECT_EQ(errno, EINVAL);
    // Both reads still take place for a running controller, but no change follows them.
    EXPECT_EQ(running.requestKinds(), (std::vector<std::string>{"get", "get"}));
}

TEST(CanLinkRequest, AcknowledgementsAndTheirFaults)
{
    struct AckCase
    {
        const char* what;
        // Handed out one per receive, in this order.
        std::vector<Reply> replies;
        int result;
        int error;
    };
    // An error record needs 20 bytes, 4 for the code and 16 for the header of the refused request;
    // this one has 8.
    const Bytes shortError = message(NLMSG_ERROR, Bytes(8, 0));
    Bytes overlong = error(0);
    overlong[0] = 0xff; // claims more bytes than were received
    // Unlike in a read, an end message does not finish the wait for an acknowledgement: it is
    // passed over within a reply and between replies. Eight bytes are less than a netlink header,
    // so such a receive is repeated, while a wrong length inside a complete header fails with
    // EPROTO.
    const std::vector<AckCase> cases{
        {"accepted", {{error(0)}}, 0, 0},
        {"refused", {{error(EOPNOTSUPP)}}, -1, EOPNOTSUPP},
        {"other messages skipped", {{join({done(), error(EPERM)})}}, -1, EPERM},
        {"next receive after a reply without an error", {{done()}, {error(0)}}, 0, 0},
        {"short receive repeated", {{Bytes(8, 0)}, {error(EBUSY)}}, -1, EBUSY},
        {"short error record", {{shortError}}, -1, EPROTO},
        {"length beyond the receive", {{overlong}}, -1, EPROTO},
        {"from another port", {{error(0), 1234}}, -1, EPROTO},
        {"address of another size", {{error(0), 0, 8}}, -1, EPROTO},
        {"receive fails", {{{}, 0, sizeof(sockaddr_nl), 0, ENOBUFS}}, -1, ENOBUFS},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        FakeNetlinkKernel kernel;
        kernel.replies.assign(c.replies.begin(), c.replies.end());
        errno = 0;
        EXPECT_EQ(canlink::CanLinkClient(kernel).stop("can0"), c.result);
        if (c.error != 0)
        {
            EXPECT_EQ(errno, c.error);
        }
        // An empty queue shows that the cases with two replies really went on to the second.
        EXPECT_TRUE(kernel.replies.empty());
        EXPECT_EQ(kernel.openSockets, 0);
    }
}

TEST(CanLinkRequest, NothingIsSentWithoutASoundSocketOrInterface)
{
    FakeNetlinkKernel unknown;
    errno = 0;
    EXPECT_EQ(canlink::CanLinkClient(unknown).start("can9"), -1);
    EXPECT_EQ(errno, ENODEV);

    FakeNetlinkKernel oddAddress;
    // A sockaddr_nl has 12 bytes, so a bound address of 8 is refused, and the socket already
    // opened must be closed again.
    oddAddress.boundAddressLength = 8;
    EXPECT_EQ(canlink::CanLinkClient(oddAddress).start("can0"), -1);
    EXPECT_EQ(oddAddress.openSockets, 0);

    FakeNetlinkKernel noSocket;
    noSocket.socketError = EMFILE;
    errno = 0;
    EXPECT_EQ(canlink::CanLinkClient(noSocket).start("can0"), -1);
    EXPECT_EQ(errno, EMFILE);

    FakeNetlinkKernel kernel;
    // A change without a request structure fails, as does setting a controller mode without a
    // record.
    EXPECT_EQ(canlink::do_set_nl_link(kernel, 3, 3, "can0", nullptr), -1);
    EXPECT_EQ(canlink::CanLinkClient(kernel).setCtrlMode("can0", nullptr), -1);
    // Each of these faults is noticed before the first message, so no half-finished change can
    // reach the kernel.
    for (const auto* calls : {&unknown, &oddAddress, &noSocket, &kernel})
        EXPECT_TRUE(calls->requests.empty());
}
