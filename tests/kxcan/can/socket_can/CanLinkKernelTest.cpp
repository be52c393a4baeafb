// The CAN link functions against the real kernel, in a throwaway network namespace with veth and bridge links
// (no CAN hardware): what they change and read, how the kernel refuses CAN requests for other links, and
// that our requests are the ones iproute2's ip sends for the same change.
#include "FakeNetlinkKernel.h"
#include "NetworkNamespace.h"
#include "kxcan/can/socket_can/CanLinkClient.h"
#include "kxcan/can/socket_can/CanLinkFunctions.h"
#include "kxcan/can/socket_can/SocketCanLink.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <linux/if_packet.h>
#include <linux/rtnetlink.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

using netlinkfake::Bytes;
using netlinkfake::hex;

namespace {

// The real system calls, with each request's bytes kept.
class RecordingCalls : public NetlinkCalls
{
public:
    int socket(int domain, int type, int protocol) override { return real_.socket(domain, type, protocol); }
    int setsockopt(int fd, int level, int name, const void* value, socklen_t length) override
    {
        return real_.setsockopt(fd, level, name, value, length);
    }
    int bind(int fd, const sockaddr* address, socklen_t length) override { return real_.bind(fd, address, length); }
    int getsockname(int fd, sockaddr* address, socklen_t* length) override
    {
        return real_.getsockname(fd, address, length);
    }
    // Copies the request before passing it on, so it is kept even when the kernel refuses it. Only
    // the first iovec is kept: a message spread over several would be recorded in part.
    ssize_t sendmsg(int fd, const msghdr* message, int flags) override
    {
        const auto* base = static_cast<const std::uint8_t*>(message->msg_iov[0].iov_base);
        requests.emplace_back(base, base + message->msg_iov[0].iov_len);
        return real_.sendmsg(fd, message, flags);
    }
    ssize_t recvmsg(int fd, msghdr* message, int flags) override { return real_.recvmsg(fd, message, flags); }
    int close(int fd) override { return real_.close(fd); }
    unsigned if_nametoindex(const char* name) override { return real_.if_nametoindex(name); }

