// tvx-server's request handling without an engine: each line of the input is one request to the same
// server, so a sequence reaches the request state; every reply is a result or one of the fixed errors.
#include "torvex/server/TorvexServer.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TorvexServer server;
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= input.size())
    {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        std::string reply;
        server.handleRequest(input.substr(start, end - start), reply);
        if (reply.rfind("{\"jsonrpc\": \"2.0\", \"result\": {\"info\":", 0) != 0 &&
            reply.rfind("{\"jsonrpc\": \"2.0\", \"error\": {\"code\": -3260", 0) != 0 &&
            reply != "{\"jsonrpc\": \"2.0\", \"error\": {\"code\": -32700, \"message\": \"Parse error\"}, \"id\": null}")
            abort();
        start = end + 1;
    }
    return 0;
}
