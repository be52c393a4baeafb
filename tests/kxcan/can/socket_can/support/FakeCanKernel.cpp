/*
 * Plays the kernel's side of a CAN socket over a local socket pair. socket() starts a bus thread;
 * write() passes a frame to that thread, which records it, wakes waitForWritten and, in Immediate
 * mode, sends it back as an echo that recvmsg() marks with MSG_CONFIRM. One mutex guards the
 * recorded calls, the written frames and the bus end of the pair, while the error and echo
 * settings are atomics that a test can change as the adapter runs. One socket is served at a time:
 * making another stops the earlier bus first.
 */
#include "FakeCanKernel.h"

#include <linux/can/raw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace canfake {

namespace {

constexpr std::uint8_t kForeignTag = 0;
constexpr std::uint8_t kEchoTag = 1;

std::string optionName(int name)
{
    switch (name)
    {
    case CAN_RAW_FILTER:
        return "CAN_RAW_FILTER";
    case CAN_RAW_FD_FRAMES:
        return "CAN_RAW_FD_FRAMES";
    case CAN_RAW_RECV_OWN_MSGS:
        return "CAN_RAW_RECV_OWN_MSGS";
    default:
        return std::to_string(name);
    }
}

} // namespace

FakeCanKernel::FakeCanKernel()
{
    netlink.interfaces = {{"can0", 7}};
}

// The bus thread uses the members, so it is joined before they are destroyed. The adapter's end is
// closed here only if the adapter has not closed it itself.
FakeCanKernel::~FakeCanKernel()
{
    stopBus();
    if (adapterFd_ >= 0)
        ::close(adapterFd_);
}

void FakeCanKernel::record(const std::string& call)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
}

std::vector<std::string> FakeCanKernel::calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<Bytes> FakeCanKernel::written() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

bool FakeCanKernel::waitForWritten(std::size_t count, std::chrono::milliseconds deadline) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return writtenChanged_.wait_for(lock, deadline, [&] { return written_.size() >= count; });
}

int FakeCanKernel::socket(int domain, int type, int protocol)
{
    record("socket");
    if (domain != PF_CAN || type != SOCK_RAW || protocol != CAN_RAW)
    {
        errno = EINVAL;
        return -1;
    }
    // The old bus thread must be gone before the list is cleared, or it could still add a frame of
    // the previous socket.
    stopBus();
    int ends[2];
    // SOCK_SEQPACKET keeps packet boundaries, so one write stays one frame.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        written_.clear();
        adapterFd_ = ends[0];
        busFd_ = ends[1];
    }
    // A pending read error and the echo count belong to the old socket. Write errors, the echo
    // mode and the limit are kept, so a test can set them before open().
    readError_ = 0;
    unechoed_ = 0;
    stopBus_ = false;
    bus_ = std::thread([this, busFd = ends[1]] { runBus(busFd); });
    ++openSockets_;
    return ends[0];
}