    // One entry per sendmsg call in the order of sending, so its size also tells how many messages
    // a function needed.
    std::vector<Bytes> requests;

private:
    NetlinkCalls& real_ = systemNetlinkCalls();
};

// ASSERT_EQ returns from this helper only: after a failed command the calling test records the
// failure and still goes on.
void shell(const std::string& command)
{
    const auto result = netns::run(command);
    ASSERT_EQ(result.status, 0) << command << ": " << result.output;
}

// Both ends start down. A failing sysctl is ignored, while a failing creation of the pair is
// reported through shell.
void addVeth()
{
    // No IPv6 traffic of its own on the links: the counters then hold only what a test sends.
    netns::run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
    shell("ip link add v0 type veth peer name v1");
}

// ip prints an array with one object per link, and the first is returned. The options go before
// the subcommand, as in "ip -s -j link show v0". Output that does not parse records a failure and
// gives a null value.
boost::json::value linkJson(const std::string& options, const std::string& name)
{
    const auto result = netns::run("ip " + options + " -j link show " + name);
    EXPECT_EQ(result.status, 0) << result.output;
    boost::system::error_code error;
    const auto parsed = boost::json::parse(result.output, error);
    EXPECT_FALSE(error) << result.output;
    return error ? boost::json::value() : parsed.as_array().at(0);
}

// Compares whole flag names, so LOWER_UP, which stands for the carrier, does not count as UP. A
// veth whose peer is still down is therefore up here as soon as its own flag is set.
bool isUp(const std::string& name)
{
    const auto link = linkJson("", name);
    for (const auto& flag : link.at("flags").as_array())
        if (flag.as_string() == "UP")
            return true;
    return false;
}

// Sends `count` Ethernet broadcast frames of 60 bytes out of a link.
void sendFrames(const char* name, int count)
{
    // Protocol 0 makes this a socket for sending only: no received frames are queued on it.
    const int fd = ::socket(AF_PACKET, SOCK_RAW, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_ifindex = int(::if_nametoindex(name));
    address.sll_halen = ETH_ALEN;
    std::memset(address.sll_addr, 0xff, ETH_ALEN);
    std::uint8_t frame[60] = {};
    // The destination takes bytes 0 to 5. The source in bytes 6 to 11 stays zero, and the
    // EtherType follows in bytes 12 and 13.
    std::memset(frame, 0xff, ETH_ALEN);
    frame[12] = 0x88; // a local experimental EtherType
    frame[13] = 0xb5;
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(::sendto(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&address), sizeof address),
            ssize_t(sizeof frame))
            << std::strerror(errno);
    ::close(fd);
}

// The bytes that strace dumps for ip's RTM_NEWLINK request.
Bytes ipRequest(const std::string& arguments)
{
    // The option write=all makes strace dump the bytes below each traced sendmsg. The exit status
    // is not checked, because ip fails whenever the veth refuses a CAN setting; the request has
    // been dumped by then.
    const auto result = netns::run("strace -e trace=sendmsg -e write=all ip link set v0 " + arguments);
    std::istringstream lines(result.output);
    std::string line;
    Bytes bytes;
    bool inChange = false;
    while (std::getline(lines, line))
    {
        // Each sendmsg line switches the capture on or off, so dumps below other requests, such as
        // lookups, are passed over. A second RTM_NEWLINK would be appended to the first.
        if (line.rfind("sendmsg(", 0) == 0)
            inChange = line.find("RTM_NEWLINK") != std::string::npos;
        else if (inChange && line.rfind(" | ", 0) == 0 && line.size() > 10)
        {
            // A dump line starts with " | ", five offset digits and two spaces, which makes 10
            // columns. Sixteen pairs then take 48: 32 digits, 15 gaps and one extra space in the
            // middle. The cut keeps the text column at the end from being read as digits.
            std::istringstream digits(line.substr(10, 48));
            std::string pair;
            while (digits >> pair)
                bytes.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
        }
    }
    EXPECT_FALSE(bytes.empty()) << result.output;
    return bytes;
}

// The sequence number, bytes 8 to 11 of the netlink header, is the sender's own choice and would
// make equal requests differ. The length, type, flags and port around it stay in the comparison.
// The argument is a copy, so the recorded request is unchanged.
Bytes withoutSequence(Bytes message)
{
    if (message.size() >= 12)
        std::fill(message.begin() + 8, message.begin() + 12, 0);
    return message;
}

// The CAN attributes of a link change by type (flags kept), read by hand from the nest layout.
std::map<int, Bytes> canAttributes(const Bytes& message)
{
    std::map<int, Bytes> attributes;
    // Visits the attributes between two offsets. Each has a header of two bytes length and two
    // bytes type, read here as little-endian, and then its payload. The length counts the header
    // but not the padding: the kind "can" has length 7, a payload of 3 bytes, and moves the offset
    // on by 8.
    const auto walk = [](const Bytes& bytes, std::size_t begin, std::size_t end, auto&& visit) {
        for (std::size_t offset = begin; offset + 4 <= end;)
        {
            const int length = bytes[offset] | bytes[offset + 1] << 8;
            const int type = bytes[offset + 2] | bytes[offset + 3] << 8;
            // A length of 0 would keep the walk on the same spot for ever, and one beyond the end
            // would read outside the enclosing nest.
            if (length < 4 || offset + length > end)
                break;
            visit(type, offset + 4, offset + length);
            offset += (length + 3) & ~3;
        }
    };
    // The attributes start after 16 bytes of nlmsghdr and 16 of ifinfomsg. Three nested walks lead
    // through the link information and its data to the CAN attributes. Types are compared with
    // their flag bits, so an outer nest marked NLA_F_NESTED would not be entered.
    walk(message, 32, message.size(), [&](int type, std::size_t begin, std::size_t end) {
        if (type != IFLA_LINKINFO)
            return;
        walk(message, begin, end, [&](int infoType, std::size_t dataBegin, std::size_t dataEnd) {
            if (infoType != IFLA_INFO_DATA)
                return;
            walk(message, dataBegin, dataEnd, [&](int canType, std::size_t payload, std::size_t payloadEnd) {
                attributes[canType] = Bytes(message.begin() + long(payload), message.begin() + long(payloadEnd));
            });
        });
    });
    return attributes;
}

} // namespace

