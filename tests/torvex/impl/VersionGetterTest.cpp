// The update checker against an in-test server and proxy on 127.0.0.1.
#include "HttpRecorder.h"

#include "torvex/impl/VersionGetter.h"
#include "utils/Base64.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

#include <atomic>
#include <cstdlib>
#include <random>

namespace engine {
namespace {

const char* const kOwnVersion = "2.5.1-1";
const char* const kIdentifier = "0f1e2d3c-aaaa-bbbb-cccc-112233445566";

std::string expectedBody()
{
    return std::string("appid=") + kIdentifier + "%3A" + kOwnVersion;
}

// The checker talks to `port` on 127.0.0.1, with the given exchange time-out.
VersionServer localServer(uint16_t port, std::chrono::milliseconds exchange = std::chrono::seconds(60))
{
    VersionServer server;
    server.host = "127.0.0.1";
    server.port = std::to_string(port);
    server.connectTimeout = std::chrono::seconds(60);
    server.exchangeTimeout = exchange;
    return server;
}

// A server that must never be reached: with a proxy set, only the proxy is connected to.
VersionServer unreachableServer()
{
    VersionServer server;
    server.host = "update.example.invalid";
    server.port = "80";
    return server;
}

// A free port on 127.0.0.1 with nobody listening.
uint16_t closedPort()
{
    boost::asio::io_context loop;
    boost::asio::ip::tcp::acceptor acceptor(
        loop, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

class VersionGetterTest : public ::testing::Test
{
protected:
    // A CI machine may carry a proxy in its environment; the direct cases must not use it.
    ScopedEnvironment lower{"http_proxy", nullptr};
    ScopedEnvironment upper{"HTTP_PROXY", nullptr};
};

TEST_F(VersionGetterTest, DirectRequestIsExactlyTheFormPost)
{
    HttpRecorder server(HttpRecorder::answer(200, "<h2>VERSION: 2.6.0-3</h2>\n"));
    VersionGetter getter(kOwnVersion, kIdentifier, localServer(server.port()));
    std::string version;
    ASSERT_TRUE(getter.getVersionId(version)) << getter.getLastError();
    EXPECT_EQ(version, "2.6.0-3");
    EXPECT_EQ(getter.getLastError(), "");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0],
        "POST /cgi-bin/progver.cgi HTTP/1.0\r\n"
        "Host: 127.0.0.1\r\n"
        "User-Agent: Boost.Beast/355\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " + std::to_string(expectedBody().size()) + "\r\n\r\n" + expectedBody());
}

TEST_F(VersionGetterTest, ThroughAProxyTheTargetIsAbsoluteAndCredentialsAreDecoded)
{
    HttpRecorder proxy(HttpRecorder::answer(200, "<h2>Version: 2.6</h2>"));
    VersionGetter getter(kOwnVersion, kIdentifier, unreachableServer());
    const std::string port = std::to_string(proxy.port());
    ASSERT_TRUE(getter.setProxy("http://us%3Aer:p%40ss@127.0.0.1:" + port, ""));
    std::string version;
    ASSERT_TRUE(getter.getVersionId(version)) << getter.getLastError();
    EXPECT_EQ(version, "2.6");

    // Without a user there is no authorisation field; the second check recomputes it.
    ASSERT_TRUE(getter.setProxy("127.0.0.1:" + port, "ignored-without-user"));
    ASSERT_TRUE(getter.getVersionId(version)) << getter.getLastError();

    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string head = "POST http://update.example.invalid/cgi-bin/progver.cgi HTTP/1.0\r\n"
                             "Host: update.example.invalid\r\n"
                             "User-Agent: Boost.Beast/355\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: " + std::to_string(expectedBody().size()) + "\r\n";
    EXPECT_EQ(requests[0],
        head + "Proxy-Authorization: Basic " + encodeBase64("us:er:p@ss") + "\r\n\r\n" + expectedBody());
    EXPECT_EQ(requests[1], head + "\r\n" + expectedBody());
}

TEST_F(VersionGetterTest, AnswersAndTheirTexts)
{
    struct Case
    {
        std::string answer;
        bool throughProxy;
        const char* user;
        std::string version;
        std::string error;
    };
    const std::string noVersion = "The update server returned no version.";
    const std::string valid = "<h2>Version: 2.6.0-1</h2>";
    const Case cases[] = {
        {HttpRecorder::answer(200, "<p>x</p><h2>Version: 2.5.1-1</h2>"), false, "", "2.5.1-1", ""},
        {HttpRecorder::answer(200, "<h2>Version:\n2.6.0-1</h2>"), false, "", "2.6.0-1", ""},
        {HttpRecorder::answer(200, "<h2>Version: 2.6.0-1\n</h2>"), false, "", "", noVersion},
        {HttpRecorder::answer(200, valid + std::string(2049 - valid.size(), ' ')), false, "", "", noVersion},
        {HttpRecorder::answer(200, ""), false, "", "", noVersion},
        {HttpRecorder::answer(404, valid), false, "", "", "The update server answered with status 404."},
        {HttpRecorder::answer(407, valid), false, "", "", "The update server answered with status 407."},
        {HttpRecorder::answer(404, valid), true, "", "",
            "The update request through proxy 127.0.0.1:%P was answered with status 404."},
        {HttpRecorder::answer(407, ""), true, "", "", "The proxy 127.0.0.1:%P requires a user name and password."},
        {HttpRecorder::answer(407, ""), true, "alice:hunter2@", "", "The proxy 127.0.0.1:%P rejected the credentials."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.answer.substr(0, 40) + (c.throughProxy ? " via proxy" : ""));
        HttpRecorder server(c.answer);
        const std::string port = std::to_string(server.port());
        VersionGetter getter(kOwnVersion, kIdentifier, c.throughProxy ? unreachableServer() : localServer(server.port()));
        if (c.throughProxy)
        {
            ASSERT_TRUE(getter.setProxy(std::string(c.user) + "127.0.0.1:" + port, ""));
        }
        std::string version = "before";
        EXPECT_EQ(getter.getVersionId(version), !c.version.empty());
        EXPECT_EQ(version, c.version);
        std::string error = c.error;
        if (error.find("%P") != std::string::npos)
            error.replace(error.find("%P"), 2, port);
        EXPECT_EQ(getter.getLastError(), error);
        EXPECT_EQ(getter.getLastError().find("hunter2"), std::string::npos);
    }
}

TEST_F(VersionGetterTest, BrokenAnswersEndAsFailures)
{
    std::mt19937 random(48);
    std::string noise(4096, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    const std::string bigHeader = "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n<h2>version 3</h2>";
    const std::string bigBody = "HTTP/1.0 200 OK\r\n\r\n<h2>version 3</h2>" + std::string(8 * 1024 * 1024, 'b');
    const std::string cutBody = "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n<h2>version 3</h2>";
    const std::string lyingLength = "HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nx";
    for (const std::string& answer : {noise, bigHeader, bigBody, cutBody, lyingLength, std::string("\r\n\r\n")})
    {
        SCOPED_TRACE(answer.substr(0, 40));
        HttpRecorder server(answer);
        VersionGetter getter(kOwnVersion, kIdentifier, localServer(server.port()));
        std::string version;
        EXPECT_FALSE(getter.getVersionId(version));
        EXPECT_EQ(version, "");
        EXPECT_EQ(getter.getLastError().rfind("Unable to reach the update server (", 0), 0u) << getter.getLastError();
    }
}

TEST_F(VersionGetterTest, NoListenerAndASilentServer)
{
    const uint16_t port = closedPort();
    VersionGetter refused(kOwnVersion, kIdentifier, localServer(port));
    std::string version;
    EXPECT_FALSE(refused.getVersionId(version));
    EXPECT_EQ(refused.getLastError(),
        "Unable to reach the update server (" +
            boost::system::error_code(boost::asio::error::connection_refused).message() + ").");

    HttpRecorder silent;
    VersionGetter waiting(kOwnVersion, kIdentifier, localServer(silent.port(), std::chrono::milliseconds(200)));
    EXPECT_FALSE(waiting.getVersionId(version));
    EXPECT_EQ(waiting.getLastError(),
        "Unable to reach the update server (" + boost::system::error_code(boost::beast::error::timeout).message() +
            ").");

    // Through a proxy the text names it.
    VersionGetter viaProxy(kOwnVersion, kIdentifier, unreachableServer());
    ASSERT_TRUE(viaProxy.setProxy("http://bob:pw-secret@127.0.0.1:" + std::to_string(port), ""));
    EXPECT_FALSE(viaProxy.getVersionId(version));
    EXPECT_EQ(viaProxy.getLastError(),
        "Unable to reach the update server through proxy 127.0.0.1:" + std::to_string(port) + " (" +
            boost::system::error_code(boost::asio::error::connection_refused).message() + ").");
}

TEST_F(VersionGetterTest, CancelFromAnotherThreadAbortsTheBlockingCheck)
{
    HttpRecorder silent;
    VersionGetter getter(kOwnVersion, kIdentifier, localServer(silent.port()));
    getter.cancel();  // nothing runs: no effect
    bool result = true;
    std::string version = "kept";
    std::thread waiter([&] { result = getter.getVersionId(version); });
    ASSERT_TRUE(silent.waitForRequests(1));
    getter.cancel();
    waiter.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(getter.getLastError(),
        "Unable to reach the update server (" +
            boost::system::error_code(boost::asio::error::operation_aborted).message() + ").");

    // The checker is ready for the next check.
    silent.setAnswer(HttpRecorder::answer(200, "<h2>version 2.6</h2>"));
    EXPECT_TRUE(getter.getVersionId(version)) << getter.getLastError();
    EXPECT_EQ(version, "2.6");
}

TEST_F(VersionGetterTest, OneCheckAtATimeAndTheDestructorEndsARunningOneSilently)
{
    HttpRecorder silent;
    std::atomic<int> calls{0};
    {
        VersionGetter getter(kOwnVersion, kIdentifier, localServer(silent.port()));
        ASSERT_TRUE(getter.startCheck([&](const boost::system::error_code&, const std::string&) { ++calls; }));
        EXPECT_FALSE(getter.startCheck([&](const boost::system::error_code&, const std::string&) { ++calls; }));
        EXPECT_EQ(getter.getLastError(), "A check for updates is in progress.");
        std::string version;
        EXPECT_FALSE(getter.getVersionId(version));
        EXPECT_EQ(getter.getLastError(), "A check for updates is in progress.");
        ASSERT_TRUE(silent.waitForRequests(1));
    }
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(VersionGetterTest, StartsAndCancelsFromSeveralThreads)
{
    HttpRecorder server(HttpRecorder::answer(200, "<h2>version 2.6</h2>"));
    VersionGetter getter(kOwnVersion, kIdentifier, localServer(server.port()));
    // The public failure text belongs to one caller at a time, so starts are taken in turn; cancels are not.
    std::mutex startMutex;
    std::vector<std::string> outcomes;
    std::atomic<int> callbacks{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i)
            {
                {
                    std::lock_guard<std::mutex> lock(startMutex);
                    const bool ok =
                        getter.startCheck([&](const boost::system::error_code&, const std::string&) { ++callbacks; });
                    outcomes.push_back(ok ? "started" : getter.getLastError());
                }
                if ((t + i) % 2 == 1)
                    getter.cancel();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    size_t started = 0;
    for (const std::string& outcome : outcomes)
    {
        if (outcome == "started")
            ++started;
        else
            EXPECT_EQ(outcome, "A check for updates is in progress.");
    }
    EXPECT_GE(started, 1u);
    // The checker is still usable; a start calls back at most once.
    std::string version;
    for (int attempt = 0; attempt < 6000 && !getter.getVersionId(version); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(version, "2.6");
    EXPECT_LE(static_cast<size_t>(callbacks.load()), started);
}

TEST_F(VersionGetterTest, BackgroundCheckReportsOnTheCheckersThread)
{
    HttpRecorder server(HttpRecorder::answer(200, "<h2>version: 2.6.0-3</h2>"));
    VersionGetter getter(kOwnVersion, kIdentifier, localServer(server.port()));
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::pair<bool, std::string>> outcome;
    std::thread::id thread;
    ASSERT_TRUE(getter.startCheck([&](const boost::system::error_code& error, const std::string& version) {
        std::lock_guard<std::mutex> lock(mutex);
        outcome.emplace(!error, version);
        thread = std::this_thread::get_id();
        done.notify_all();
    }));
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(60), [&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, std::make_pair(true, std::string("2.6.0-3")));
    EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(VersionGetterTest, EnvironmentProxyChoice)
{
    HttpRecorder lowerProxy(HttpRecorder::answer(200, "<h2>version 2.6</h2>"));
    HttpRecorder upperProxy(HttpRecorder::answer(200, "<h2>version 2.7</h2>"));
    VersionGetter getter(kOwnVersion, kIdentifier, unreachableServer());
    std::string version;
    {
        ScopedEnvironment empty("http_proxy", "");
        ScopedEnvironment upper("HTTP_PROXY", upperProxy.url().c_str());
        ASSERT_TRUE(getter.getVersionId(version)) << getter.getLastError();
        EXPECT_EQ(version, "2.7");
    }
    {
        ScopedEnvironment lower("http_proxy", (lowerProxy.url() + "/").c_str());
        ScopedEnvironment upper("HTTP_PROXY", upperProxy.url().c_str());
        ASSERT_TRUE(getter.getVersionId(version)) << getter.getLastError();
        EXPECT_EQ(version, "2.6");
        // An explicit proxy wins over the environment; an empty one gives it back.
        ASSERT_TRUE(getter.setProxy(upperProxy.url(), ""));
        ASSERT_TRUE(getter.getVersionId(version));
        EXPECT_EQ(version, "2.7");
        ASSERT_TRUE(getter.setProxy("", "whatever"));
        ASSERT_TRUE(getter.getVersionId(version));
        EXPECT_EQ(version, "2.6");
    }
    {
        ScopedEnvironment upper("HTTP_PROXY", "https://proxyhost:3128");
        EXPECT_FALSE(getter.getVersionId(version));
        EXPECT_EQ(getter.getLastError(), "The HTTP_PROXY environment variable holds no usable proxy address. "
                                         "The proxy scheme https is not supported, only http is.");
    }
    EXPECT_EQ(lowerProxy.requests().size(), 2u);
    EXPECT_EQ(upperProxy.requests().size(), 2u);
}

TEST_F(VersionGetterTest, SetProxyKeepsTheEarlierOneOnAMistake)
{
    HttpRecorder proxy(HttpRecorder::answer(200, "<h2>version 2.6</h2>"));
    VersionGetter getter(kOwnVersion, kIdentifier, unreachableServer());
    ASSERT_TRUE(getter.setProxy("alice:in-address@" + proxy.url().substr(7), "given-secret"));
    EXPECT_EQ(getter.getLastError(), "");
    EXPECT_FALSE(getter.setProxy("   ", ""));
    EXPECT_EQ(getter.getLastError(), "The proxy address is empty.");
    std::string version;
    ASSERT_TRUE(getter.getVersionId(version)) << getter.getLastError();
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_NE(proxy.requests()[0].find("Proxy-Authorization: Basic " + encodeBase64("alice:given-secret") + "\r\n"),
        std::string::npos);
}

// The real time-out of a server that accepts and stays silent: 10 seconds.
TEST_F(VersionGetterTest, SlowDefaultTimeOutOfASilentServer)
{
    HttpRecorder silent;
    VersionServer server;
    server.host = "127.0.0.1";
    server.port = std::to_string(silent.port());
    VersionGetter getter(kOwnVersion, kIdentifier, server);
    std::string version;
    EXPECT_FALSE(getter.getVersionId(version));
    EXPECT_EQ(getter.getLastError(),
        "Unable to reach the update server (" + boost::system::error_code(boost::beast::error::timeout).message() +
            ").");
}

// The recorder against an outside client: what curl sends through a proxy is recorded as sent.
TEST_F(VersionGetterTest, RecorderAgreesWithCurl)
{
    ASSERT_EQ(std::system("command -v curl >/dev/null 2>&1"), 0) << "curl is not installed";
    HttpRecorder proxy(HttpRecorder::answer(200, "<h2>version 2.6</h2>"));
    const std::string command = "curl -s -o /dev/null --max-time 60 -x " + proxy.url() +
        " -A Boost.Beast/355 --data 'appid=x%3A2.5.1-1' http://update.example.invalid/cgi-bin/progver.cgi";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_EQ(proxy.requests().size(), 1u);
    const std::string request = proxy.requests()[0];
    EXPECT_EQ(request.rfind("POST http://update.example.invalid/cgi-bin/progver.cgi HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(request.find("\r\nHost: update.example.invalid\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nContent-Length: 17\r\n"), std::string::npos);
    EXPECT_EQ(request.substr(request.size() - 17), "appid=x%3A2.5.1-1");
}

} // namespace
} // namespace engine
