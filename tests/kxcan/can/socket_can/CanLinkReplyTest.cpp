// How the read functions take their value out of the kernel's replies, and how they fail on bad ones.
#include "FakeNetlinkKernel.h"
#include "kxcan/can/socket_can/CanLinkClient.h"

#include <gtest/gtest.h>

#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>

using namespace netlinkfake;
using canlink::ReadKind;

namespace {

// A controller whose records all differ, so a copy from the wrong attribute shows.
FakeCanDevice distinctDevice()
{
    FakeCanDevice device;
    device.state = CAN_STATE_ERROR_PASSIVE;
    device.bitTiming = {500000, 875, 25, 30, 20, 8, 4, 2};
    device.dataBitTiming = {2000000, 750, 13, 10, 12, 7, 3, 1};
    // The mask comes first, then the flags: 0x620 covers FD (0x20), automatic TDC (0x200) and
    // manual TDC (0x400), of which 0x220 sets the first two.
    device.ctrlMode = {0x620, 0x220};
    device.clock = {80000000};
    device.limits = {"nominal", 2, 256, 1, 128, 128, 1, 512, 1};
    device.dataLimits = {"data", 1, 32, 1, 16, 16, 1, 32, 2};
    return device;
}

// Builds a link message for can0 with index 7 and the kind "can". The first list goes into the
// data nest, while linkInfoExtra is placed beside that nest, directly in the link information.
Bytes canLinkWith(const std::vector<Bytes>& canData, const std::vector<Bytes>& linkInfoExtra = {})
{
    std::vector<Bytes> info{textAttribute(IFLA_INFO_KIND, "can"), nest(IFLA_INFO_DATA, canData)};
    info.insert(info.end(), linkInfoExtra.begin(), linkInfoExtra.end());
    return newLink(7, "can0", {nest(IFLA_LINKINFO, info)});
}

// Uses the free functions below the client, so that a test can loop over the kinds with one
// untyped buffer. The caller must provide at least resultSize(kind) bytes.
int read(FakeNetlinkKernel& kernel, ReadKind kind, void* result)
{
    const int fd = canlink::open_nl_sock(kernel);
    const int outcome = canlink::do_get_nl_link(kernel, fd, int(kind), "can0", result);
    kernel.close(fd);
    return outcome;
}

} // namespace

TEST(CanLinkReply, EachKindCopiesItsRecord)
{
    const FakeCanDevice device = distinctDevice();
    const can_device_stats stats{1, 2, 3, 4, 5, 6};
    rtnl_link_stats64 linkStats{};
    linkStats.rx_packets = 11;
    // This counter lies at the end of the structure, so a copy that stops early is noticed.
    linkStats.rx_otherhost_dropped = 99;
    const can_berr_counter counter{12, 34};
    // One reply carries a record for every kind tested, so each read has to pick its own. The link
    // statistics lie outside the link information, and the device statistics lie beside the CAN
    // data, not in it.
    const Bytes reply = newLink(7, "can0",
        {recordAttribute(IFLA_STATS64, linkStats),
            nest(IFLA_LINKINFO,
                {textAttribute(IFLA_INFO_KIND, "can"),
                    nest(IFLA_INFO_DATA,
                        {u32Attribute(IFLA_CAN_STATE, std::uint32_t(device.state)),
                            u32Attribute(IFLA_CAN_RESTART_MS, 100), recordAttribute(IFLA_CAN_BITTIMING, device.bitTiming),
                            recordAttribute(IFLA_CAN_CTRLMODE, device.ctrlMode), recordAttribute(IFLA_CAN_CLOCK, device.clock),
                            recordAttribute(IFLA_CAN_BITTIMING_CONST, device.limits),
                            recordAttribute(IFLA_CAN_BERR_COUNTER, counter),
                            recordAttribute(IFLA_CAN_DATA_BITTIMING, device.dataBitTiming),
                            recordAttribute(IFLA_CAN_DATA_BITTIMING_CONST, device.dataLimits)}),
                    recordAttribute(IFLA_INFO_XSTATS, stats)})});

    struct KindCase
    {
        ReadKind kind;
        const void* expected;
    };
    // Kept in an int, the type into which a state is read, so that the byte comparison covers the
    // right size.
    const int state = device.state;
    const std::uint32_t restartMs = 100;
    const std::vector<KindCase> cases{{ReadKind::State, &state}, {ReadKind::RestartMs, &restartMs},
        {ReadKind::BitTiming, &device.bitTiming}, {ReadKind::CtrlMode, &device.ctrlMode},
        {ReadKind::Clock, &device.clock}, {ReadKind::BitTimingConst, &device.limits},
        {ReadKind::BerrCounter, &counter}, {ReadKind::DeviceStats, &stats}, {ReadKind::LinkStats, &linkStats},
        {ReadKind::DataBitTiming, &device.dataBitTiming}, {ReadKind::DataBitTimingConst, &device.dataLimits}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(int(c.kind));
        FakeNetlinkKernel kernel;
        kernel.replies.push_back({reply});
        const std::size_t size = canlink::resultSize(c.kind);
        // The buffer has exactly the size of the result and starts as 0xAA, so a byte the read
        // leaves out differs from the expected record.
        std::vector<std::uint8_t> result(size, 0xAA);
        ASSERT_EQ(read(kernel, c.kind, result.data()), 0);
        EXPECT_EQ(std::memcmp(result.data(), c.expected, size), 0);
        // The read stops at the wanted link and does not wait for a closing message.
        EXPECT_EQ(kernel.receiveCalls, 1);
    }
}