TEST(CanLinkKernel, StopAndStartFlipTheInterfaceFlag)
{
    TVX_IN_NETWORK_NAMESPACE([] {
        addVeth();
        // The link has to be down beforehand, or the check after can_do_start would prove nothing.
        ASSERT_FALSE(isUp("v0"));
        EXPECT_EQ(can_do_start("v0"), 0) << std::strerror(errno);
        EXPECT_TRUE(isUp("v0"));
        EXPECT_EQ(can_do_stop("v0"), 0) << std::strerror(errno);
        EXPECT_FALSE(isUp("v0"));
    });
}

TEST(CanLinkKernel, LinkStatisticsEqualIpsOwn)
{
    TVX_IN_NETWORK_NAMESPACE([] {
        addVeth();
        // Both ends must be up, since a veth passes frames on only while its peer is up too.
        shell("ip link set v0 up && ip link set v1 up");
        // Whatever v1 sends is received by v0: three frames count as received there and two as
        // sent. Unequal numbers expose swapped directions.
        sendFrames("v1", 3);
        sendFrames("v0", 2);
        // The counters are read twice, here and by ip below, so the comparison relies on no frame
        // passing in between.
        rtnl_link_stats64 stats{};
        ASSERT_EQ(can_get_link_stats("v0", &stats), 0) << std::strerror(errno);
        const auto ipStats = linkJson("-s", "v0").at("stats64");
        const auto& rx = ipStats.at("rx");
        const auto& tx = ipStats.at("tx");
        EXPECT_EQ(stats.rx_packets, rx.at("packets").to_number<std::uint64_t>());
        EXPECT_EQ(stats.rx_bytes, rx.at("bytes").to_number<std::uint64_t>());
        EXPECT_EQ(stats.rx_dropped, rx.at("dropped").to_number<std::uint64_t>());
        EXPECT_EQ(stats.multicast, rx.at("multicast").to_number<std::uint64_t>());
        EXPECT_EQ(stats.tx_packets, tx.at("packets").to_number<std::uint64_t>());
        EXPECT_EQ(stats.tx_bytes, tx.at("bytes").to_number<std::uint64_t>());
        EXPECT_EQ(stats.tx_dropped, tx.at("dropped").to_number<std::uint64_t>());
        // The fixed counts keep two readings that agree on zero from passing.
        EXPECT_EQ(stats.rx_packets, 3u);
        EXPECT_EQ(stats.tx_packets, 2u);
    });
}

