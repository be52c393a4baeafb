#pragma once

#include "torvex/impl/ProxyAddress.h"
#include "torvex/impl/VersionGetter.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// The network state of VersionGetter.
class VersionGetter_p
{
public:
    VersionGetter_p(const std::string& identifier, const std::string& ownVersion, VersionServer server);
    ~VersionGetter_p();

    // The completion as the checker makes it: the error, the version and the check's failure text.
    using Completion =
        std::function<void(const boost::system::error_code&, const std::string&, const std::string&)>;

    // Failure texts go to `error`, never to a field a running check writes, so that a refused start
    // cannot race with the check that holds the checker.
    bool getVersionId(std::string& version, std::string& error);
    bool startCheck(Completion callback, std::string& error);
    bool setProxy(const std::string& address, const std::string& password, std::string& error);
    void cancel();
    void stop();

private:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using ResponseParser = boost::beast::http::response_parser<boost::beast::http::string_body>;

    // One check's event loop and sockets. Made new for every check, so that nothing a stopped check
    // left queued can run in the next one.
    struct Session
    {
        boost::asio::io_context eventLoop;
        boost::asio::ip::tcp::resolver resolver{eventLoop};
        boost::beast::tcp_stream stream{eventLoop};
        boost::beast::flat_buffer receiveBuffer;
        std::optional<ResponseParser> response;
        // Set by cancel on the checker's thread: a step that completed just before still ends the check.
        bool cancelled = false;
    };

    bool resolveProxy(std::string& error);
    void prepareRequest();

    void onResolve(const boost::system::error_code& error, const boost::asio::ip::tcp::resolver::results_type& endpoints);
    void onConnect(const boost::system::error_code& error);
    void onWrite(const boost::system::error_code& error);
    void onRead(const boost::system::error_code& error);
    void fail(const boost::system::error_code& error);
    // The step's error, or operation-aborted once the check was cancelled.
    boost::system::error_code outcome(const boost::system::error_code& error) const;
    void complete(const boost::system::error_code& error, const std::string& version);
    void shutdownSocket();
    // stop() with threadMutex held.
    void stopLocked();

    // Serialises starting, stopping and joining, so that one thread is joined once and a session is never
    // replaced while its thread runs. Taken before `mutex`; never on the checker's thread.
    std::mutex threadMutex;
    std::mutex mutex;
    std::atomic<bool> inProgress{false};
    const std::string identifier;
    const VersionServer server;
    const std::string targetPath = "/cgi-bin/progver.cgi";
    const int httpVersion = 10;
    std::unique_ptr<Session> session;
    std::thread thread;
    ProxyAddress explicitProxy;
    ProxyAddress effectiveProxy;
    std::string connectHost;
    std::string connectPort;
    Request request;
    Completion onComplete;
    // The failure text of the running check; written on the checker's thread only.
    std::string lastError;
};
