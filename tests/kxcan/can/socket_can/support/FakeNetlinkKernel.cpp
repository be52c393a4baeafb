/*
 * Assembles netlink messages byte by byte and plays the kernel's end of a netlink socket for
 * tests. Attributes are joined into nests, nests into link messages, and these bytes become the
 * replies a caller receives. Sending records the request and, if no reply is queued and a device
 * is set, queues the device's answer; receiving takes from the front of that same queue. An
 * accepted change alters the device, so a later link query shows the new settings. Nothing blocks:
 * a receive with no queued reply fails at once.
 */
#include "FakeNetlinkKernel.h"

#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace netlinkfake {

Bytes attribute(std::uint16_t type, const void* payload, std::size_t length)
{
    // The buffer is padded to a multiple of four, but the length in the header leaves the padding
    // out. The text "can0" with its zero is 5 bytes: the header says 9 and the buffer holds 12, so
    // a following attribute starts aligned.
    Bytes bytes(NLA_ALIGN(NLA_HDRLEN + length), 0);
    const nlattr header{static_cast<std::uint16_t>(NLA_HDRLEN + length), type};
    std::memcpy(bytes.data(), &header, sizeof header);
    // An empty nest arrives with length 0 and possibly a null pointer, which memcpy must not be
    // given.
    if (length != 0)
        std::memcpy(bytes.data() + NLA_HDRLEN, payload, length);
    return bytes;
}

Bytes u32Attribute(std::uint16_t type, std::uint32_t value)
{
    return attribute(type, &value, sizeof value);
}

Bytes textAttribute(std::uint16_t type, const std::string& text)
{
    return attribute(type, text.c_str(), text.size() + 1);
}

Bytes nest(std::uint16_t type, const std::vector<Bytes>& children)
{
    // Children built by attribute() already carry their padding, so plain concatenation keeps each
    // one aligned inside the nest.
    const Bytes content = join(children);
    return attribute(type, content.data(), content.size());
}

Bytes message(std::uint16_t type, const Bytes& body, std::uint16_t flags)
{
    Bytes bytes(NLMSG_HDRLEN, 0);
    // The length is taken before the padding below is added. Sequence number and port stay 0,
    // whatever the request carried.
    const nlmsghdr header{static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size()), type, flags, 0, 0};
    std::memcpy(bytes.data(), &header, sizeof header);
    bytes.insert(bytes.end(), body.begin(), body.end());
    bytes.resize(NLMSG_ALIGN(bytes.size()), 0);
    return bytes;
}

Bytes newLink(int index, const std::string& name, const std::vector<Bytes>& attributes)
{
    ifinfomsg link{};
    link.ifi_family = AF_UNSPEC;
    link.ifi_index = index;
    // Copies the raw bytes of the structure, from its start to one past its end. They fill 16
    // bytes, so the first attribute follows without padding.
    Bytes body(reinterpret_cast<const std::uint8_t*>(&link), reinterpret_cast<const std::uint8_t*>(&link + 1));
    const Bytes named = textAttribute(IFLA_IFNAME, name);
    body.insert(body.end(), named.begin(), named.end());
    const Bytes rest = join(attributes);
    body.insert(body.end(), rest.begin(), rest.end());
    return message(RTM_NEWLINK, body);
}

Bytes canLink(int index, const std::string& name, const std::vector<Bytes>& canData)
{
    return newLink(index, name,
        {nest(IFLA_LINKINFO, {textAttribute(IFLA_INFO_KIND, "can"), nest(IFLA_INFO_DATA, canData)})});
}

Bytes done()
{
    // The end marker carries an int status, here 0 for success.
    const int zero = 0;
    return message(NLMSG_DONE, Bytes(reinterpret_cast<const std::uint8_t*>(&zero),
                                   reinterpret_cast<const std::uint8_t*>(&zero + 1)));
}

Bytes error(int errnoValue)
{
    // Zero-initialised, so the embedded header of the refused request stays blank. ENODEV (19) is
    // sent as -19.
    nlmsgerr record{};
    record.error = -errnoValue;
    return message(NLMSG_ERROR, Bytes(reinterpret_cast<const std::uint8_t*>(&record),
                                    reinterpret_cast<const std::uint8_t*>(&record + 1)));
}

