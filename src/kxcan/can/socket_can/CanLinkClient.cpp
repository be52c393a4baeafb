/*
 * Reads and changes the link settings of a CAN interface over route netlink sockets. A single read
 * or change opens a socket, resolves the interface name to an index, sends one request, then
 * blocks on replies until the parser reports success or failure, and closes the socket. The
 * getters go through get and the setters through change; a setter fills a can_link_request that
 * points at the caller's structs or at locals, which works because the call returns only after the
 * exchange has ended. Failures travel as -1 plus errno, so cleanup must not disturb errno.
 */
#include "kxcan/can/socket_can/CanLinkClient.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace canlink {
namespace {

constexpr int kSocketBufferSize = 32768;
constexpr std::size_t kReadBufferSize = 8192;
constexpr std::size_t kReadControlSize = 64;
constexpr std::size_t kAcknowledgementBufferSize = 16384;

// Lets a caller set errno and return -1 in one statement, for failures that no system call
// reported.
int failWith(int error)
{
    errno = error;
    return -1;
}

// Closes the socket and keeps the errno of the call's outcome.
void closeSocket(NetlinkCalls& calls, int fd)
{
    // close can set errno itself, which would hide the reason the caller is about to report.
    const int saved = errno;
    calls.close(fd);
    errno = saved;
}

// The port stays 0, which serves two uses: as a destination it means the kernel, and in bind it
// asks the kernel to choose a free port.
sockaddr_nl kernelAddress()
{
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    return address;
}

int sendToKernel(NetlinkCalls& calls, int fd, const std::vector<std::uint8_t>& message)
{
    sockaddr_nl kernel = kernelAddress();
    // iovec has no const variant; sendmsg only reads from the buffer, so the cast does not lead to
    // a write.
    iovec part{const_cast<std::uint8_t*>(message.data()), message.size()};
    msghdr header{};
    header.msg_name = &kernel;
    header.msg_namelen = sizeof kernel;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    const ssize_t sent = calls.sendmsg(fd, &header, 0);
    if (sent < 0)
        return -1;
    // A request that went out only in part counts as an I/O error, since errno is not set by a
    // short send.
    if (std::size_t(sent) != message.size())
        return failWith(EIO);
    return 0;
}

// Only the kernel (port 0) answers these requests; anything else fails the call.
bool fromKernel(const msghdr& header, const sockaddr_nl& source)
{
    // The name length is tested as well, because recvmsg reports there how much of the source
    // address it filled in.
    return header.msg_namelen == sizeof(sockaddr_nl) && source.nl_family == AF_NETLINK && source.nl_pid == 0;
}

} // namespace

int open_nl_sock(NetlinkCalls& calls)
{
    const int fd = calls.socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    const int size = kSocketBufferSize;
    sockaddr_nl local = kernelAddress();
    sockaddr_nl bound{};
    socklen_t boundLength = sizeof bound;
    // The chain stops at the first call that fails, so errno still belongs to that call when
    // closeSocket saves it.
    if (calls.setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) < 0 ||
        calls.setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0 ||
        calls.bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0 ||
        calls.getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) < 0)
    {
        closeSocket(calls, fd);
        return -1;
    }
    // getsockname succeeded but described some other kind of address; errno is not set in that
    // case, so EPROTO is supplied.
    if (boundLength != sizeof bound || bound.nl_family != AF_NETLINK)
    {
        closeSocket(calls, fd);
        return failWith(EPROTO);
    }
    return fd;
}

int do_get_nl_link(NetlinkCalls& calls, int fd, int kind, const char* name, void* result)
{
    // The kind arrives as a plain int, so its range is checked before the cast to ReadKind.
    // Nothing has been sent or written to the result yet.
    if (name == nullptr || result == nullptr || kind < int(ReadKind::State) || kind > int(ReadKind::Tdc))
        return failWith(EINVAL);
    const auto readKind = static_cast<ReadKind>(kind);
    // Cleared before the name lookup, so a TDC read for an unknown interface still leaves zeros in
    // the result. The other kinds are not touched here.
    if (readKind == ReadKind::Tdc)
        std::memset(result, 0, sizeof(can_tdc_info));
    const unsigned index = calls.if_nametoindex(name);
    // Index 0 means there is no such interface; if_nametoindex has already set errno.
    if (index == 0)
        return -1;
    if (sendToKernel(calls, fd, makeGetLinkRequest(int(index))) != 0)
        return -1;

    std::vector<std::uint8_t> reply(kReadBufferSize);
    std::uint8_t control[kReadControlSize];
    for (;;)
    {
        // The header is rebuilt on each pass because recvmsg overwrites its name length, control
        // length and flags.
        sockaddr_nl source{};
        iovec part{reply.data(), reply.size()};
        msghdr header{};
        header.msg_name = &source;
        header.msg_namelen = sizeof source;
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t received = calls.recvmsg(fd, &header, 0);
        // A signal interrupted the wait. The request is already with the kernel, so only the
        // receive is repeated.
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0)
            return -1;
        if (received == 0)
            return failWith(ENODATA);
        if (!fromKernel(header, source))
            return failWith(EPROTO);
        // The cut-off part of a datagram is lost and cannot be read again, so a truncated reply is
        // refused rather than parsed.
        if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0)
            return failWith(EMSGSIZE);
        switch (readLinkReply(reply.data(), std::size_t(received), readKind, name, result))
        {
        case Progress::Succeeded:
            return 0;
        case Progress::Failed:
            return -1;
        // This datagram did not settle the request; the break leaves the switch only, and the loop
        // receives the next one.
        case Progress::More:
            break;
        }
    }
}

