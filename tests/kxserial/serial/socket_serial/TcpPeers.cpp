/*
 * Provides the far ends for the adapter's tests: plain IPv4 sockets on loopback, and socat run as
 * a child process. Each socket object owns one descriptor, with -1 meaning none, so closing twice
 * does no harm and the destructors simply close. Reads and accepts poll before they call the
 * socket, which is where their timeouts come from. The echo server combines the parts: it picks a
 * free port, starts socat on it, and watches the list of listening sockets until the port appears.
 */
#include "TcpPeers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Port and address are stored in network byte order. Port 0 leaves the choice to the kernel when
// binding.
sockaddr_in loopback(unsigned int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Also true when the peer has closed or the connection failed, because poll reports those too; the
// recv that follows tells which. False on a timeout or a poll error.
bool waitFor(int fd, short events, int timeoutMs)
{
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, timeoutMs) > 0;
}

} // namespace

unsigned int freePort()
{
    TcpListener probe(0);
    return probe.port();
}

std::string listeningSockets(unsigned int port)
{
    // -n keeps addresses and ports numeric, as callers search for them, and -H drops the header.
    // With 2>&1 an error from ss lands in the returned text, where a failing test prints it.
    const std::string command = "ss -ltnH 'sport = :" + std::to_string(port) + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::string out;
    char chunk[512];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

TcpConnection::~TcpConnection()
{
    close();
}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept
{
    // Without this check, assigning an object to itself would close the descriptor it should keep.
    if (this != &other)
    {
        close();
        mFd = other.mFd;
        other.mFd = -1;
    }
    return *this;
}

TcpConnection TcpConnection::connectTo(unsigned int port)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end)
    {
        // Each attempt gets a new socket, since the state of one is unspecified after a failed
        // connect.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(port);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return TcpConnection(fd);
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return TcpConnection();
}

void TcpConnection::write(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test process. send may take only part of the bytes, so the loop continues from
        // done.
        const ssize_t n = ::send(mFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // An interrupted send is tried again with done unchanged; other errors throw.
        if (n < 0 && errno != EINTR)
            throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        if (n > 0)
            done += std::size_t(n);
    }
}

std::string TcpConnection::read(std::size_t count, int timeoutMs)
{
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count)
    {
        // The remaining time is worked out anew for each chunk, so the timeout covers the whole
        // read.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        // The test for left <= 0 comes first because poll takes a negative timeout as waiting
        // forever.
        if (left <= 0 || !waitFor(mFd, POLLIN, int(left)))
            break;
        char chunk[65536];
        // Never asks for more than is still missing, so later bytes stay in the socket for the
        // next read.
        const ssize_t n = ::recv(mFd, chunk, std::min(sizeof chunk, count - out.size()), 0);
        if (n <= 0)
            break;
        out.append(chunk, std::size_t(n));
    }
    return out;
}

bool TcpConnection::closedByPeer(int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !waitFor(mFd, POLLIN, int(left)))
            return false;
        // Data that arrives before the close is read and dropped; it would otherwise hide the end
        // of the stream.
        char chunk[4096];
        const ssize_t n = ::recv(mFd, chunk, sizeof chunk, 0);
        // 0 is an orderly close and -1 an error such as a reset; both count as closed.
        if (n <= 0)
            return true;
    }
}

void TcpConnection::close()
{
    if (mFd >= 0)
        ::close(mFd);
    mFd = -1;
}

void TcpConnection::reset()
{
    if (mFd < 0)
        return;
    // Lingering switched on with a time of 0 makes close() drop unsent data and send a reset.
    const linger abort{1, 0};
    ::setsockopt(mFd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
}

TcpListener::TcpListener(unsigned int port)
{
    mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a port be bound again while earlier connections on it are still in TIME_WAIT, as when a
    // test restarts its server.
    const int yes = 1;
    ::setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address = loopback(port);
    if (::bind(mFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(mFd, 16) != 0)
        throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    // For port 0 the kernel has chosen the number at bind, so it is read back here.
    socklen_t length = sizeof address;
    ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length);
    mPort = ntohs(address.sin_port);
}

TcpListener::~TcpListener()
{
    close();
}

TcpConnection TcpListener::accept(int timeoutMs)
{
    if (!waitFor(mFd, POLLIN, timeoutMs))
        return TcpConnection();
    // A failed accept4 returns -1, which makes the connection invalid, just like a timeout.
    return TcpConnection(::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC));
}

void TcpListener::close()
{
    if (mFd >= 0)
        ::close(mFd);
    mFd = -1;
}

SocatProcess::SocatProcess(const std::string& arguments)
{
    // exec replaces the shell, so mPid is the process of timeout itself.
    const std::string command = "exec timeout -s KILL 120 socat " + arguments;
    mPid = ::fork();
    if (mPid == 0)
    {
        ::setpgid(0, 0); // one group with the connections' children, so stop() ends them all
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (mPid > 0)
        ::setpgid(mPid, mPid); // as in the child: whichever runs first makes the group
}

SocatProcess::~SocatProcess()
{
    stop();
}

void SocatProcess::stop()
{
    // Makes a second stop() do nothing. With mPid at -1, the kill below would be aimed at process
    // 1.
    if (mPid <= 0)
        return;
    ::kill(-mPid, SIGKILL);
    ::waitpid(mPid, nullptr, 0);
    mPid = -1;
}

// mPort has to be declared before mProcess, because members are set up in that order and the socat
// arguments contain the port. With fork, each connection gets its own cat.
SocatEchoServer::SocatEchoServer()
    : mPort(freePort()),
      mProcess("TCP-LISTEN:" + std::to_string(mPort) + ",bind=127.0.0.1,reuseaddr,fork EXEC:cat")
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (listeningSockets(mPort).find("127.0.0.1:" + std::to_string(mPort)) == std::string::npos)
    {
        // When this throws, mProcess is already constructed, so its destructor still ends socat.
        if (std::chrono::steady_clock::now() > end)
            throw std::runtime_error("socat echo server did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