Bytes join(const std::vector<Bytes>& parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::string hex(const Bytes& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes)
    {
        // The high half comes first, so 0x4f becomes "4f".
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

Bytes fromHex(const std::string& text)
{
    Bytes bytes;
    std::string digits;
    // Other characters are dropped, so "0a 1B:2c" gives three bytes. The 0 of a "0x" prefix counts
    // as a digit, so the text must come without one.
    for (const char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    // Checked before pairing, so each substr below holds exactly two digits and stoul cannot fail.
    if (digits.size() % 2 != 0)
        throw std::invalid_argument("odd number of hexadecimal digits");
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

Bytes FakeCanDevice::linkReply() const
{
    // Built from the current fields at each call, so the settings that answer() stores after an
    // accepted write appear in the next reply.
    std::vector<Bytes> data{u32Attribute(IFLA_CAN_STATE, std::uint32_t(state)),
        recordAttribute(IFLA_CAN_BITTIMING, bitTiming), recordAttribute(IFLA_CAN_CTRLMODE, ctrlMode),
        recordAttribute(IFLA_CAN_CLOCK, clock), recordAttribute(IFLA_CAN_BITTIMING_CONST, limits),
        u32Attribute(IFLA_CAN_RESTART_MS, 0), recordAttribute(IFLA_CAN_DATA_BITTIMING, dataBitTiming),
        recordAttribute(IFLA_CAN_DATA_BITTIMING_CONST, dataLimits)};
    if (tdc)
    {
        std::vector<Bytes> nested{u32Attribute(IFLA_CAN_TDC_TDCO_MIN, tdc->tdco_min),
            u32Attribute(IFLA_CAN_TDC_TDCO_MAX, tdc->tdco_max)};
        // A zero maximum stands for a controller without a TDCF range: both limits are left out,
        // while the TDCO and TDCF values are still sent.
        if (tdc->tdcf_max != 0)
        {
            nested.push_back(u32Attribute(IFLA_CAN_TDC_TDCF_MIN, tdc->tdcf_min));
            nested.push_back(u32Attribute(IFLA_CAN_TDC_TDCF_MAX, tdc->tdcf_max));
        }
        nested.push_back(u32Attribute(IFLA_CAN_TDC_TDCO, tdc->tdco));
        nested.push_back(u32Attribute(IFLA_CAN_TDC_TDCF, tdc->tdcf));
        // The kernel flags the nest as such.
        data.push_back(nest(IFLA_CAN_TDC | NLA_F_NESTED, nested));
    }
    return canLink(index, name, data);
}

int FakeNetlinkKernel::socket(int, int, int)
{
    // A scripted failure leaves the open count and the next descriptor untouched. Descriptors
    // count up from 40 and are not reused after a close.
    if (socketError != 0)
    {
        errno = socketError;
        return -1;
    }
    ++openSockets;
    return nextFd_++;
}

int FakeNetlinkKernel::setsockopt(int, int, int, const void* value, socklen_t length)
{
    int size = 0;
    // Copies at most the size of an int, and fewer bytes if the caller passes a shorter value.
    std::memcpy(&size, value, std::min<std::size_t>(length, sizeof size));
    bufferSizes.push_back(size);
    return 0;
}

int FakeNetlinkKernel::bind(int, const sockaddr*, socklen_t)
{
    return 0;
}

int FakeNetlinkKernel::getsockname(int, sockaddr* address, socklen_t* length)
{
    sockaddr_nl bound{};
    bound.nl_family = AF_NETLINK;
    bound.nl_pid = 4242;
    // Writes no more than the caller's room, read from length before it is overwritten. The length
    // then reported is the scripted one, so a test can claim an address of another size.
    std::memcpy(address, &bound, std::min<std::size_t>(*length, sizeof bound));
    *length = boundAddressLength;
    return 0;
}

ssize_t FakeNetlinkKernel::sendmsg(int, const msghdr* message, int)
{
    // The pieces of the message are gathered into one buffer, so requests holds the bytes as they
    // would go out on the socket.
    Bytes bytes;
    for (std::size_t i = 0; i < message->msg_iovlen; ++i)
    {
        const auto* base = static_cast<const std::uint8_t*>(message->msg_iov[i].iov_base);
        bytes.insert(bytes.end(), base, base + message->msg_iov[i].iov_len);
    }
    requests.push_back(bytes);
    // While scripted replies wait, the device is bypassed: the request is recorded, but changes no
    // device state and queues no answer.
    if (replies.empty() && device)
        answer(bytes);
    return ssize_t(bytes.size());
}

ssize_t FakeNetlinkKernel::recvmsg(int, msghdr* message, int)
{
    ++receiveCalls;
    if (replies.empty())
    {
        // An empty queue looks like a socket with nothing to read, so the caller's no-answer path
        // runs without waiting.
        errno = EAGAIN;
        return -1;
    }
    // Copied before the pop, which would leave a reference to the front element dangling.
    const Reply reply = replies.front();
    replies.pop_front();
    if (reply.receiveError != 0)
    {
        errno = reply.receiveError;
        return -1;
    }
    sockaddr_nl source{};
    source.nl_family = AF_NETLINK;
    source.nl_pid = reply.sourcePort;
    std::memcpy(message->msg_name, &source, std::min<std::size_t>(message->msg_namelen, sizeof source));
    message->msg_namelen = reply.addressLength;
    message->msg_controllen = 0;
    message->msg_flags = reply.flags;
    // Just the first buffer is filled. A 100-byte reply into 64 bytes returns 64 with MSG_TRUNC
    // set; the rest is lost, as with a datagram, because the reply has already left the queue.
    const std::size_t room = message->msg_iov[0].iov_len;
    const std::size_t length = std::min(room, reply.bytes.size());
    if (reply.bytes.size() > room)
        message->msg_flags |= MSG_TRUNC;
    if (length != 0)
        std::memcpy(message->msg_iov[0].iov_base, reply.bytes.data(), length);
    return ssize_t(length);
}

int FakeNetlinkKernel::close(int)
{
    --openSockets;
    return 0;
}

unsigned FakeNetlinkKernel::if_nametoindex(const char* name)
{
    const auto found = interfaces.find(name);
    if (found == interfaces.end())
    {
        errno = ENODEV;
        return 0;
    }
    return found->second;
}

namespace {

// Tells requests apart by header type and then by the change mask: IFF_UP in ifi_change means the
// link is switched, and ifi_flags says which way. Anything else counts as "write". The request
// must hold at least the netlink header and an ifinfomsg, 32 bytes.
std::string kindOf(const Bytes& request)
{
    nlmsghdr header{};
    ifinfomsg link{};
    std::memcpy(&header, request.data(), sizeof header);
    std::memcpy(&link, request.data() + NLMSG_HDRLEN, sizeof link);
    if (header.nlmsg_type == RTM_GETLINK)
        return "get";
    if (link.ifi_change & IFF_UP)
        return (link.ifi_flags & IFF_UP) ? "up" : "down";
    return "write";
}

} // namespace

std::vector<std::string> FakeNetlinkKernel::requestKinds() const
{
    std::vector<std::string> kinds;
    for (const Bytes& request : requests)
        kinds.push_back(kindOf(request));
    return kinds;
}

// Needs a device to be set, which sendmsg checks. Queues exactly one reply per request.
void FakeNetlinkKernel::answer(const Bytes& request)
{
    FakeCanDevice& can = *device;
    const std::string kind = kindOf(request);
    if (kind == "get")
    {
        replies.push_back({can.linkReply()});
        return;
    }
    // The error is chosen by kind of change. A refused change leaves the device as it was, yet
    // still gets its reply below.
    int refusal = kind == "down" ? can.stopError : kind == "up" ? can.startError : can.writeError;
    if (refusal == 0)
    {
        if (kind == "down")
            can.state = CAN_STATE_STOPPED;
        else if (kind == "up")
            can.state = CAN_STATE_ERROR_ACTIVE;
        else
        {
            // A write takes over the prepared results, not values parsed from the request, so a
            // test can let the controller settle on other settings than those asked for.
            can.bitTiming = can.bitTimingAfterWrite;
            can.dataBitTiming = can.dataBitTimingAfterWrite;
            can.ctrlMode = can.ctrlModeAfterWrite;
            can.tdc = can.tdcAfterWrite;
        }
    }
    replies.push_back({error(refusal)});
}

} // namespace netlinkfake
