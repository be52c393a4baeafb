// The HTTP transport on real sockets: its event loop runs on a thread of its own, as the server's does.
#include "torvex/server/HttpRemoteCommand.h"

#include "HttpClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

const std::string kReply = R"({"jsonrpc": "2.0", "result": {"info":"","progress":0.0,"error":""}, "id": 1})";
const std::string kRefused = "Refused: requests from web pages are not served.";

class HttpTransport : public ::testing::Test
{
protected:
    void open(std::chrono::steady_clock::duration deadline = HttpRemoteCommand::kConnectionDeadline)
    {
        mTransport = std::make_unique<HttpRemoteCommand>(mEventLoop, "127.0.0.1", deadline);
        mPort = freeLoopbackPort();
        ASSERT_TRUE(mTransport->open(std::to_string(mPort), [this](const std::string& request, std::string& reply) {
            mRequests.push_back(request);
            if (request == "shutdown")
                mTransport->stop();
            reply = kReply;
        })) << mTransport->getErrorString();
        mLoopEnded = std::async(std::launch::async, [this] { mEventLoop.run(); });
    }
    ~HttpTransport() override
    {
        if (mTransport)
            mTransport->close();
        if (mLoopEnded.valid())
            mLoopEnded.wait();
    }
    bool loopEnds() { return mLoopEnded.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
    bool loopRuns() { return mLoopEnded.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout; }
    std::string exchange(const std::string& request) { return exchangeHttp(mPort, request); }
    // The handler runs on the loop's thread; the loop has ended or the exchange that follows has been
    // answered before the requests are read.
    std::vector<std::string> requests()
    {
        if (loopRuns())
            exchange(postRequest("probe"));
        return mRequests;
    }

    boost::asio::io_context mEventLoop;
    std::unique_ptr<HttpRemoteCommand> mTransport;
    uint16_t mPort = 0;
    std::vector<std::string> mRequests;
    std::future<void> mLoopEnded;
};

TEST_F(HttpTransport, PostAnswersTheHandlersReplyAndKeepsServing)
{
    open();
    const std::string body = R"({"jsonrpc":"2.0","method":"get_status","id":1})";
    EXPECT_EQ(exchange(postRequest(body)),
        "HTTP/1.1 200 OK\r\nConnection: close\r\nServer: Beast\r\nContent-Type: application/json\r\n"
        "Content-Length: " + std::to_string(kReply.size()) + "\r\n\r\n" + kReply);
    EXPECT_EQ(exchange("POST / HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\nabcd"),
        "HTTP/1.0 200 OK\r\nServer: Beast\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(kReply.size()) + "\r\n\r\n" + kReply);
    EXPECT_EQ(requests(), (std::vector<std::string>{body, "abcd", "probe"}));
}

TEST_F(HttpTransport, GetAnswersTheStopPageAndStops)
{
    open();
    const std::string response = exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n");
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\nConnection: close\r\nServer: Beast\r\nContent-Type: text/html\r\n", 0), 0u)
        << response;
    EXPECT_NE(responseBody(response).find("<h1>RPC Server Stopped.</h1>\n"), std::string::npos);
    EXPECT_TRUE(loopEnds());
}

TEST_F(HttpTransport, AnotherMethodIsRefusedAndStops)
{
    open();
    EXPECT_EQ(exchange("PUT / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n"),
        "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: 28\r\n\r\n"
        "Invalid request-method 'PUT'");
    EXPECT_TRUE(loopEnds());
}

TEST_F(HttpTransport, ShutdownStopsAfterItsReply)
{
    open();
    EXPECT_EQ(responseBody(exchange(postRequest("shutdown"))), kReply);
    EXPECT_TRUE(loopEnds());
}

// What a web page in the user's browser can send is refused before the handler sees it, and the server
// goes on serving.
TEST_F(HttpTransport, RequestsAWebPageCouldSendAreRefused)
{
    open();
    const std::string json = "Content-Type: application/json\r\n";
    const struct
    {
        std::string request;
        std::string status;
        std::string body;
    } cases[] = {
        {postRequest("load", json + "Origin: http://evil.example\r\n"), "403 Forbidden", kRefused},
        {postRequest("load", "Content-Type: text/plain\r\n"), "415 Unsupported Media Type",
            "Send the JSON-RPC request as Content-Type: application/json."},
        {postRequest("load", "Content-Type: application/x-www-form-urlencoded\r\n"), "415 Unsupported Media Type",
            "Send the JSON-RPC request as Content-Type: application/json."},
        {postRequest("load", ""), "415 Unsupported Media Type",
            "Send the JSON-RPC request as Content-Type: application/json."},
        {"GET /stop.png HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nSec-Fetch-Site: cross-site\r\n\r\n", "403 Forbidden", kRefused},
        {"GET / HTTP/1.1\r\nHost: evil.example:8080\r\n\r\n", "403 Forbidden", kRefused},
        {"PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n", "403 Forbidden",
            kRefused},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exchange(c.request), "HTTP/1.1 " + c.status + "\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body) << c.request;
    EXPECT_TRUE(loopRuns());
    EXPECT_EQ(responseBody(exchange(postRequest("served", "Content-Type: application/json; charset=utf-8\r\n"))), kReply);
    EXPECT_EQ(requests(), (std::vector<std::string>{"served", "probe"})) << "no refused request reached the handler";
}

TEST_F(HttpTransport, UnreadableRequestsGetNoResponse)
{
    open();
    EXPECT_EQ(exchange(postRequest(std::string(1024 * 1024 + 1, 'x'))), "");
    EXPECT_EQ(exchange("NOT HTTP\r\n\r\n"), "");
    EXPECT_EQ(responseBody(exchange(postRequest(std::string(1024 * 1024, 'y')))), kReply) << "1 MiB is still read";
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(HttpTransport, ASilentClientIsDroppedAtTheDeadline)
{
    open(std::chrono::milliseconds(300));
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(mPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The next client waits in the backlog until the silent one is dropped, then is served.
    EXPECT_EQ(responseBody(exchange(postRequest("next"))), kReply);
    char byte = 0;
    EXPECT_EQ(::recv(silent, &byte, 1, 0), 0) << "closed without a response";
    ::close(silent);
}

TEST_F(HttpTransport, AHalfSentRequestIsDroppedAtTheDeadline)
{
    open(std::chrono::milliseconds(300));
    EXPECT_EQ(exchange("POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\nabc"), "");
    EXPECT_EQ(responseBody(exchange(postRequest("next"))), kReply);
}

TEST(HttpTransportStart, BadPortsAndAddressesAreRefused)
{
    boost::asio::io_context eventLoop;
    const auto noHandler = [](const std::string&, std::string&) {};
    for (const char* port : {"70000", "x", "", "80x", "65536"})
    {
        HttpRemoteCommand transport(eventLoop, "127.0.0.1");
        EXPECT_FALSE(transport.open(port, noHandler)) << port;
        EXPECT_EQ(transport.getErrorString(), "Invalid port number.") << port;
    }
    HttpRemoteCommand named(eventLoop, "localhost");
    EXPECT_FALSE(named.open("8080", noHandler));
    EXPECT_EQ(named.getErrorString(), "Invalid bind address 'localhost'.");

    const uint16_t port = freeLoopbackPort();
    HttpRemoteCommand first(eventLoop, "127.0.0.1");
    ASSERT_TRUE(first.open(std::to_string(port), noHandler));
    HttpRemoteCommand second(eventLoop, "127.0.0.1");
    EXPECT_FALSE(second.open(std::to_string(port), noHandler));
    EXPECT_EQ(second.getErrorString(), "Address already in use.");
    first.close();
    eventLoop.run();
}

} // namespace
