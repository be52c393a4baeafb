#pragma once

#include "kxcan/can/socket_can/CanLinkRecords.h"
#include "kxcan/can/socket_can/NetlinkCalls.h"

#include <linux/netlink.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Netlink messages assembled from the kernel's user-space constants, for replies the tests script.
namespace netlinkfake {

using Bytes = std::vector<std::uint8_t>;

Bytes attribute(std::uint16_t type, const void* payload, std::size_t length);
Bytes u32Attribute(std::uint16_t type, std::uint32_t value);
// The text with its terminating zero, as the kernel writes names.
Bytes textAttribute(std::uint16_t type, const std::string& text);
Bytes nest(std::uint16_t type, const std::vector<Bytes>& children);
template <typename Record>
Bytes recordAttribute(std::uint16_t type, const Record& record)
{
    return attribute(type, &record, sizeof record);
}

Bytes message(std::uint16_t type, const Bytes& body, std::uint16_t flags = 0);
// RTM_NEWLINK with an ifinfomsg, IFLA_IFNAME and the given attributes.
Bytes newLink(int index, const std::string& name, const std::vector<Bytes>& attributes);
// A CAN link: IFLA_LINKINFO with kind "can" and IFLA_INFO_DATA holding `canData`.
Bytes canLink(int index, const std::string& name, const std::vector<Bytes>& canData);
Bytes done();
// NLMSG_ERROR with a full nlmsgerr (code -error, 0 for an acknowledgement).
Bytes error(int errnoValue);
Bytes join(const std::vector<Bytes>& parts);

// Hexadecimal text of bytes, two digits each, no separators.
std::string hex(const Bytes& bytes);
Bytes fromHex(const std::string& text);

// One answer to a receive.
struct Reply
{
    Bytes bytes;
    std::uint32_t sourcePort = 0;
    socklen_t addressLength = sizeof(sockaddr_nl);
    int flags = 0;
    int receiveError = 0; // the receive fails with this errno
};

// A CAN controller as the fake kernel shows it: answers every RTM_GETLINK with its state, and acknowledges
// each RTM_NEWLINK with the error set for that change (0 accepts it).
struct FakeCanDevice
{
    std::string name = "can0";
    int index = 7;
    int state = CAN_STATE_ERROR_ACTIVE;
    can_bittiming bitTiming{};
    can_bittiming dataBitTiming{};
    can_ctrlmode ctrlMode{};
    can_clock clock{80000000};
    can_bittiming_const limits{};
    can_bittiming_const dataLimits{};
    std::optional<can_tdc_info> tdc; // reported with a TDCF range when tdcf_max is not 0

    int stopError = 0;
    int writeError = 0;
    int startError = 0;
    // What the controller runs after an accepted write.
    can_bittiming bitTimingAfterWrite{};
    can_bittiming dataBitTimingAfterWrite{};
    can_ctrlmode ctrlModeAfterWrite{};
    std::optional<can_tdc_info> tdcAfterWrite;

    Bytes linkReply() const;
};

class FakeNetlinkKernel : public NetlinkCalls
{
public:
    int socket(int domain, int type, int protocol) override;
    int setsockopt(int fd, int level, int name, const void* value, socklen_t length) override;
    int bind(int fd, const sockaddr* address, socklen_t length) override;
    int getsockname(int fd, sockaddr* address, socklen_t* length) override;
    ssize_t sendmsg(int fd, const msghdr* message, int flags) override;
    ssize_t recvmsg(int fd, msghdr* message, int flags) override;
    int close(int fd) override;
    unsigned if_nametoindex(const char* name) override;

    // The kind of each request: "get", "down", "up", "write".
    std::vector<std::string> requestKinds() const;

    std::map<std::string, unsigned> interfaces{{"can0", 7}};
    std::deque<Reply> replies;                 // answered first, in order
    std::optional<FakeCanDevice> device;       // answers requests once the script is used up
    std::vector<Bytes> requests;               // each request's bytes
    std::vector<int> bufferSizes;              // SO_SNDBUF and SO_RCVBUF values
    int receiveCalls = 0;
    int openSockets = 0;
    int socketError = 0;
    socklen_t boundAddressLength = sizeof(sockaddr_nl);

private:
    void answer(const Bytes& request);
    int nextFd_ = 40;
};

} // namespace netlinkfake
