// Proxy addresses of the update check (http_proxy, HTTP_PROXY or the host's text). A failure carries a
// message and nothing else; a success names a host and a port in range, and its display form brackets
// exactly the hosts with a colon.
#include "torvex/impl/ProxyAddress.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ProxyAddress parsed = parseProxyAddress(text);
    if (!parsed.error.empty())
    {
        if (!parsed.host.empty() || parsed.port != 0 || !parsed.user.empty() || !parsed.password.empty())
            abort();
        return 0;
    }
    if (parsed.host.empty() || parsed.port == 0)
        abort();
    const bool bracketed = parsed.host.find(':') != std::string::npos;
    const std::string host = bracketed ? "[" + parsed.host + "]" : parsed.host;
    if (formatProxy(parsed) != host + ":" + std::to_string(parsed.port))
        abort();
    const ProxyAddress again = parseProxyAddress(text);
    if (again.host != parsed.host || again.port != parsed.port || again.user != parsed.user ||
        again.password != parsed.password)
        abort();
    (void)percentDecode(text);
    return 0;
}
