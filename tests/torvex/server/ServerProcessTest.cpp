// tvx-server as a process beside the scriptable fake engine, driven by curl.
#include "../cli/CliProcess.h"
#include "HttpClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

// Serves both as the signal that the server is ready and as part of the exact output comparisons.
const std::string kStarted = "TorvexServer started. Press Ctrl-C to abort.\n";
const std::string kJsonHeader = "Content-Type: application/json";

// tvx-server beside the fake engine, with the IPC serial plug-in in its plugins directory.
const CliStage& serverStage()
{
    // Built on first use and shared by the tests that call this function. The initializer runs
    // once, which matters because copy_file() fails if its target exists. The stage itself is
    // static too, so the returned reference stays valid.
    static const CliStage& stage = [] () -> const CliStage& {
        static CliStage made(CliStage::Engine::Fake, "tvx-server");
        const std::filesystem::path plugins = std::filesystem::path(made.directory()) / "plugins";
        std::filesystem::create_directories(plugins);
        std::filesystem::copy_file(std::filesystem::path(TVX_BIN_DIR) / "plugins" / "libKxIpcSerial.so",
            plugins / "libKxIpcSerial.so");
        return made;
    }();
    return stage;
}

// Polls the file that captures the process's output. It does not look at whether the process still
// runs, so one that ended without printing the text costs the full 60 seconds before false is
// returned.
bool waitForText(const CliProcess& process, const std::string& text)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end)
    {
        if (readWholeFile(process.runDirectory() + "/out.txt").find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A running server on a free port; waits for its start line.
class RunningServer
{
public:
    // A constructor cannot use fatal assertions, so the outcome of the wait is kept in "started"
    // and each test asserts it before sending requests.
    explicit RunningServer(CliProcess::Environment environment = {}, std::vector<std::string> extra = {})
        : port(freeLoopbackPort())
    {
        std::vector<std::string> arguments{"--rpc-port", std::to_string(port)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // Created in the body because the arguments need the port, which is initialized first. The
        // environment reaches the fake engine through the server process that loads it.
        process = std::make_unique<CliProcess>(serverStage().program(), arguments, std::move(environment));
        started = waitForOutput(kStarted);
    }

    bool waitForOutput(const std::string& text) { return waitForText(*process, text); }

    // curl with the given arguments against this server; its output and exit status.
    CliResult curl(std::vector<std::string> arguments)
    {
        // The time limit keeps a server that never answers from hanging the test; -S still prints
        // curl's error text although -s silences the progress display.
        arguments.insert(arguments.begin(), {"-s", "-S", "--max-time", "120"});
        arguments.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
        return runCli("/usr/bin/curl", arguments);
    }
    // Extra arguments follow the standard ones, for instance "-i" to get the status line and
    // headers in the output as well.
    CliResult rpc(const std::string& body, std::vector<std::string> extra = {})
    {
        std::vector<std::string> arguments{"-X", "POST", "-H", kJsonHeader, "--data", body};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return curl(arguments);
    }

    uint16_t port;
    std::unique_ptr<CliProcess> process;
    bool started = false;
};

// Ends without a newline; requests sent over the IPC channel need their line end added by the
// caller.
std::string statusRequest(int id = 1)
{
    return R"({"jsonrpc":"2.0","method":"get_status","id":)" + std::to_string(id) + "}";
}

TEST(ServerProcess, PostAnswersInTheRequestsVersion)
{
    RunningServer server;
    ASSERT_TRUE(server.started);
    const std::string body = R"({"jsonrpc": "2.0", "result": {"info":"","progress":0.0,"error":""}, "id": 1})";
    const CliResult http11 = server.rpc(statusRequest(), {"-i"});
    // The whole response is compared byte for byte. HTTP/1.1 keeps connections open by default, so
    // closing must be announced with "Connection: close"; HTTP/1.0 closes by default, and the
    // response below has no such header.
    EXPECT_EQ(http11.out, "HTTP/1.1 200 OK\r\nConnection: close\r\nServer: Beast\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const CliResult http10 = server.rpc(statusRequest(), {"-i", "--http1.0"});
    EXPECT_EQ(http10.out, "HTTP/1.0 200 OK\r\nServer: Beast\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(server.rpc(R"({"jsonrpc":"2.0","method":"shutdown","id":1})").out,
        R"({"jsonrpc": "2.0", "result": {"info":"ok","progress":0.0,"error":""}, "id": 1})");
    const CliResult result = server.process->finish();
    EXPECT_EQ(result.status, 0);
    // A stop by request prints no farewell line, unlike a stop by interrupt.
    EXPECT_EQ(result.out, "Torvex Impl version: 9.8.7-fake\n" + kStarted);
    // The engine is disabled twice in this sequence; the shutdown request accounts for one of the
    // two calls.
    EXPECT_EQ(result.calls, (std::vector<std::string>{"getVersion", "enable 16", "activate 0", "disable", "disable"}));
}

TEST(ServerProcess, APlainGetShowsTheStopPageAndStops)
{
    RunningServer server;
    ASSERT_TRUE(server.started);
    const CliResult page = server.curl({});
    EXPECT_NE(page.out.find("<h1>RPC Server Stopped.</h1>"), std::string::npos);
    // No interrupt is sent, so the process can end here just because the GET stopped it.
    EXPECT_EQ(server.process->finish().status, 0);
}

TEST(ServerProcess, ABodyOverOneMebibyteIsClosedWithoutAResponse)
{
    RunningServer server;
    ASSERT_TRUE(server.started);
    const std::string file = server.process->runDirectory() + "/big.json";
    {
        // The inner block closes the stream, so the file is complete on disk before curl reads it.
        std::ofstream big(file, std::ios::binary);
        // One byte over the limit: 1048577 instead of 1048576.
        big << std::string(1024 * 1024 + 1, ' ');
    }
    // 52 is curl's exit status for an empty reply: the connection was closed without a single
    // response byte.
    EXPECT_EQ(server.curl({"-X", "POST", "-H", kJsonHeader, "--data-binary", "@" + file}).status, 52);
    EXPECT_EQ(server.rpc(statusRequest()).status, 0) << "the next client is served";
    server.process->interrupt();
    EXPECT_EQ(server.process->finish().status, 0);
}

// A web page's requests: refused, no engine call, no stop; the server keeps serving.
TEST(ServerProcess, RequestsAWebPageCouldSendChangeNothing)
{
    RunningServer server;
    ASSERT_TRUE(server.started);
    const std::string load = R"({"jsonrpc":"2.0","method":"load","id":1,"params":{"file":"a.raz","port":"p"}})";
    // The body and content type are those of a valid load; the Origin header alone makes the
    // difference between running it and a 403.
    const CliResult origin = server.rpc(load, {"-i", "-H", "Origin: http://evil.example"});
    EXPECT_EQ(origin.out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << origin.out;
    const CliResult textPlain = server.curl({"-i", "-X", "POST", "-H", "Content-Type: text/plain", "--data", load});
    EXPECT_EQ(textPlain.out.rfind("HTTP/1.1 415 Unsupported Media Type\r\n", 0), 0u) << textPlain.out;
    // Without an explicit type, curl sends --data as application/x-www-form-urlencoded, the type
    // of an ordinary HTML form.
    const CliResult form = server.curl({"-i", "--data", load});
    EXPECT_EQ(form.out.rfind("HTTP/1.1 415 Unsupported Media Type\r\n", 0), 0u) << form.out;
    // A plain GET would stop the server, so the 403 here also means that it keeps running.
    const CliResult image = server.curl({"-i", "-H", "Sec-Fetch-Site: cross-site"});
    EXPECT_EQ(image.out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << image.out;
    // The connection goes to the loopback address while the Host header names another site, so the
    // refusal depends on that header and not on where the request arrived.
    const CliResult rebound = server.curl({"-i", "-H", "Host: evil.example:8080"});
    EXPECT_EQ(rebound.out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << rebound.out;
    // Parameters after the media type do not matter, and the blank record shows a server that
    // still serves and has no run.
    EXPECT_EQ(server.rpc(statusRequest(), {"-H", "Content-Type: application/json; charset=utf-8"}).out,
        R"({"jsonrpc": "2.0", "result": {"info":"","progress":0.0,"error":""}, "id": 1})");
    server.process->interrupt();
    const CliResult result = server.process->finish();
    EXPECT_EQ(result.status, 0);
    // openFile is the first engine call of a load, so its absence rules out the later ones too.
    EXPECT_FALSE(result.has("openFile")) << "no refused request reached the engine";
}

TEST(ServerProcess, ALoadIsPolledUntilItsEnd)
{
    const std::string directory = serverStage().directory();
    const std::string feedback = writeFeedbackFile(directory,
        {R"([{"key":"action_feedback","val":{"text":"Erasing","progress":0.5,"error":"","link":true}}])",
            R"([{"key":"action_feedback","val":{"text":"Done","progress":1.0,"error":"","link":true}}])"});
    // The script is passed at launch because the fake engine lives in the server process, out of
    // reach of this test's own environment.
    RunningServer server({{"TVX_FAKE_FEEDBACK", feedback}});
    ASSERT_TRUE(server.started);
    const std::string secret = "s3cret-pass";
    const CliResult load = server.rpc(
        R"({"jsonrpc":"2.0","method":"load","id":"L","params":{"file":"a.raz","port":"/dev/ttyS9","passphrase":")" +
        secret + R"("}})");
    // The string id comes back with its quotes, and the reply arrives while the run is still
    // ahead.
    EXPECT_EQ(load.out, R"({"jsonrpc": "2.0", "result": {"info":"","progress":0.0,"error":""}, "id": "L"})");
    std::string last;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Must stop at the first reply with progress 1.0. Each status uses up a record, so one more
    // request would return 1.0 with blank info and "Done" would be lost. Whether "Erasing" is seen
    // depends on timing and is not checked.
    while (last.find(R"("progress":1.0)") == std::string::npos && std::chrono::steady_clock::now() < end)
        last = server.rpc(statusRequest()).out;
    EXPECT_EQ(last, R"({"jsonrpc": "2.0", "result": {"info":"Done","progress":1.0,"error":""}, "id": 1})");
    server.process->interrupt();
    const CliResult result = server.process->finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.has("openFile a.raz " + secret)) << "the fake engine got the passphrase";
    // The passphrase has to reach the engine but must not show up in anything the server prints,
    // on either stream.
    EXPECT_EQ(result.out.find(secret), std::string::npos);
    EXPECT_EQ(result.err.find(secret), std::string::npos);
}

TEST(ServerProcess, InterruptEndsAnIdleServer)
{
    RunningServer server;
    ASSERT_TRUE(server.started);
    server.process->interrupt();
    const CliResult result = server.process->finish();
    EXPECT_EQ(result.status, 0);
    // The farewell starts with a newline of its own, which gives the blank line after the start
    // line.
    EXPECT_EQ(result.out, "Torvex Impl version: 9.8.7-fake\n" + kStarted + "\nTorvexServer gracefully exiting...\n");
    EXPECT_TRUE(result.has("disable"));
}

TEST(ServerProcess, InterruptDuringStartClosesRightAfterTheStartLine)
{
    const std::string release = serverStage().directory() + "/release-" + std::to_string(freeLoopbackPort());
    // Started directly and not through RunningServer, whose constructor would wait for a start
    // line that cannot appear while the activation is held.
    CliProcess process(serverStage().program(), {"--rpc-port", std::to_string(freeLoopbackPort())},
        {{"TVX_FAKE_ACTIVATE_WAIT", release}});
    // Makes sure the interrupt arrives in the middle of the start, when the engine is already
    // being activated.
    ASSERT_TRUE(process.waitForCall("activate 0"));
    process.interrupt();
    ASSERT_TRUE(waitForText(process, "TorvexServer gracefully exiting...\n"));
    // The temporary stream is closed at the end of this statement; the file's appearance lets the
    // held activation go on.
    std::ofstream(release) << "go";
    const CliResult result = process.finish();
    std::filesystem::remove(release);
    EXPECT_EQ(result.status, 0);
    // The farewell comes before the start line: the interrupt is announced at once, but the start
    // still runs to its end before the server closes.
    EXPECT_EQ(result.out, "Torvex Impl version: 9.8.7-fake\n\nTorvexServer gracefully exiting...\n" + kStarted);
    EXPECT_TRUE(result.has("disable"));
}

TEST(ServerProcess, HelpShowsTheOptionsOnly)
{
    // The interface value would be an error by itself; with --help it is ignored and the exit
    // status is 0.
    const CliResult result = runCli(serverStage().program(), {"--help", "--rpc-interface", "bogus"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind("Torvex Server v2.5.1-1", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("Options:\n  --help "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("--bind-address arg (=127.0.0.1)"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("rpc-interface"), std::string::npos) << "a hidden option";
    EXPECT_TRUE(result.calls.empty());
}

TEST(ServerProcess, StartFailuresExitWithOne)
{
    // Used by the bind-address case alone; the occupied port in the table is holder.port.
    const uint16_t taken = freeLoopbackPort();
    // Has to stay up through the whole loop, since the "Address already in use" case relies on its
    // port.
    RunningServer holder({}, {});
    ASSERT_TRUE(holder.started);
    const struct
    {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"--rpc-port", "70000"}, "Unable to start server. Invalid port number.\n"},
        {{"--rpc-port", "x"}, "Unable to start server. Invalid port number.\n"},
        {{"--rpc-port", std::to_string(taken), "--bind-address", "localhost"},
            "Unable to start server. Invalid bind address 'localhost'.\n"},
        {{"--rpc-port", std::to_string(holder.port)}, "Unable to start server. Address already in use.\n"},
        {{"--rpc-interface", "HTTP"}, "the argument ('HTTP') for option '--rpc-interface' is invalid\n"},
        {{"--unknown"}, "unrecognised option '--unknown'\n"},
        {{"stray"}, "too many positional options have been specified on the command line\n"},
    };
    for (const auto& c : cases)
    {
        const CliResult result = runCli(serverStage().program(), c.arguments);
        EXPECT_EQ(result.status, 1) << c.arguments.front();
        // The complete error output is compared, so an additional line on that stream fails the
        // case.
        EXPECT_EQ(result.err, c.error) << c.arguments.front();
    }
    holder.process->interrupt();
    EXPECT_EQ(holder.process->finish().status, 0);

    // A stage of its own, because the shared one has the fake engine in place.
    CliStage missing(CliStage::Engine::Missing, "tvx-server");
    const CliResult noEngine = runCli(missing.program(), {});
    EXPECT_EQ(noEngine.status, 1);
    EXPECT_EQ(noEngine.err, "Unable to load: " + missing.directory() + "/libKxTorvexImpl.so\n");
    // The loader's own message goes to standard output and its wording belongs to the system, so
    // only the start is compared.
    EXPECT_EQ(noEngine.out.rfind("LoadLibrary failed with error: ", 0), 0u) << noEngine.out;
}

TEST(ServerProcess, AnotherBindAddressIsWarnedOf)
{
    RunningServer server({}, {"--bind-address", "0.0.0.0"});
    ASSERT_TRUE(server.started);
    server.process->interrupt();
    const CliResult result = server.process->finish();
    EXPECT_EQ(result.status, 0);
    // The warning goes to the error stream and does not keep the server from starting.
    EXPECT_NE(result.err.find("Warning: listening on 0.0.0.0"), std::string::npos) << result.err;
}

std::string channelName()
{
    // The process id separates test processes running at the same time, the counter the channels
    // within one: the names end in -1, -2 and so on.
    static int counter = 0;
    return "tvx-server-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// The channel's creator: a peer that sends the given bytes and prints the replies it gets.
struct IpcRun
{
    CliResult peer;
    CliResult server;
};

IpcRun runOverIpc(const std::string& requests, int replies)
{
    const std::string channel = channelName();
    const std::string file = serverStage().directory() + "/" + channel + ".txt";
    std::ofstream(file, std::ios::binary) << requests;
    // The peer must come first: it creates the channel that the server then opens as a client. It
    // is told how many replies to expect.
    CliProcess peer(IPC_SERIAL_PEER, {"server", channel, "5", "requests", file, std::to_string(replies)});
    IpcRun run;
    // Both results stay default-constructed on this path, so the caller's comparisons fail instead
    // of the helper.
    if (!waitForText(peer, "open 1\n"))
        return run;
    CliProcess server(serverStage().program(), {"--rpc-interface", "ipc", "--rpc-port", channel});
    // The peer ends first and closes the channel, which in turn ends the server; its last output
    // line reports the reset connection.
    run.peer = peer.finish();
    run.server = server.finish();
    std::filesystem::remove(file);
    return run;
}

std::string resultReply(const std::string& info, const std::string& id)
{
    // "reply " and the final newline are the peer's print format; the JSON between them is the
    // server's. The id is raw JSON, as in the dispatch tests.
    return R"(reply {"jsonrpc": "2.0", "result": {"info":")" + info + R"(","progress":0.0,"error":""}, "id": )" + id + "}\n";
}

TEST(ServerProcess, RequestLinesOverTheChannelAreAnsweredInOrder)
{
    const std::string longId(1500, 'x');
    // Both "\r\n" and "\n" end a request. The empty line after the second request counts as a
    // request too and gets a parse error, which makes six replies for five real requests.
    const IpcRun run = runOverIpc(statusRequest(1) + "\r\n" + statusRequest(2) + "\n\n" +
            R"({"jsonrpc":"2.0","method":"shutdown","id":3})" + "\n" +
            R"({"jsonrpc":"2.0","method":"foo","id":")" + longId + "\"}\n" + statusRequest(4) + "\n",
        6);
    // The replies after "ok" show that a shutdown over the channel is answered but does not end
    // the serving: two more requests are handled before the peer closes.
    EXPECT_EQ(run.peer.out, "open 1\n" + resultReply("", "1") + resultReply("", "2") +
            R"(reply {"jsonrpc": "2.0", "error": {"code": -32700, "message": "Parse error"}, "id": null})" + "\n" +
            resultReply("ok", "3") +
            R"(reply {"jsonrpc": "2.0", "error": {"code": -32601, "message": "Method not found"}, "id": ")" + longId +
            "\"}\n" + resultReply("", "4") + "closed\n");
    EXPECT_EQ(run.server.status, 0);
    EXPECT_EQ(run.server.out, "Torvex Impl version: 9.8.7-fake\nIPC port opened as client. \n" + kStarted +
            "TorvexServer::receive() = connection_reset\n");
}

TEST(ServerProcess, WithoutTheChannelTheServerDoesNotStart)
{
    // The name is new and no peer has created the channel, so opening it as a client fails and the
    // server exits with 1.
    const CliResult result = runCli(serverStage().program(), {"--rpc-interface", "ipc", "--rpc-port", channelName()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("Unable to start server. Unable to open IPC port as client. ", 0), 0u) << result.err;
}

} // namespace
