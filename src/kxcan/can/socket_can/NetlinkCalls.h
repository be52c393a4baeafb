#pragma once

#include <sys/socket.h>
#include <sys/types.h>

// The system calls through which the CAN link functions reach the kernel, so that tests can put a scripted
// kernel in their place. Each member has the contract of the call it is named after.
class NetlinkCalls
{
public:
    virtual ~NetlinkCalls() = default;

    virtual int socket(int domain, int type, int protocol) = 0;
    virtual int setsockopt(int fd, int level, int name, const void* value, socklen_t length) = 0;
    virtual int bind(int fd, const sockaddr* address, socklen_t length) = 0;
    virtual int getsockname(int fd, sockaddr* address, socklen_t* length) = 0;
    virtual ssize_t sendmsg(int fd, const msghdr* message, int flags) = 0;
    virtual ssize_t recvmsg(int fd, msghdr* message, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual unsigned if_nametoindex(const char* name) = 0;
};

// The real system calls.
NetlinkCalls& systemNetlinkCalls();
