#pragma once

#include <net/if.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

// The system calls through which the SocketCAN adapter reaches its raw CAN socket, so that tests can put a
// scripted CAN kernel in their place. Each member has the contract of the call it is named after; ioctl
// takes only the interface requests (SIOCGIFINDEX, SIOCGIFFLAGS, SIOCGIFMTU).
class CanSocketCalls
{
public:
    virtual ~CanSocketCalls() = default;

    virtual int socket(int domain, int type, int protocol) = 0;
    virtual int setsockopt(int fd, int level, int name, const void* value, socklen_t length) = 0;
    virtual int ioctl(int fd, unsigned long request, ifreq* interfaceRequest) = 0;
    virtual int bind(int fd, const sockaddr* address, socklen_t length) = 0;
    virtual ssize_t recvmsg(int fd, msghdr* message, int flags) = 0;
    virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
    virtual int close(int fd) = 0;
};

// The real system calls.
CanSocketCalls& systemCanSocketCalls();
