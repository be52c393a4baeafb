// The update check's exchange: resolve, connect, write one POST, read one response, on the checker's own
// thread and event loop.
#include "torvex/impl/VersionGetter_p.h"

#include "torvex/impl/VersionText.h"
#include "utils/Base64.h"
#include "utils/ThreadName.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/format.hpp>

#include <cstdlib>
#include <future>

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr uint32_t kHeaderLimit = 8192;
// This bounds what is read from the network; extractVersion has a far lower limit, so a body of
// 3000 bytes is read in full and still yields no version.
constexpr uint64_t kBodyLimit = 8 * 1024 * 1024;

std::string environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

VersionGetter_p::VersionGetter_p(const std::string& identifier, const std::string& ownVersion, VersionServer server)
    : identifier(identifier), server(std::move(server))
{
    request.method(http::verb::post);
    request.target(targetPath);
    request.version(httpVersion);
    // The parameter of the same name has been moved from by now, so the member is read.
    request.set(http::field::host, this->server.host);
    request.set(http::field::user_agent, "Boost.Beast/355");
    request.set(http::field::content_type, "application/x-www-form-urlencoded");
    // The doubled percent sign gives a literal one, so identifier abc and version 1.2.3-4 make
    // "appid=abc%3A1.2.3-4", 19 bytes long, with the colon in its encoded form.
    request.body() = (boost::format("appid=%1%%%3A%2%") % identifier % ownVersion).str();
    request.set(http::field::content_length, std::to_string(request.body().size()));
}

VersionGetter_p::~VersionGetter_p()
{
    stop();
}

// Picks the proxy for one check: the explicit one, then http_proxy, then HTTP_PROXY, then none. An
// unset variable and an empty one count the same. A value that cannot be parsed refuses the check
// instead of falling through to a direct connection.
bool VersionGetter_p::resolveProxy(std::string& error)
{
    effectiveProxy = ProxyAddress();
    if (!explicitProxy.host.empty())
    {
        effectiveProxy = explicitProxy;
        return true;
    }
    const char* name = "http_proxy";
    std::string value = environmentValue(name);
    if (value.empty())
    {
        name = "HTTP_PROXY";
        value = environmentValue(name);
    }
    if (value.empty())
        return true;
    ProxyAddress parsed = parseProxyAddress(value);
    if (!parsed.error.empty())
    {
        error = (boost::format("The %1% environment variable holds no usable proxy address. %2%") % name % parsed.error)
                    .str();
        return false;
    }
    effectiveProxy = std::move(parsed);
    return true;
}

void VersionGetter_p::prepareRequest()
{
    // The request object is reused by later checks, so the target and credentials a proxy needed
    // last time are undone first.
    request.target(targetPath);
    request.erase(http::field::proxy_authorization);
    connectHost = server.host;
    connectPort = server.port;
    if (effectiveProxy.host.empty())
        return;
    request.target((boost::format("http://%1%%2%") % server.host % targetPath).str());
    connectHost = effectiveProxy.host;
    connectPort = std::to_string(effectiveProxy.port);
    if (!effectiveProxy.user.empty())
        request.set(http::field::proxy_authorization,
            "Basic " + encodeBase64(effectiveProxy.user + ":" + effectiveProxy.password));
}