int FakeCanKernel::setsockopt(int, int level, int name, const void*, socklen_t length)
{
    // Recorded before the checks, so refused options are listed as well.
    record("setsockopt " + optionName(name) + " " + std::to_string(length));
    if (level != SOL_CAN_RAW || failingOptions.count(name))
    {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int FakeCanKernel::ioctl(int, unsigned long request, ifreq* interfaceRequest)
{
    // ifr_name may fill all IFNAMSIZ bytes without a terminating zero, hence strnlen.
    const std::string name(interfaceRequest->ifr_name, strnlen(interfaceRequest->ifr_name, IFNAMSIZ));
    const auto found = interfaces.find(name);
    if (request == SIOCGIFINDEX)
    {
        record("ioctl SIOCGIFINDEX " + name);
        if (found == interfaces.end())
        {
            errno = ENODEV;
            return -1;
        }
        interfaceRequest->ifr_ifindex = found->second.index;
        return 0;
    }
    if (found == interfaces.end())
    {
        errno = ENODEV;
        return -1;
    }
    if (request == SIOCGIFFLAGS)
    {
        record("ioctl SIOCGIFFLAGS " + name);
        interfaceRequest->ifr_flags = short(found->second.up ? IFF_UP | IFF_RUNNING : 0);
        return 0;
    }
    if (request == SIOCGIFMTU)
    {
        record("ioctl SIOCGIFMTU " + name);
        interfaceRequest->ifr_mtu = found->second.mtu;
        return 0;
    }
    errno = EINVAL;
    return -1;
}

int FakeCanKernel::bind(int, const sockaddr* address, socklen_t length)
{
    if (length != sizeof(sockaddr_can) || address->sa_family != AF_CAN)
    {
        errno = EINVAL;
        return -1;
    }
    record("bind " + std::to_string(reinterpret_cast<const sockaddr_can*>(address)->can_ifindex));
    return 0;
}

ssize_t FakeCanKernel::recvmsg(int fd, msghdr* message, int flags)
{
    // exchange takes the error away, so just one read fails; a write error stays until it is set
    // back to 0.
    if (const int error = readError_.exchange(0))
    {
        errno = error;
        return -1;
    }
    std::uint8_t packet[CANFD_MTU + 8];
    iovec buffer{packet, sizeof packet};
    msghdr inner{};
    inner.msg_iov = &buffer;
    inner.msg_iovlen = 1;
    const ssize_t received = ::recvmsg(fd, &inner, flags);
    if (received <= 0)
        return received;
    // The last byte is the tag: 17 bytes received are a 16-byte classic frame. What does not fit
    // the caller's buffer is cut off.
    const std::size_t size = std::size_t(received) - 1;
    const std::size_t copied = std::min(size, message->msg_iov[0].iov_len);
    std::memcpy(message->msg_iov[0].iov_base, packet, copied);
    message->msg_flags = packet[size] == kEchoTag ? MSG_CONFIRM : 0;
    if (packet[size] == kEchoTag)
        --unechoed_;
    return ssize_t(copied);
}

ssize_t FakeCanKernel::write(int fd, const void* data, std::size_t size)
{
    if (const int error = writeError_.load())
    {
        errno = error;
        return -1;
    }
    const int limit = unechoedLimit_;
    // With a limit of 8, the ninth frame fails until recvmsg has handed an echo to the adapter and
    // lowered the count.
    if (limit > 0 && unechoed_ >= limit)
    {
        errno = ENOBUFS;
        return -1;
    }
    const ssize_t written = ::write(fd, data, size);
    if (written > 0)
        ++unechoed_;
    return written;
}

int FakeCanKernel::close(int fd)
{
    record("close");
    if (fd == adapterFd_)
    {
        // Called before the lock is taken, because stopBus locks the same mutex and waits for a
        // thread that needs it too.
        stopBus();
        std::lock_guard<std::mutex> lock(mutex_);
        adapterFd_ = -1;
    }
    return ::close(fd);
}

void FakeCanKernel::failReads(int error)
{
    // The error is set before the packet that wakes the adapter. The other way round, the adapter
    // could read that packet as an ordinary empty one.
    readError_ = error;
    send(Bytes{}, kForeignTag);
}

void FakeCanKernel::send(const Bytes& bytes, std::uint8_t tag)
{
    Bytes packet = bytes;
    packet.push_back(tag);
    // The lock keeps stopBus from closing the descriptor during the send. Without an open bus the
    // packet is dropped, and MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    std::lock_guard<std::mutex> lock(mutex_);
    if (busFd_ >= 0)
        (void)::send(busFd_, packet.data(), packet.size(), MSG_NOSIGNAL);
}

void FakeCanKernel::inject(const Bytes& bytes, bool echo)
{
    send(bytes, echo ? kEchoTag : kForeignTag);
}

// Classic and FD frames share the layout of identifier, length and data start, so a classic frame
// is the first 16 bytes of the FD one. The length field keeps data.size() even when fewer bytes
// travel. data may hold at most 64 bytes, as the copy does not check.
void FakeCanKernel::injectFrame(canid_t id, const Bytes& data, bool fd, bool echo)
{
    canfd_frame frame{};
    frame.can_id = id;
    frame.len = std::uint8_t(data.size());
    std::copy(data.begin(), data.end(), frame.data);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&frame);
    inject(Bytes(bytes, bytes + (fd ? CANFD_MTU : CAN_MTU)), echo);
}

void FakeCanKernel::releaseEcho(std::size_t index)
{
    Bytes frame;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // at() throws if the frame has not been written yet, so call waitForWritten first. The
        // frame is copied out because send() takes the same mutex.
        frame = written_.at(index);
    }
    send(frame, kEchoTag);
}

void FakeCanKernel::runBus(int busFd)
{
    while (!stopBus_)
    {
        pollfd wait{busFd, POLLIN, 0};
        // The 10 ms time-out lets the loop notice stopBus_ when no frames arrive.
        if (::poll(&wait, 1, 10) <= 0)
            continue;
        std::uint8_t packet[CANFD_MTU + 8];
        const ssize_t received = ::recv(busFd, packet, sizeof packet, MSG_DONTWAIT);
        if (received == 0)
            return; // the adapter closed its end
        if (received < 0)
            continue;
        const Bytes frame(packet, packet + received);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the echo goes out, so a test that has seen a confirmation by echo
            // also finds the frame in written().
            written_.push_back(frame);
        }
        writtenChanged_.notify_all();
        if (echo_ == EchoMode::Immediate)
            send(frame, kEchoTag);
    }
}

// Joins without holding the mutex, since the bus thread locks it to record and echo frames. A
// repeated call finds no thread and no descriptor and does nothing more.
void FakeCanKernel::stopBus()
{
    stopBus_ = true;
    if (bus_.joinable())
        bus_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (busFd_ >= 0)
        ::close(busFd_);
    busFd_ = -1;
}

} // namespace canfake
