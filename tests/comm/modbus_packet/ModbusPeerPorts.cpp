/*
 * Gives the adapter under test a real byte channel to a Modbus peer, over a pty or a loopback TCP
 * socket. Both factories return a port that owns its descriptor and closes it in the destructor,
 * because close() does nothing. Received bytes go through one poll and one read, and failures show
 * as false or null, with no error code behind them.
 */
#include "comm/modbus_packet/ModbusPeerPorts.h"

#include "comm/serial_bridge/support/PtySerialPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

FdSerialPort::FdSerialPort(int fd, std::string name, SerialAdapterType type)
    : mFd(fd), mName(std::move(name)), mType(type)
{
}

FdSerialPort::~FdSerialPort()
{
    ::close(mFd);
}

FdSerialPort* FdSerialPort::openPtyPair(std::string& peerPath, int& peerSideFd)
{
    int controlling = -1;
    char name[256] = {};
    if (::openpty(&controlling, &peerSideFd, name, nullptr, nullptr) != 0)
        return nullptr;
    // Without raw mode the terminal layer could echo bytes or translate them, for example 0x0D to
    // 0x0A, and so break binary frames.
    termios settings{};
    ::tcgetattr(controlling, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(controlling, TCSANOW, &settings);
    peerPath = name;
    return new FdSerialPort(controlling, "pty-controller", BoostSerial);
}

FdSerialPort* FdSerialPort::connectTcp(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    // Small frames leave at once instead of waiting until earlier data is acknowledged.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return new FdSerialPort(fd, "127.0.0.1:" + std::to_string(port), SocketSerial);
}

bool FdSerialPort::getReceived(std::vector<char>& buffer, unsigned short count, unsigned int timeoutMs)
{
    pollfd entry{mFd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeoutMs)) <= 0 || !(entry.revents & POLLIN))
        return false;
    // One read may bring fewer bytes than count: with 256 asked for and 8 waiting, 8 are appended.
    std::vector<char> chunk(count);
    const ssize_t done = ::read(mFd, chunk.data(), count);
    if (done <= 0)
        return false;
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + done);
    return true;
}

bool FdSerialPort::send(const std::vector<char>& data)
{
    return writeAllToFd(mFd, data.data(), data.size());
}

void FdSerialPort::getErrorDescription(int, std::string& text, int* extra)
{
    text.clear();
    if (extra)
        *extra = 0;
}
