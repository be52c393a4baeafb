#pragma once

#include <functional>
#include <string>

// A request transport of tvx-server. After a successful open it calls the handler for each request, on
// the server's event loop, and sends back what the handler left in the reply text.
class RemoteCommand
{
public:
    using RequestHandler = std::function<void(const std::string& request, std::string& reply)>;

    virtual std::string getErrorString() const = 0;
    // Opens the transport on a port or channel; false with the reason in getErrorString.
    virtual bool open(const std::string& port, RequestHandler handler) = 0;
    // Closes the transport; the work is done on the event loop.
    virtual void close() = 0;
    // Ends the transport after the reply now being made.
    virtual void stop() = 0;
    virtual ~RemoteCommand() = default;
};