TEST(CanLinkReply, TdcWithAndWithoutAFilterRange)
{
    FakeCanDevice withRange = distinctDevice();
    withRange.tdc = can_tdc_info{1, 127, 2, 63, 10, 20};
    FakeCanDevice withoutRange = distinctDevice();
    withoutRange.tdc = can_tdc_info{0, 63, 0, 0, 9, 0};
    for (const auto* device : {&withRange, &withoutRange})
    {
        FakeNetlinkKernel kernel;
        kernel.replies.push_back({device->linkReply()});
        can_tdc_info info{};
        // With 0xAA beforehand, the zeros expected for the device without a filter range must have
        // been written by the read.
        std::memset(&info, 0xAA, sizeof info);
        ASSERT_EQ(canlink::CanLinkClient(kernel).getTdcInfo("can0", &info), 0);
        EXPECT_EQ(std::memcmp(&info, &*device->tdc, sizeof info), 0);
    }

    // A nest without the nested flag, as older kernels wrote it, is read alike.
    FakeNetlinkKernel unflagged;
    unflagged.replies.push_back({canLinkWith({nest(IFLA_CAN_TDC,
        {u32Attribute(IFLA_CAN_TDC_TDCO_MAX, 63), u32Attribute(IFLA_CAN_TDC_TDCO, 5)})})});
    can_tdc_info info{};
    ASSERT_EQ(canlink::CanLinkClient(unflagged).getTdcInfo("can0", &info), 0);
    EXPECT_EQ(info.tdco_max, 63u);
    EXPECT_EQ(info.tdco, 5u);

    struct Refused
    {
        const char* what;
        Bytes reply;
    };
    // The TDCO maximum decides whether a controller counts as having TDC: an offset of 5 without
    // it is refused like a missing or empty nest.
    const std::vector<Refused> refusals{
        {"no TDC", canLinkWith({u32Attribute(IFLA_CAN_STATE, 0)})},
        {"empty nest", canLinkWith({nest(IFLA_CAN_TDC | NLA_F_NESTED, {})})},
        {"no TDCO maximum", canLinkWith({nest(IFLA_CAN_TDC | NLA_F_NESTED, {u32Attribute(IFLA_CAN_TDC_TDCO, 5)})})},
    };
    for (const auto& r : refusals)
    {
        SCOPED_TRACE(r.what);
        FakeNetlinkKernel kernel;
        kernel.replies.push_back({r.reply});
        can_tdc_info refused{};
        std::memset(&refused, 0xAA, sizeof refused);
        EXPECT_EQ(canlink::CanLinkClient(kernel).getTdcInfo("can0", &refused), -1);
        // A refused read clears the result: the 0xAA put there before must be gone.
        EXPECT_EQ(refused.tdco_max, 0u);
    }
}

TEST(CanLinkReply, OtherInterfacesAreSkippedUntilTheWantedOne)
{
    FakeNetlinkKernel kernel;
    FakeCanDevice other = distinctDevice();
    // One name extends can0 and the other is its beginning, so a comparison of prefixes in either
    // direction would stop at the wrong link.
    other.name = "can01";
    FakeCanDevice prefix = distinctDevice();
    prefix.name = "can";
    // The first receive holds both other links in one buffer and the second holds can0. The read
    // must walk through all messages of a reply and then receive again.
    kernel.replies = {{join({other.linkReply(), prefix.linkReply()})}, {distinctDevice().linkReply()}};
    can_bittiming timing{};
    ASSERT_EQ(canlink::CanLinkClient(kernel).getBitTiming("can0", &timing), 0);
    EXPECT_EQ(timing.bitrate, 500000u);
    // All three devices have the same bit rate, so it is this count that shows the first two were
    // passed over.
    EXPECT_EQ(kernel.receiveCalls, 2);
}

