/*
 * Forwards each socket operation to the system call of the same name, leaving its result and errno
 * as the call set them.
 */
#include "kxcan/can/socket_can/CanSocketCalls.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

class SystemCanSocketCalls final : public CanSocketCalls
{
public:
    // The leading :: is needed: a plain name would find the member, which would call itself
    // without end.
    int socket(int domain, int type, int protocol) override { return ::socket(domain, type, protocol); }
    int setsockopt(int fd, int level, int name, const void* value, socklen_t length) override
    {
        return ::setsockopt(fd, level, name, value, length);
    }
    int ioctl(int fd, unsigned long request, ifreq* interfaceRequest) override
    {
        return ::ioctl(fd, request, interfaceRequest);
    }
    int bind(int fd, const sockaddr* address, socklen_t length) override { return ::bind(fd, address, length); }
    ssize_t recvmsg(int fd, msghdr* message, int flags) override { return ::recvmsg(fd, message, flags); }
    ssize_t write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
    int close(int fd) override { return ::close(fd); }
};

} // namespace

CanSocketCalls& systemCanSocketCalls()
{
    // Built on the first call, once even if threads race; it holds no state, so callers can share
    // it.
    static SystemCanSocketCalls calls;
    return calls;
}