// Returns once the check is queued and its thread started. A refusal leaves the callback uncalled
// and reports through error alone.
bool VersionGetter_p::startCheck(Completion callback, std::string& error)
{
    std::lock_guard<std::mutex> threadLock(threadMutex);
    std::unique_lock<std::mutex> lock(mutex);
    if (inProgress)
    {
        error = "A check for updates is in progress.";
        return false;
    }
    if (thread.joinable())
    {
        // The earlier check has ended; its thread is only joined. No other start can come between.
        lock.unlock();
        // stopLocked takes the mutex itself, and it is not recursive, so it must be free here;
        // threadMutex stays held and keeps other starts out.
        stopLocked();
        lock.lock();
    }
    error.clear();
    if (!resolveProxy(error))
        return false;
    // The old session may be destroyed only now that its thread is joined, because that thread was
    // running the session's event loop.
    session = std::make_unique<Session>();
    lastError.clear();
    onComplete = std::move(callback);
    inProgress = true;
    prepareRequest();

    // Work must be queued before the thread calls run, which returns at once on a loop with
    // nothing to do. From here each step starts the next, and the loop runs dry when the check
    // completes.
    session->resolver.async_resolve(connectHost, connectPort,
        [this](const error_code& code, const boost::asio::ip::tcp::resolver::results_type& endpoints) {
            onResolve(code, endpoints);
        });
    // Linux refuses names longer than 15 characters; the refusal changes nothing.
    boost::asio::post(session->eventLoop,
                      [] { nameCurrentThread("VersionGetter IoService", LongThreadName::Offered); });
    thread = std::thread([loop = &session->eventLoop] { loop->run(); });
    return true;
}

error_code VersionGetter_p::outcome(const error_code& error) const
{
    // A cancel can arrive when a step has already succeeded and its handler is waiting in the
    // queue; closing the stream no longer changes that handler's code, so the flag does.
    if (!error && session->cancelled)
        return boost::asio::error::operation_aborted;
    return error;
}

void VersionGetter_p::onResolve(const error_code& error, const boost::asio::ip::tcp::resolver::results_type& endpoints)
{
    const error_code code = outcome(error);
    if (code)
        return fail(code);
    session->stream.expires_after(server.connectTimeout);
    session->stream.async_connect(
        endpoints, [this](const error_code& error, const boost::asio::ip::tcp::endpoint&) { onConnect(error); });
}

void VersionGetter_p::onConnect(const error_code& error)
{
    const error_code code = outcome(error);
    if (code)
        return fail(code);
    // This one limit covers both the write and the read, since onWrite does not renew it: with the
    // default 10 seconds, a write that takes 4 leaves 6 for the response.
    session->stream.expires_after(server.exchangeTimeout);
    http::async_write(session->stream, request, [this](const error_code& error, size_t) { onWrite(error); });
}

void VersionGetter_p::onWrite(const error_code& error)
{
    const error_code code = outcome(error);
    if (code)
        return fail(code);
    // A parser serves a single message, and its limits must be set before the read begins.
    session->response.emplace();
    session->response->header_limit(kHeaderLimit);
    session->response->body_limit(kBodyLimit);
    http::async_read(session->stream, session->receiveBuffer, *session->response,
        [this](const error_code& error, size_t) { onRead(error); });
}

void VersionGetter_p::onRead(const error_code& code)
{
    if (code)
    {
        // The socket is still there after the check has completed, because a new start joins this
        // thread before it replaces the session.
        fail(code);
        shutdownSocket();
        return;
    }
    const auto& response = session->response->get();
    const unsigned status = response.result_int();
    const bool viaProxy = !effectiveProxy.host.empty();
    std::string version;
    // Status 407 speaks of proxy credentials only when a proxy was used; on a direct connection it
    // is reported as a plain server status below.
    if (status == 407 && viaProxy)
    {
        lastError = (boost::format(effectiveProxy.user.empty() ? "The proxy %1% requires a user name and password."
                                                               : "The proxy %1% rejected the credentials.") %
                        formatProxy(effectiveProxy))
                        .str();
    }
    else if (status == 200)
    {
        const auto found = extractVersion(response.body());
        if (found)
        {
            version = *found;
            lastError.clear();
        }
        else
            lastError = "The update server returned no version.";
    }
    else if (viaProxy)
        lastError = (boost::format("The update request through proxy %1% was answered with status %2%.") %
                        formatProxy(effectiveProxy) % status)
                        .str();
    else
        lastError = (boost::format("The update server answered with status %1%.") % status).str();
    shutdownSocket();
    // The exchange itself worked, so there is no error code even for a bad status; the empty
    // version and the text in lastError tell the failure.
    complete(error_code(), version);
}