TEST(CanLinkKernel, OtherLinksRefuseCanRequests)
{
    TVX_IN_NETWORK_NAMESPACE([] {
        addVeth();
        shell("ip link add b0 type bridge");
        errno = 0;
        // A setting is refused by the kernel with the same error that the reads below give for a
        // link of another kind.
        EXPECT_EQ(can_set_bitrate("v0", 500000), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        for (const char* name : {"v0", "b0", "lo"})
        {
            SCOPED_TRACE(name);
            // No controller state has the value -1, so it shows that a failed read leaves the
            // caller's variable alone.
            int state = -1;
            errno = 0;
            EXPECT_EQ(can_get_state(name, &state), -1);
            EXPECT_EQ(errno, EOPNOTSUPP);
            EXPECT_EQ(state, -1);
        }
        can_bittiming timing{};
        errno = 0;
        // A name without an interface gives ENODEV, which callers can tell from an existing link
        // that is not CAN.
        EXPECT_EQ(can_get_bittiming("nosuch0", &timing), -1);
        EXPECT_EQ(errno, ENODEV);
        EXPECT_EQ(can_do_start("nosuch0"), -1);

        // configure leaves the commands for the administrator, with the kernel's reason.
        CanBitTiming wanted;
        ASSERT_TRUE(wanted.parse("500000"));
        SocketCanLink link("v0");
        EXPECT_FALSE(link.configure(wanted));
        // The whole text is compared, so a change of wording in the library must be repeated here.
        // The link goes down first in the suggested commands because the kernel refuses new bit
        // timing while a CAN interface is up.
        EXPECT_EQ(link.lastError,
            "Unable to configure the CAN bit timing of interface v0 (Operation not supported); configure the "
            "interface with 'sudo ip link set v0 down; sudo ip link set v0 type can bitrate 500000; sudo ip link set "
            "v0 up'.");
    });
}

TEST(CanLinkKernel, RequestsEqualThoseOfIp)
{
    TVX_IN_NETWORK_NAMESPACE([] {
        addVeth();
        struct Same
        {
            const char* arguments;
            // Takes the client instead of calling the global functions, so that the request passes
            // through RecordingCalls.
            std::function<int(canlink::CanLinkClient&)> ours;
            int error; // what the kernel answers a veth
        };
        const std::vector<Same> cases{
            {"type can bitrate 500000", [](auto& link) { return link.setBitrate("v0", 500000); }, EOPNOTSUPP},
            {"type can restart-ms 100", [](auto& link) { return link.setRestartMs("v0", 100); }, EOPNOTSUPP},
            {"type can restart-ms 0", [](auto& link) { return link.setRestartMs("v0", 0); }, EOPNOTSUPP},
            {"up", [](auto& link) { return link.start("v0"); }, 0},
            {"down", [](auto& link) { return link.stop("v0"); }, 0},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.arguments);
            // ip goes first and its change takes effect. For "up" and "down" our request then asks
            // for a state already reached, which the kernel accepts as well.
            const Bytes theirs = ipRequest(c.arguments);
            RecordingCalls calls;
            canlink::CanLinkClient link(calls);
            errno = 0;
            EXPECT_EQ(c.ours(link), c.error == 0 ? 0 : -1);
            // On success errno must still be 0, so no call on the way may leave an error behind.
            EXPECT_EQ(errno, c.error);
            // One message has to do: the interface index is not looked up with a recorded request
            // of its own.
            ASSERT_EQ(calls.requests.size(), 1u);
            EXPECT_EQ(hex(withoutSequence(calls.requests[0])), hex(withoutSequence(theirs)));
        }
    });
}

