/*
 * Serves one TCP connection at a time from a thread that the constructor starts. Incoming bytes
 * first fill the kernel image and are echoed; once it is complete, further bytes go to the link,
 * whose script asks the model for the answers. The image and the link outlive a connection, so a
 * client can download, disconnect and continue on a new one. The mutex here covers the image only.
 */
#include "support/C29UartDevice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <stdexcept>

namespace emu_test {

namespace {

// Bounds each idle wait, and so how long the serving thread takes to notice mStop.
constexpr int kPollMs = 50;

// send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return, where SIGPIPE would end the test process.
bool writeAll(int connection, const unsigned char* bytes, std::size_t count)
{
    while (count > 0)
    {
        const ssize_t wrote = ::send(connection, bytes, count, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        bytes += wrote;
        count -= static_cast<std::size_t>(wrote);
    }
    return true;
}

} // namespace

C29UartDevice::C29UartDevice(std::size_t kernelBytes)
    : mKernelBytes(kernelBytes), mModel([](std::uint32_t) -> std::uint16_t { return 0xFFFF; })
{
    mLink.setScript([this](const RaKernelLink::Words& command) { return mModel.respond(command); });
    mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (mListen < 0 || ::bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(mListen, 4) != 0 || ::getsockname(mListen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        // The destructor does not run when a constructor throws, so the socket is closed here.
        if (mListen >= 0)
            ::close(mListen);
        throw std::runtime_error("no loopback listening socket for the device");
    }
    mPort = ntohs(address.sin_port);
    // Started last, because serve uses the script and the socket at once.
    mThread = std::thread([this] { serve(); });
}

C29UartDevice::~C29UartDevice()
{
    // The thread must have ended before the socket is closed, since serve still polls it.
    mStop = true;
    mThread.join();
    ::close(mListen);
}

std::vector<std::uint8_t> C29UartDevice::kernel()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mKernel;
}

void C29UartDevice::serve()
{
    while (!mStop)
    {
        pollfd waiting{mListen, POLLIN, 0};
        if (::poll(&waiting, 1, kPollMs) <= 0)
            continue;
        const int connection = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        while (!mStop)
        {
            pollfd ready{connection, POLLIN, 0};
            if (::poll(&ready, 1, kPollMs) <= 0)
                continue;
            unsigned char buffer[4096];
            const ssize_t got = ::read(connection, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            // A read of 0 means that the client closed the connection.
            if (got <= 0 || !take(connection, buffer, static_cast<std::size_t>(got)))
                break;
        }
        ::close(connection);
    }
}

bool C29UartDevice::take(int connection, const unsigned char* bytes, std::size_t count)
{
    std::size_t used = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The image never grows past mKernelBytes, so the subtraction cannot wrap. With 1000 bytes
        // expected and 900 stored, a read of 150 gives 100 to the image and 50 to the link.
        used = std::min(count, mKernelBytes - mKernel.size());
        mKernel.insert(mKernel.end(), bytes, bytes + used);
    }
    // The boot ROM echoes the download byte for byte.
    if (used > 0 && !writeAll(connection, bytes, used))
        return false;
    std::deque<unsigned char> replies;
    for (std::size_t i = used; i < count; ++i)
        mLink.take(bytes[i], replies);
    const std::vector<unsigned char> out(replies.begin(), replies.end());
    return out.empty() || writeAll(connection, out.data(), out.size());
}

} // namespace emu_test