int do_set_nl_link(NetlinkCalls& calls, int fd, int change, const char* name, const can_link_request* request)
{
    if (name == nullptr || change < int(LinkChange::AttributesOnly) || change > int(LinkChange::Down))
        return failWith(EINVAL);
    const unsigned index = calls.if_nametoindex(name);
    if (index == 0)
        return -1;
    std::vector<std::uint8_t> message;
    // A change that cannot be built fails here, before anything reaches the kernel.
    if (!makeLinkChange(change, int(index), request, message))
        return failWith(EINVAL);
    return send_mod_request(calls, fd, message);
}

int send_mod_request(NetlinkCalls& calls, int fd, const std::vector<std::uint8_t>& message)
{
    if (sendToKernel(calls, fd, message) != 0)
        return -1;
    std::vector<std::uint8_t> reply(kAcknowledgementBufferSize);
    for (;;)
    {
        sockaddr_nl source{};
        iovec part{reply.data(), reply.size()};
        msghdr header{};
        header.msg_name = &source;
        header.msg_namelen = sizeof source;
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        const ssize_t received = calls.recvmsg(fd, &header, 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0)
            return -1;
        // Anything too short for a netlink header is skipped, including an empty read, and this
        // test comes before the sender check.
        if (std::size_t(received) < NLMSG_HDRLEN)
            continue;
        if (!fromKernel(header, source))
            return failWith(EPROTO);
        switch (readAcknowledgement(reply.data(), std::size_t(received)))
        {
        case Progress::Succeeded:
            return 0;
        case Progress::Failed:
            return -1;
        case Progress::More:
            break;
        }
    }
}

// The socket lives for one request only, so no late reply can be mistaken for the answer to a
// later call.
int CanLinkClient::get(const char* name, ReadKind kind, void* result)
{
    const int fd = open_nl_sock(calls_);
    if (fd < 0)
        return -1;
    const int outcome = do_get_nl_link(calls_, fd, int(kind), name, result);
    closeSocket(calls_, fd);
    return outcome;
}

// The counterpart of get for changes. The request may be null, as start and stop pass it.
int CanLinkClient::change(const char* name, LinkChange change, const can_link_request* request)
{
    const int fd = open_nl_sock(calls_);
    if (fd < 0)
        return -1;
    const int outcome = do_set_nl_link(calls_, fd, int(change), name, request);
    closeSocket(calls_, fd);
    return outcome;
}

int CanLinkClient::start(const char* name)
{
    return change(name, LinkChange::Up, nullptr);
}

int CanLinkClient::stop(const char* name)
{
    return change(name, LinkChange::Down, nullptr);
}

int CanLinkClient::restart(const char* name)
{
    int state = 0;
    std::uint32_t restartMs = 0;
    // Two separate reads, each on its own socket. If either fails, its errno is passed on and no
    // restart is sent.
    if (getState(name, &state) != 0 || getRestartMs(name, &restartMs) != 0)
        return -1;
    // The kernel restarts by itself when a delay is set, and refuses a restart outside bus-off.
    if (state != CAN_STATE_BUS_OFF || restartMs != 0)
        return failWith(EINVAL);
    can_link_request request{};
    request.restart = 1;
    return change(name, LinkChange::AttributesOnly, &request);
}

// With 250 the request carries restart_ms 250 and the disable flag false; with 0 the flag is true,
// so that switching off can be told apart from a delay left unset.
int CanLinkClient::setRestartMs(const char* name, std::uint32_t restartMs)
{
    can_link_request request{};
    request.restart_ms = restartMs;
    request.disable_auto_restart = restartMs == 0;
    return change(name, LinkChange::AttributesOnly, &request);
}