void VersionGetter_p::fail(const error_code& code)
{
    if (effectiveProxy.host.empty())
        lastError = (boost::format("Unable to reach the update server (%1%).") % code.message()).str();
    else
        lastError = (boost::format("Unable to reach the update server through proxy %1% (%2%).") %
                        formatProxy(effectiveProxy) % code.message())
                        .str();
    complete(code, std::string());
}

// Ends the check. The checker is marked free before the callback runs, and the callback runs
// without the mutex, so other threads can call cancel meanwhile. A start made inside the callback
// would have this thread join itself.
void VersionGetter_p::complete(const error_code& code, const std::string& version)
{
    Completion callback = onComplete;
    const std::string message = lastError;
    {
        std::lock_guard<std::mutex> lock(mutex);
        inProgress = false;
    }
    if (callback)
        callback(code, version, message);
}

void VersionGetter_p::shutdownSocket()
{
    // The peer may have closed the connection first, or there may be none yet; neither matters
    // when the check is ending.
    error_code ignored;
    session->stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
}

bool VersionGetter_p::getVersionId(std::string& version, std::string& error)
{
    using Outcome = std::pair<std::string, std::string>;
    // A std::function must be copyable and a promise is not, so the promise is shared.
    auto slot = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> result = slot->get_future();
    const bool started = startCheck(
        [slot](const error_code& code, const std::string& found, const std::string& message) {
            slot->set_value(Outcome(code ? std::string() : found, message));
        },
        error);
    if (!started)
        return false;
    // The stored completion now holds the remaining reference. When stopLocked discards that
    // completion uncalled, the promise dies without a value and the wait below throws instead of
    // hanging.
    slot.reset();
    Outcome answer;
    try
    {
        answer = result.get();
    }
    catch (const std::future_error&)
    {
        // Waits on threadMutex until the call that stopped the check is through.
        stop();
        error = "The check for updates was interrupted.";
        return false;
    }
    version = answer.first;
    error = answer.second;
    return !version.empty();
}

void VersionGetter_p::cancel()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!inProgress)
        return;
    // Asio's sockets and resolvers are not made for use from two threads at once, so the work is
    // posted to the thread that runs them. Pending operations then end as aborted and complete the
    // check through fail.
    boost::asio::post(session->eventLoop, [this] {
        session->cancelled = true;
        session->resolver.cancel();
        session->stream.close();
    });
}

void VersionGetter_p::stop()
{
    std::lock_guard<std::mutex> threadLock(threadMutex);
    stopLocked();
}

// Asks a running loop to stop, joins the thread, then discards the callback. Stopping the loop
// leaves queued handlers unrun, so complete may not be reached and inProgress has to be reset
// here.
void VersionGetter_p::stopLocked()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (inProgress)
            boost::asio::post(session->eventLoop, [this] {
                shutdownSocket();
                session->eventLoop.stop();
            });
    }
    if (thread.joinable())
        thread.join();
    inProgress = false;
    // A blocking wait on a check that was stopped learns it from the abandoned slot.
    Completion abandoned;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Swapped out under the mutex but destroyed after it is released, since destroying it can
        // run foreign destructors and wake a blocked getVersionId.
        abandoned.swap(onComplete);
    }
}

bool VersionGetter_p::setProxy(const std::string& address, const std::string& password, std::string& error)
{
    // startCheck reads the explicit proxy under the same mutex. A running check works from its own
    // copy, so a change applies from the next check on.
    std::lock_guard<std::mutex> lock(mutex);
    if (address.empty())
    {
        explicitProxy = ProxyAddress();
        error.clear();
        return true;
    }
    ProxyAddress parsed = parseProxyAddress(address);
    if (!parsed.error.empty())
    {
        // The proxy set earlier stays in force when the new address is refused.
        error = parsed.error;
        return false;
    }
    if (!password.empty())
        parsed.password = password;
    explicitProxy = std::move(parsed);
    error.clear();
    return true;
}