TEST(CanLinkReply, DoneAndErrorEndTheRequestAtOnce)
{
    FakeNetlinkKernel ended;
    // The second reply would satisfy the read. A count of one receive shows that it was not
    // fetched after the end message.
    ended.replies = {{done()}, {distinctDevice().linkReply()}};
    can_bittiming timing{};
    EXPECT_EQ(canlink::CanLinkClient(ended).getBitTiming("can0", &timing), -1);
    EXPECT_EQ(ended.receiveCalls, 1);

    FakeNetlinkKernel refused;
    refused.replies = {{error(ENODEV)}, {distinctDevice().linkReply()}};
    errno = 0;
    EXPECT_EQ(canlink::CanLinkClient(refused).getBitTiming("can0", &timing), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(refused.receiveCalls, 1);
    // The structure is still zero after both failures, so no part of a record reached the caller.
    EXPECT_EQ(timing.bitrate, 0u);
}

TEST(CanLinkReply, BadRepliesFailTheRead)
{
    const Bytes good = distinctDevice().linkReply();
    Bytes overlong = good;
    // Overwrites the lowest byte of the little-endian message length, so that the header claims
    // more bytes than were received.
    overlong[0] = 0xff;
    Bytes huge = good;
    huge.resize(9000, 0);
    struct BadCase
    {
        const char* what;
        Reply reply;
        // 0 means that only the failure is checked and not errno.
        int error;
    };
    // A reply lists its bytes, the sender's port, the size of the sender's address and the receive
    // flags. EMSGSIZE stands for data cut off, EPROTO for a wrong sender or malformed message, and
    // ENODATA for a reply without the value. The short record has 4 bytes where can_bittiming
    // needs 32, and the short ifinfomsg has 8 of its 16.
    const std::vector<BadCase> cases{
        {"truncated by the kernel", {good, 0, sizeof(sockaddr_nl), MSG_TRUNC}, EMSGSIZE},
        {"control truncated", {good, 0, sizeof(sockaddr_nl), MSG_CTRUNC}, EMSGSIZE},
        {"longer than the buffer", {huge}, EMSGSIZE},
        {"from another port", {good, 77}, EPROTO},
        {"address of another size", {good, 0, 6}, EPROTO},
        {"message longer than the reply", {overlong}, EPROTO},
        {"record shorter than its size", {canLinkWith({u32Attribute(IFLA_CAN_BITTIMING, 500000)})}, EPROTO},
        {"no CAN link data", {newLink(7, "can0", {nest(IFLA_LINKINFO, {textAttribute(IFLA_INFO_KIND, "can")})})},
            ENODATA},
        {"an empty reply", {Bytes{}}, ENODATA},
        {"a link without its name", {message(RTM_NEWLINK, Bytes(16, 0))}, 0},
        {"ifinfomsg cut short", {message(RTM_NEWLINK, Bytes(8, 0))}, EPROTO},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        FakeNetlinkKernel kernel;
        kernel.replies.push_back(c.reply);
        can_bittiming timing{};
        errno = 0;
        EXPECT_EQ(canlink::CanLinkClient(kernel).getBitTiming("can0", &timing), -1);
        if (c.error != 0)
        {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(timing.bitrate, 0u);
        // Each failing path has to close the socket that the client opened for the request.
        EXPECT_EQ(kernel.openSockets, 0);
    }
}

TEST(CanLinkReply, OnlyCanLinksAnswerCanReads)
{
    // A bridge numbers its own data alike: attribute 4 is its ageing time, not a CAN state.
    const Bytes bridge = newLink(7, "can0",
        {u32Attribute(IFLA_MTU, 1500),
            nest(IFLA_LINKINFO,
                {textAttribute(IFLA_INFO_KIND, "bridge"), nest(IFLA_INFO_DATA, {u32Attribute(4, 30000)})})});
    // Carries no link information at all, whereas the bridge names another kind; both must give
    // the same error.
    const Bytes plain = newLink(7, "can0", {u32Attribute(IFLA_MTU, 1500)});
    for (const auto& reply : {bridge, plain})
    {
        FakeNetlinkKernel kernel;
        kernel.replies.push_back({reply});
        int state = -1;
        errno = 0;
        EXPECT_EQ(canlink::CanLinkClient(kernel).getState("can0", &state), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        // Untouched, so the bridge's 30000 was not taken for a state.
        EXPECT_EQ(state, -1);
    }

    rtnl_link_stats64 stats{};
    stats.tx_bytes = 4242;
    FakeNetlinkKernel kernel;
    // Link statistics belong to any kind of interface: this message has no link information, and
    // the read still succeeds.
    kernel.replies.push_back({newLink(7, "can0", {recordAttribute(IFLA_STATS64, stats)})});
    rtnl_link_stats64 read{};
    ASSERT_EQ(canlink::CanLinkClient(kernel).getLinkStats("can0", &read), 0);
    EXPECT_EQ(read.tx_bytes, 4242u);
}
