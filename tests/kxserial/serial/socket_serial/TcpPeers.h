#pragma once

#include <string>
#include <sys/types.h>

// Real TCP peers on loopback for the socket adapter's tests.

// A port that was free a moment ago (bound to 127.0.0.1:0, then released).
unsigned int freePort();
// The listening sockets on `port` as `ss -ltn` shows them.
std::string listeningSockets(unsigned int port);

// A plain socket: the far end of a connection.
class TcpConnection
{
public:
    explicit TcpConnection(int fd = -1) : mFd(fd) {}
    ~TcpConnection();
    TcpConnection(TcpConnection&& other) noexcept : mFd(other.mFd) { other.mFd = -1; }
    TcpConnection& operator=(TcpConnection&& other) noexcept;

    // Connects to 127.0.0.1:port, retrying for up to 10 s; an invalid connection when it never succeeds.
    static TcpConnection connectTo(unsigned int port);
    bool valid() const { return mFd >= 0; }
    void write(const std::string& bytes);
    // Reads until `count` bytes came, the peer closed or the timeout passed.
    std::string read(std::size_t count, int timeoutMs);
    // True when the peer closes the connection within the timeout.
    bool closedByPeer(int timeoutMs);
    void close();
    // Closes with a reset instead of an orderly shutdown.
    void reset();

private:
    int mFd;
};

// A listener on 127.0.0.1:port (0: any free port).
class TcpListener
{
public:
    explicit TcpListener(unsigned int port = 0);
    ~TcpListener();
    unsigned int port() const { return mPort; }
    // Waits up to the timeout for the next client; invalid when none came.
    TcpConnection accept(int timeoutMs);
    void close();

private:
    int mFd = -1;
    unsigned int mPort = 0;
};

// socat started with a watchdog (killed after 120 s at the latest) and killed when this goes.
class SocatProcess
{
public:
    explicit SocatProcess(const std::string& arguments);
    ~SocatProcess();
    void stop();

private:
    pid_t mPid = -1;
};

// An echo server: socat TCP-LISTEN:port,bind=127.0.0.1,reuseaddr,fork EXEC:cat, ready when constructed.
class SocatEchoServer
{
public:
    SocatEchoServer();
    unsigned int port() const { return mPort; }

private:
    unsigned int mPort;
    SocatProcess mProcess;
};
