#pragma once

#include "torvex/server/RemoteCommand.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>

class HttpRemoteCommandImpl;

// JSON-RPC over HTTP: one connection at a time, one request per connection. A POST's body goes to the
// handler; a GET answers the stop page and any other method 400, and both stop the server. Requests that
// a web page could have made are refused first and change nothing (BrowserRefusal.h).
class HttpRemoteCommand final : public RemoteCommand
{
public:
    static constexpr std::chrono::seconds kConnectionDeadline{60};

    // `bindAddress`: an IPv4 or IPv6 address in text form. A connection that has not sent its whole
    // request within `connectionDeadline` is closed without a response.
    HttpRemoteCommand(boost::asio::io_context& eventLoop, const std::string& bindAddress,
        std::chrono::steady_clock::duration connectionDeadline = kConnectionDeadline);
    ~HttpRemoteCommand() override;

    std::string getErrorString() const override;
    bool open(const std::string& port, RequestHandler handler) override;
    void close() override;
    void stop() override;

private:
    std::shared_ptr<HttpRemoteCommandImpl> mImpl;
};
