// The engine's update-check operations, through an in-test proxy named by the environment or the host.
#include "EngineTestSupport.h"
#include "HttpRecorder.h"

#include "utils/Base64.h"

#include <boost/asio/error.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace engine {
namespace {

const char* const kInProgress = "A check for updates is in progress.";

// Every engine-level case names its proxy itself: nothing may reach the network.
void clearProxyEnvironment()
{
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
}

std::vector<std::string> versionRecords(const RecordCollector& collector)
{
    std::vector<std::string> found;
    for (const std::string& record : collector.records())
        if (record.find("latest_version_id") != std::string::npos)
            found.push_back(record);
    return found;
}

std::string versionRecord(const std::string& version)
{
    return R"([{"key":"latest_version_id","val":")" + version + R"("}])";
}

// Waits for a running background check to end by asking for a blocking one until it is admitted.
int32_t blockingCheckAfterTheRunningOne(Torvex& engine, std::string& version)
{
    for (int attempt = 0; attempt < 6000; ++attempt)
    {
        const int32_t result = engine.getLatestVersion(version);
        if (result == 0 || engine.getLastError() != kInProgress)
            return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -2;
}

TEST(EngineUpdateCheck, NewerVersionThroughTheEnvironmentProxy)
{
    TempDir home;
    runIsolated(home.path(), [] {
        clearProxyEnvironment();
        HttpRecorder proxy(HttpRecorder::answer(200, "<html><h2>VERSION: 2.6.0-3</h2></html>\n"));
        setenv("http_proxy", proxy.url().c_str(), 1);
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        RecordCollector collector;
        ASSERT_EQ(engine->enable(16, collector.callback()), 0);

        std::string version = "before";
        ASSERT_EQ(engine->getLatestVersion(version), 0) << engine->getLastError();
        EXPECT_EQ(version, "2.6.0-3");
        std::string uuid;
        ASSERT_EQ(engine->getSetting("uuid", uuid), 0);
        ASSERT_FALSE(uuid.empty());
        const std::string body = "appid=" + uuid + "%3A2.5.1-1";
        ASSERT_EQ(proxy.requests().size(), 1u);
        EXPECT_EQ(proxy.requests()[0],
            "POST http://update.example.invalid/cgi-bin/progver.cgi HTTP/1.0\r\n"
            "Host: update.example.invalid\r\n"
            "User-Agent: Boost.Beast/355\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);

        engine->startUpdateCheck();
        ASSERT_TRUE(collector.waitFor(1));
        for (int wait = 0; wait < 6000 && versionRecords(collector).empty(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(versionRecords(collector), std::vector<std::string>{versionRecord("2.6.0-3")});
        engine->disable();
    });
}

TEST(EngineUpdateCheck, OwnOrOlderVersionAnswersTheOwnAndSendsNoRecord)
{
    TempDir home;
    runIsolated(home.path(), [] {
        clearProxyEnvironment();
        HttpRecorder proxy(HttpRecorder::answer(200, "<h2>Version: 2.5.1-1</h2>"));
        setenv("HTTP_PROXY", proxy.url().c_str(), 1);
        setenv("http_proxy", "", 1);  // empty: HTTP_PROXY is used
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        RecordCollector collector;
        ASSERT_EQ(engine->enable(16, collector.callback()), 0);

        std::string version;
        ASSERT_EQ(engine->getLatestVersion(version), 0) << engine->getLastError();
        EXPECT_EQ(version, "2.5.1-1");
        proxy.setAnswer(HttpRecorder::answer(200, "<h2>Version: 2.4.9-7</h2>"));
        ASSERT_EQ(engine->getLatestVersion(version), 0) << engine->getLastError();
        EXPECT_EQ(version, "2.5.1-1");

        // A background check with the older answer, then one with a newer: only the newer is recorded,
        // and records arrive in order.
        engine->startUpdateCheck();
        ASSERT_TRUE(proxy.waitForRequests(3));
        proxy.setAnswer(HttpRecorder::answer(200, "<h2>Version: 2.6</h2>"));
        ASSERT_EQ(blockingCheckAfterTheRunningOne(*engine, version), 0) << engine->getLastError();
        EXPECT_EQ(version, "2.6");
        engine->startUpdateCheck();
        for (int wait = 0; wait < 6000 && versionRecords(collector).empty(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(versionRecords(collector), std::vector<std::string>{versionRecord("2.6")});
        EXPECT_EQ(proxy.requests().size(), 5u);
        engine->disable();
    });
}

TEST(EngineUpdateCheck, FailureTextsReachTheLastError)
{
    TempDir home;
    runIsolated(home.path(), [] {
        clearProxyEnvironment();
        setenv("http_proxy", "https://proxyhost:3128", 1);
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        std::string version = "untouched";
        EXPECT_EQ(engine->getLatestVersion(version), -1);
        EXPECT_EQ(engine->getLastError(), "The http_proxy environment variable holds no usable proxy address. "
                                          "The proxy scheme https is not supported, only http is.");
        EXPECT_EQ(version, "untouched");

        HttpRecorder proxy(HttpRecorder::answer(404, "<h2>Version: 2.6</h2>"));
        const std::string port = std::to_string(proxy.port());
        setenv("http_proxy", proxy.url().c_str(), 1);
        EXPECT_EQ(engine->getLatestVersion(version), -1);
        EXPECT_EQ(engine->getLastError(),
            "The update request through proxy 127.0.0.1:" + port + " was answered with status 404.");
        proxy.setAnswer(HttpRecorder::answer(200, "<h2>Version:\n2.6</h2"));
        EXPECT_EQ(engine->getLatestVersion(version), -1);
        EXPECT_EQ(engine->getLastError(), "The update server returned no version.");
        proxy.setAnswer(HttpRecorder::answer(407, ""));
        EXPECT_EQ(engine->getLatestVersion(version), -1);
        EXPECT_EQ(engine->getLastError(), "The proxy 127.0.0.1:" + port + " requires a user name and password.");
        EXPECT_EQ(version, "untouched");
    });
}

TEST(EngineUpdateCheck, CredentialsAreSentButNeverShown)
{
    TempDir home;
    const fs::path captured = home.path() / "output.txt";
    runIsolated(home.path(), [&captured] {
        clearProxyEnvironment();
        // Everything the process writes goes to a file that is searched for the passwords afterwards.
        const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(file, 0);
        fflush(stdout);
        fflush(stderr);
        const int savedOut = dup(1);
        const int savedErr = dup(2);
        dup2(file, 1);
        dup2(file, 2);

        HttpRecorder proxy(HttpRecorder::answer(407, ""));
        const std::string port = std::to_string(proxy.port());
        setenv("http_proxy", ("http://us%3Aer:env%40Secret1@127.0.0.1:" + port).c_str(), 1);
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        RecordCollector collector;
        ASSERT_EQ(engine->enable(16, collector.callback()), 0);
        std::vector<std::string> texts;
        std::string version;
        EXPECT_EQ(engine->getLatestVersion(version), -1);
        texts.push_back(engine->getLastError());
        EXPECT_EQ(engine->getLastError(), "The proxy 127.0.0.1:" + port + " rejected the credentials.");

        // The host's proxy wins; its second argument replaces the password in the address.
        EXPECT_EQ(engine->setUpdateProxy("alice:inAddressSecret2@127.0.0.1:" + port, "givenSecret3"), 0);
        EXPECT_EQ(engine->getLatestVersion(version), -1);
        texts.push_back(engine->getLastError());
        EXPECT_EQ(engine->setUpdateProxy("   ", "givenSecret3"), -1);
        EXPECT_EQ(engine->getLastError(), "The proxy address is empty.");
        EXPECT_EQ(engine->setUpdateProxy("bob:inAddressSecret2@127.0.0.1", ""), -1);
        texts.push_back(engine->getLastError());
        EXPECT_EQ(engine->getLastError(), "The proxy address 127.0.0.1 names no port. Expected http://host:port.");
        engine->startUpdateCheck();
        ASSERT_TRUE(proxy.waitForRequests(3));

        // An empty address gives the environment back.
        EXPECT_EQ(blockingCheckAfterTheRunningOne(*engine, version), -1);
        EXPECT_EQ(engine->setUpdateProxy("", ""), 0);
        EXPECT_EQ(engine->getLatestVersion(version), -1);
        texts.push_back(engine->getLastError());
        engine->disable();

        fflush(stdout);
        fflush(stderr);
        dup2(savedOut, 1);
        dup2(savedErr, 2);
        close(file);

        const auto requests = proxy.requests();
        ASSERT_EQ(requests.size(), 5u);
        const std::string fromEnvironment = "Proxy-Authorization: Basic " + encodeBase64("us:er:env@Secret1") + "\r\n";
        const std::string fromHost = "Proxy-Authorization: Basic " + encodeBase64("alice:givenSecret3") + "\r\n";
        EXPECT_NE(requests[0].find(fromEnvironment), std::string::npos);
        EXPECT_NE(requests[1].find(fromHost), std::string::npos);
        EXPECT_NE(requests[2].find(fromHost), std::string::npos);
        EXPECT_NE(requests[4].find(fromEnvironment), std::string::npos);

        for (const std::string& record : collector.records())
            texts.push_back(record);
        texts.push_back(readFile(captured));
        for (const std::string& text : texts)
            for (const char* secret : {"Secret1", "Secret2", "Secret3"})
                EXPECT_EQ(text.find(secret), std::string::npos) << text;
    });
}

TEST(EngineUpdateCheck, CancelAndOverlappingChecks)
{
    TempDir home;
    runIsolated(home.path(), [] {
        clearProxyEnvironment();
        HttpRecorder silent;
        setenv("http_proxy", silent.url().c_str(), 1);
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(engine->cancelUpdateCheck(), 0);

        int32_t result = 0;
        std::string version = "untouched";
        std::thread waiter([&] { result = engine->getLatestVersion(version); });
        ASSERT_TRUE(silent.waitForRequests(1));
        EXPECT_EQ(engine->cancelUpdateCheck(), 0);
        waiter.join();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(engine->getLastError(),
            "Unable to reach the update server through proxy 127.0.0.1:" + std::to_string(silent.port()) + " (" +
                boost::system::error_code(boost::asio::error::operation_aborted).message() + ").");
        EXPECT_EQ(version, "untouched");

        // The second background check is refused (and logged) while the first waits; the engine's end
        // stops the one still running without a callback.
        RecordCollector collector;
        ASSERT_EQ(engine->enable(16, collector.callback()), 0);
        engine->startUpdateCheck();
        engine->startUpdateCheck();
        ASSERT_TRUE(silent.waitForRequests(2));
        EXPECT_EQ(engine->getLatestVersion(version), -1);
        EXPECT_EQ(engine->getLastError(), kInProgress);
        engine->disable();
        EXPECT_TRUE(versionRecords(collector).empty());
    });
}

} // namespace
} // namespace engine
