#pragma once

#include "FakeNetlinkKernel.h"
#include "kxcan/can/socket_can/CanSocketCalls.h"
#include "kxcan/can/socket_can/SocketCanAdapter_p.h"

#include <linux/can.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// A CAN kernel for the SocketCAN adapter on machines without PF_CAN. The adapter's socket is one end of a
// SOCK_SEQPACKET socket pair; a bus thread on the other end reads the frames the adapter writes and echoes
// them back. Every packet towards the adapter carries one trailing tag byte, which recvmsg strips: 1 marks
// an echo (MSG_CONFIRM). Interface requests answer from a table; netlink calls go to the netlink fake.
namespace canfake {

using Bytes = std::vector<std::uint8_t>;

struct FakeInterface
{
    int index = 0;
    bool up = true;
    int mtu = CANFD_MTU;
};

enum class EchoMode
{
    Immediate, // every frame written comes back as its echo
    Withhold,  // frames are kept; releaseEcho sends an echo
};

class FakeCanKernel : public CanSocketCalls
{
public:
    FakeCanKernel();
    ~FakeCanKernel() override;

    int socket(int domain, int type, int protocol) override;
    int setsockopt(int fd, int level, int name, const void* value, socklen_t length) override;
    int ioctl(int fd, unsigned long request, ifreq* interfaceRequest) override;
    int bind(int fd, const sockaddr* address, socklen_t length) override;
    ssize_t recvmsg(int fd, msghdr* message, int flags) override;
    ssize_t write(int fd, const void* data, std::size_t size) override;
    int close(int fd) override;

    SocketCanSystem system() { return {*this, netlink}; }

    // What the adapter asked of the kernel, in order ("socket", "setsockopt CAN_RAW_FILTER 8", "ioctl
    // SIOCGIFINDEX can0", "bind 7", ...). Writes and reads are not listed.
    std::vector<std::string> calls() const;
    // The frames the adapter wrote, as bytes.
    std::vector<Bytes> written() const;
    // Waits until `count` frames have been written; false at the deadline.
    bool waitForWritten(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
    // Sends the echo of written frame `index` (counted from 0 since the socket was made).
    void releaseEcho(std::size_t index);
    // Sends bytes towards the adapter, as another node's frame or as an echo.
    void inject(const Bytes& bytes, bool echo = false);
    void injectFrame(canid_t id, const Bytes& data, bool fd = false, bool echo = false);
    // From now on writes fail with this errno (0: succeed).
    void failWrites(int error) { writeError_ = error; }
    // The next read fails with this errno; the adapter is woken to read.
    void failReads(int error);
    void setEcho(EchoMode mode) { echo_ = mode; }
    // Like an interface's transmit queue: writes fail with ENOBUFS while this many frames have not come back
    // to the adapter as echoes (0: no limit).
    void limitUnechoedFrames(int count) { unechoedLimit_ = count; }
    int openSockets() const { return openSockets_; }

    std::map<std::string, FakeInterface> interfaces{
        {"vcan0", {3, true, CANFD_MTU}}, {"can0", {7, true, CANFD_MTU}}};
    std::set<int> failingOptions; // setsockopt option names that fail with EINVAL
    netlinkfake::FakeNetlinkKernel netlink;

private:
    void record(const std::string& call);
    void send(const Bytes& bytes, std::uint8_t tag);
    void runBus(int busFd);
    void stopBus();

    mutable std::mutex mutex_;
    mutable std::condition_variable writtenChanged_;
    std::vector<std::string> calls_;
    std::vector<Bytes> written_;
    std::string lastInterface_;
    int adapterFd_ = -1;
    int busFd_ = -1;
    std::thread bus_;
    std::atomic<bool> stopBus_{false};
    std::atomic<EchoMode> echo_{EchoMode::Immediate};
    std::atomic<int> writeError_{0};
    std::atomic<int> readError_{0};
    std::atomic<int> openSockets_{0};
    std::atomic<int> unechoedLimit_{0};
    std::atomic<int> unechoed_{0};
};

} // namespace canfake