// Compares the requests attribute by attribute instead of as a whole, because the order of the
// attributes is free and the controller mode masks are meant to differ.
TEST(CanLinkKernel, CanFdRequestHoldsIpsAttributes)
{
    TVX_IN_NETWORK_NAMESPACE([] {
        addVeth();
        const Bytes theirs =
            ipRequest("type can bitrate 500000 dbitrate 2000000 fd on tdc-mode auto tdco 10 tdcf 20");
        RecordingCalls calls;
        can_bittiming nominal{};
        nominal.bitrate = 500000;
        can_bittiming data{};
        data.bitrate = 2000000;
        // The same offset and filter as "tdco 10 tdcf 20" in the command above.
        const can_tdc_setting tdc{10, 20};
        errno = 0;
        EXPECT_EQ(canlink::CanLinkClient(calls).setFdBitTiming("v0", &nominal, &data, &tdc), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        ASSERT_EQ(calls.requests.size(), 1u);

        auto ours = canAttributes(calls.requests[0]);
        auto ip = canAttributes(theirs);
        // Checked before the records are copied: operator[] would insert an empty entry for a
        // missing type, and memcpy would read past it.
        ASSERT_TRUE(ours.count(IFLA_CAN_CTRLMODE) && ip.count(IFLA_CAN_CTRLMODE));
        can_ctrlmode ourMode{};
        can_ctrlmode ipMode{};
        std::memcpy(&ourMode, ours[IFLA_CAN_CTRLMODE].data(), sizeof ourMode);
        std::memcpy(&ipMode, ip[IFLA_CAN_CTRLMODE].data(), sizeof ipMode);
        EXPECT_EQ(ourMode.flags, ipMode.flags);
        // Our mask also clears manual TDC.
        EXPECT_EQ(ourMode.mask, ipMode.mask | CAN_CTRLMODE_TDC_MANUAL);
        // The two mode records differ in one mask bit, so they are taken out before the remaining
        // attributes are compared in one go.
        ours.erase(IFLA_CAN_CTRLMODE);
        ip.erase(IFLA_CAN_CTRLMODE);
        EXPECT_EQ(ours, ip);
        // The map's keys keep the flag bits, so this also checks that the TDC nest is marked as
        // nested. With it, the nominal and the data bit timing make up the three attributes left.
        EXPECT_TRUE(ours.count(IFLA_CAN_TDC | NLA_F_NESTED));
        EXPECT_EQ(ours.size(), 3u);
    });
}

TEST(CanLinkKernel, EveryGeneratedCommandIsOneIpUnderstands)
{
    // Covers classic and FD timings, given sample points, given jump widths and a secondary sample
    // point, so that each adds its own arguments to the command.
    const char* const timings[] = {
        "500000",
        "500000/2000000",
        "500000@87.5/2000000@75",
        R"({"nominal":{"rate":500000,"sjw":2},"data":{"rate":2000000,"sjw":1}})",
        R"({"nominal":{"rate":500000},"data":{"rate":2000000,"ssp_offset":10,"ssp_filter":20}})",
    };
    std::vector<std::string> arguments;
    for (const char* text : timings)
    {
        CanBitTiming timing;
        ASSERT_TRUE(timing.parse(text)) << timing.error;
        can_bittiming nominal{};
        can_bittiming data{};
        std::string error;
        // Wide enough for both rates at a prescaler of 1: from 80 MHz, 500 kbit/s takes 160 quanta
        // and 2 Mbit/s takes 40, while the segments allow up to 1 + 256 + 128 = 385.
        const can_bittiming_const limits{"fake", 1, 256, 1, 128, 128, 1, 1024, 1};
        ASSERT_TRUE(SocketCanLink::fillBitTiming(timing, false, 80000000, limits, nominal, error));
        if (timing.isFd())
        {
            ASSERT_TRUE(SocketCanLink::fillBitTiming(timing, true, 80000000, limits, data, error));
        }
        const can_tdc_setting tdc{timing.sspOffset, timing.sspFilter};
        // A classic timing passes on its rate alone, in place of the segments computed above.
        if (!timing.isFd())
            nominal = can_bittiming{timing.nominal.rate, 0, 0, 0, 0, 0, 0, 0};
        arguments.push_back(SocketCanLink::getIpLinkCommand("v0", timing, &nominal, timing.isFd() ? &data : nullptr,
            timing.sspConfigured ? &tdc : nullptr));
    }
    // Time quanta in both phases.
    const can_bittiming nominalQuanta{0, 0, 50, 15, 16, 8, 8, 0};
    const can_bittiming dataQuanta{0, 0, 13, 15, 16, 8, 8, 0};
    CanBitTiming fd;
    ASSERT_TRUE(fd.parse("500000/2000000"));
    arguments.push_back(SocketCanLink::getIpLinkCommand("v0", fd, &nominalQuanta, &dataQuanta, nullptr));

    TVX_IN_NETWORK_NAMESPACE([&] {
        addVeth();
        for (const auto& command : arguments)
        {
            // Only the middle one of the three commands is run, without its sudo. The link is down
            // from its creation, so the first is not needed.
            const std::string prefix = "sudo ip link set v0 down; sudo ";
            const auto end = command.find("; sudo ip link set v0 up");
            ASSERT_EQ(command.rfind(prefix, 0), 0u) << command;
            ASSERT_NE(end, std::string::npos) << command;
            const std::string typeCan = command.substr(prefix.size(), end - prefix.size());
            SCOPED_TRACE(typeCan);
            const auto result = netns::run(typeCan);
            // ip exits with 2 when the kernel reports an error and with another status when it
            // cannot parse its arguments. Together with the exact message this shows that each
            // argument was understood and only the veth refused.
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.output, "RTNETLINK answers: Operation not supported\n");
        }
    });
}
