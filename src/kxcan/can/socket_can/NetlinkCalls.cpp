/*
 * Forwards each netlink socket operation, and the lookup of an interface index, to the system
 * function of the same name. Results and errno pass through unchanged.
 */
#include "kxcan/can/socket_can/NetlinkCalls.h"

#include <net/if.h>
#include <unistd.h>

namespace {

class SystemNetlinkCalls : public NetlinkCalls
{
public:
    int socket(int domain, int type, int protocol) override { return ::socket(domain, type, protocol); }
    int setsockopt(int fd, int level, int name, const void* value, socklen_t length) override
    {
        return ::setsockopt(fd, level, name, value, length);
    }
    int bind(int fd, const sockaddr* address, socklen_t length) override { return ::bind(fd, address, length); }
    int getsockname(int fd, sockaddr* address, socklen_t* length) override
    {
        return ::getsockname(fd, address, length);
    }
    ssize_t sendmsg(int fd, const msghdr* message, int flags) override { return ::sendmsg(fd, message, flags); }
    ssize_t recvmsg(int fd, msghdr* message, int flags) override { return ::recvmsg(fd, message, flags); }
    int close(int fd) override { return ::close(fd); }
    // Returns 0 for an unknown name, unlike the socket calls, which report failure as -1.
    unsigned if_nametoindex(const char* name) override { return ::if_nametoindex(name); }
};

} // namespace

NetlinkCalls& systemNetlinkCalls()
{
    // One stateless object is shared by the callers and lives until the program ends.
    static SystemNetlinkCalls calls;
    return calls;
}
