// The CAN link functions' reply parser and acknowledgement reader, fed through the scripted netlink kernel
// of their tests, and each reply also read directly from a buffer of exactly its size. Byte 0: bit 0 a link
// change (acknowledgement) instead of a read, bits 1-4 the read kind (modulo 12, plus 1). Then replies, each
// led by two bytes of length (little endian, clipped to the bytes left) and a byte of flags: bit 0
// MSG_TRUNC, bit 1 from port 99 instead of the kernel, bit 2 an address of 6 bytes.
#include "FakeNetlinkKernel.h"
#include "kxcan/can/socket_can/CanLinkClient.h"
#include "kxcan/can/socket_can/CanLinkMessages.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    const bool change = (data[0] & 1) != 0;
    const auto kind = static_cast<canlink::ReadKind>(((data[0] >> 1) & 15) % 12 + 1);

    netlinkfake::FakeNetlinkKernel kernel;
    std::size_t at = 1;
    while (size - at >= 3)
    {
        std::size_t length = data[at] | std::size_t(data[at + 1]) << 8;
        const std::uint8_t flags = data[at + 2];
        at += 3;
        length = std::min(length, size - at);
        netlinkfake::Reply reply;
        reply.bytes.assign(data + at, data + at + length);
        reply.flags = (flags & 1) != 0 ? MSG_TRUNC : 0;
        reply.sourcePort = (flags & 2) != 0 ? 99 : 0;
        reply.addressLength = (flags & 4) != 0 ? 6 : sizeof(sockaddr_nl);
        kernel.replies.push_back(reply);
        at += length;
    }

    // Each reply read on its own from a buffer of its exact size: a read past it is the sanitizer's to see.
    std::vector<std::uint8_t> result(canlink::resultSize(kind));
    for (const auto& reply : kernel.replies)
    {
        const std::vector<std::uint8_t> exact(reply.bytes);
        if (change)
            canlink::readAcknowledgement(exact.data(), exact.size());
        else
            canlink::readLinkReply(exact.data(), exact.size(), kind, "can0", result.data());
    }

    canlink::CanLinkClient link(kernel);
    if (change)
        link.stop("can0");
    else
    {
        const int fd = canlink::open_nl_sock(kernel);
        canlink::do_get_nl_link(kernel, fd, int(kind), "can0", result.data());
        kernel.close(fd);
    }
    if (kernel.openSockets != 0)
        abort();
    return 0;
}