int CanLinkClient::setCtrlMode(const char* name, const can_ctrlmode* ctrlMode)
{
    if (ctrlMode == nullptr)
        return failWith(EINVAL);
    can_link_request request{};
    request.ctrlmode = ctrlMode;
    return change(name, LinkChange::AttributesOnly, &request);
}

int CanLinkClient::setBitTiming(const char* name, const can_bittiming* bitTiming)
{
    if (bitTiming == nullptr)
        return failWith(EINVAL);
    can_link_request request{};
    request.bittiming = bitTiming;
    return change(name, LinkChange::AttributesOnly, &request);
}

// Only the bitrate is filled in. The zeros in the other fields leave the kernel to calculate the
// segments and choose the sample point.
int CanLinkClient::setBitrate(const char* name, std::uint32_t bitrate)
{
    can_bittiming bitTiming{};
    bitTiming.bitrate = bitrate;
    return setBitTiming(name, &bitTiming);
}

// The sample point is in tenths of a percent: 875 means 87.5 %.
int CanLinkClient::setBitrateSamplePoint(const char* name, std::uint32_t bitrate, std::uint32_t samplePoint)
{
    can_bittiming bitTiming{};
    bitTiming.bitrate = bitrate;
    bitTiming.sample_point = samplePoint;
    return setBitTiming(name, &bitTiming);
}

int CanLinkClient::setFdBitTiming(
    const char* name, const can_bittiming* bitTiming, const can_bittiming* dataBitTiming, const can_tdc_setting* tdc)
{
    if (bitTiming == nullptr || dataBitTiming == nullptr)
        return failWith(EINVAL);
    // The kernel takes a manual TDC only with a TDCV value, which a setting does not carry: the controller
    // measures it in automatic mode.
    can_ctrlmode ctrlMode{};
    // The mask names the bits to change and the flags give their new values. With a TDC setting,
    // FD and automatic TDC go on and manual TDC goes off; without one, both TDC bits go off and FD
    // still goes on.
    ctrlMode.mask = CAN_CTRLMODE_FD | CAN_CTRLMODE_TDC_AUTO | CAN_CTRLMODE_TDC_MANUAL;
    ctrlMode.flags = CAN_CTRLMODE_FD | (tdc != nullptr ? CAN_CTRLMODE_TDC_AUTO : 0);
    can_link_request request{};
    request.ctrlmode = &ctrlMode;
    request.bittiming = bitTiming;
    request.data_bittiming = dataBitTiming;
    request.tdc = tdc;
    return change(name, LinkChange::AttributesOnly, &request);
}

// get takes an untyped pointer, so the ReadKind must match the pointer's type here and in each
// getter below. A null pointer is refused with EINVAL in do_get_nl_link.
int CanLinkClient::getState(const char* name, int* state)
{
    return get(name, ReadKind::State, state);
}

int CanLinkClient::getRestartMs(const char* name, std::uint32_t* restartMs)
{
    return get(name, ReadKind::RestartMs, restartMs);
}

int CanLinkClient::getBitTiming(const char* name, can_bittiming* bitTiming)
{
    return get(name, ReadKind::BitTiming, bitTiming);
}

int CanLinkClient::getCtrlMode(const char* name, can_ctrlmode* ctrlMode)
{
    return get(name, ReadKind::CtrlMode, ctrlMode);
}

int CanLinkClient::getClock(const char* name, can_clock* clock)
{
    return get(name, ReadKind::Clock, clock);
}

int CanLinkClient::getBitTimingConst(const char* name, can_bittiming_const* limits)
{
    return get(name, ReadKind::BitTimingConst, limits);
}

int CanLinkClient::getBerrCounter(const char* name, can_berr_counter* counter)
{
    return get(name, ReadKind::BerrCounter, counter);
}

int CanLinkClient::getDeviceStats(const char* name, can_device_stats* stats)
{
    return get(name, ReadKind::DeviceStats, stats);
}

int CanLinkClient::getLinkStats(const char* name, rtnl_link_stats64* stats)
{
    return get(name, ReadKind::LinkStats, stats);
}

int CanLinkClient::getDataBitTiming(const char* name, can_bittiming* bitTiming)
{
    return get(name, ReadKind::DataBitTiming, bitTiming);
}

int CanLinkClient::getDataBitTimingConst(const char* name, can_bittiming_const* limits)
{
    return get(name, ReadKind::DataBitTimingConst, limits);
}

// Unlike the other reads, this one zeroes the caller's struct before asking the kernel.
int CanLinkClient::getTdcInfo(const char* name, can_tdc_info* info)
{
    return get(name, ReadKind::Tdc, info);
}

} // namespace canlink
