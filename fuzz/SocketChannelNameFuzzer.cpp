// TCP channel names ("host:port[:listen address]"). What parses names a port in range and, for a client,
// the loopback listen address; the same text always parses the same way.
#include "kxserial/serial/socket_serial/SocketChannelName.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    SocketChannelName parsed;
    std::string error;
    const bool ok = SocketChannelName::parse(text, parsed, error);
    if (!ok)
    {
        if (error.empty())
            abort();
        return 0;
    }
    if (parsed.port < 1 || parsed.port > 65535 || parsed.host.empty() || parsed.host.find(':') != std::string::npos)
        abort();
    if (!parsed.isServer && parsed.listenAddress != "127.0.0.1")
        abort();
    SocketChannelName again;
    std::string againError;
    if (!SocketChannelName::parse(text, again, againError) || again.host != parsed.host || again.port != parsed.port ||
        again.listenAddress != parsed.listenAddress || again.isServer != parsed.isServer)
        abort();
    return 0;
}
