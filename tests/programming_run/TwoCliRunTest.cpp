// Programming through two tvx-cli processes: one runs the XBL target simulator's package on the device end
// of a link, the other programs the board's package through it. Both use the real engine and plug-ins of
// bin/; the link is a loopback TCP port, a shared-memory channel or a pty pair joined by socat.
#include "ChildProcess.h"
#include "TwoCliSides.h"
#include "ProgramRequests.h"
#include "RecordingRelay.h"
#include "../torvex/server/HttpClient.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <gmock/gmock.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <memory>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = boost::filesystem;
using namespace two_cli;

std::string uniqueChannelName()
{
    static std::atomic<int> counter{0};
    return "tvx-two-cli-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

fs::path sharedMemoryObject(const std::string& channel)
{
    return fs::path("/dev/shm") / ("ipc_serial" + channel);
}


// A pty pair joined by socat: what is written to one end's slave is read from the other's.
class PtyPair
{
public:
    explicit PtyPair(const fs::path& directory)
        : mA(directory / "pty-a"), mB(directory / "pty-b"),
          mSocat({"/usr/bin/socat", "pty,raw,echo=0,link=" + mA.string(), "pty,raw,echo=0,link=" + mB.string()})
    {
    }

    bool ready()
    {
        if (!mSocat.started())
            return false;
        const pid_t pid = mSocat.pid();
        return waitUntil([&] { return pathExists(mA) && pathExists(mB); }, [&] { return ::kill(pid, 0) == 0; });
    }
    const fs::path& a() const { return mA; }
    const fs::path& b() const { return mB; }

private:
    fs::path mA;
    fs::path mB;
    ChildProcess mSocat;
};


// The device end on a TCP server port, the loader end behind a relay that stops passing requests on after
// the first program request: the run is held in the middle of programming.
class HeldTcpRun
{
public:
    explicit HeldTcpRun(const fs::path& home)
        : mDevice(home, kFixtures / "xbl-target.raz", "socket:SERVER:" + std::to_string(mReservation.port()))
    {
        const pid_t devicePid = mDevice.process().pid();
        if (!mDevice.started() ||
            !waitUntil([&] { return loopbackPortListening(mReservation.port()); }, [&] { return running(devicePid); }))
            return;
        mRelay = std::make_unique<RecordingRelay>(mReservation.port(), afterFirstProgramRequest());
        mLoader = std::make_unique<CliSide>(home, kFixtures / "xbl-board.raz",
                                            "socket:127.0.0.1:" + std::to_string(mRelay->port()));
    }

    // True once the run is held with both processes up.
    bool held()
    {
        return mLoader && mLoader->started() && mRelay->waitForHold(60s) && running(mDevice.process().pid()) &&
               running(mLoader->process().pid());
    }
    CliSide& device() { return mDevice; }
    CliSide& loader() { return *mLoader; }

private:
    PortReservation mReservation;
    CliSide mDevice;
    std::unique_ptr<RecordingRelay> mRelay;
    std::unique_ptr<CliSide> mLoader;
};

// The simulator's package on the device end of each transport, the board's package on the loader end.
TEST(TwoCliRun, TcpLoopback)
{
    TempHome home;
    PortReservation reservation;
    ASSERT_NE(reservation.port(), 0);
    const std::string port = std::to_string(reservation.port());
    CliSide device(home.path(), kFixtures / "xbl-target.raz", "socket:SERVER:" + port);
    ASSERT_TRUE(device.started());
    // The client retries its connect until the server listens.
    CliSide loader(home.path(), kFixtures / "xbl-board.raz", "socket:127.0.0.1:" + port);
    ASSERT_TRUE(loader.started());
    const SideResult loaderResult = loader.finish();
    const SideResult deviceResult = device.finish();
    expectCompletedPair(deviceResult, loaderResult);
}

TEST(TwoCliRun, SharedMemory)
{
    TempHome home;
    const std::string channel = uniqueChannelName();
    CliSide device(home.path(), kFixtures / "xbl-target.raz", "ipc:server:" + channel);
    ASSERT_TRUE(device.started());
    // A client does not retry: it starts once the server's segment exists.
    const pid_t devicePid = device.process().pid();
    ASSERT_TRUE(waitUntil([&] { return pathExists(sharedMemoryObject(channel)); }, [&] { return running(devicePid); }))
        << "the device end made no shared-memory channel";
    CliSide loader(home.path(), kFixtures / "xbl-board.raz", "ipc:" + channel);
    ASSERT_TRUE(loader.started());
    const SideResult loaderResult = loader.finish();
    const SideResult deviceResult = device.finish();
    expectCompletedPair(deviceResult, loaderResult);
    EXPECT_FALSE(pathExists(sharedMemoryObject(channel))) << "the channel's segment is gone with its server";
}

TEST(TwoCliRun, PtyPair)
{
    TempHome home;
    PtyPair pair(home.path());
    ASSERT_TRUE(pair.ready()) << "socat made no pty pair";
    CliSide device(home.path(), kFixtures / "xbl-target.raz", pair.a().string());
    ASSERT_TRUE(device.started());
    CliSide loader(home.path(), kFixtures / "xbl-board.raz", pair.b().string());
    ASSERT_TRUE(loader.started());
    const SideResult loaderResult = loader.finish();
    const SideResult deviceResult = device.finish();
    expectCompletedPair(deviceResult, loaderResult);
}

TEST(TwoCliRun, DeviceKilledMidRunIsALinkFailure)
{
    TempHome home;
    HeldTcpRun run(home.path());
    ASSERT_TRUE(run.held()) << "no program request reached the device end";
    const pid_t devicePid = run.device().process().pid();
    const pid_t loaderPid = run.loader().process().pid();
    run.device().process().signal(SIGKILL);
    const SideResult device = run.device().finish();
    EXPECT_EQ(device.status, 128 + SIGKILL);

    const SideResult loader = run.loader().finish();
    EXPECT_EQ(loader.status, 5) << loader.text();
    ASSERT_FALSE(loader.lines.empty());
    static const std::regex linkFailure(R"(\$Error:(No response to program flash\.|No response\.)\$( @[0-9.]+@)?)");
    EXPECT_TRUE(std::regex_match(loader.lines.back(), linkFailure)) << loader.text();
    EXPECT_TRUE(gone(devicePid));
    EXPECT_TRUE(gone(loaderPid));
}

TEST(TwoCliRun, InterruptedLoaderCancelsAndTheDeviceEndsAtItsOwnInterrupt)
{
    TempHome home;
    HeldTcpRun run(home.path());
    ASSERT_TRUE(run.held()) << "no program request reached the device end";
    const pid_t devicePid = run.device().process().pid();
    const pid_t loaderPid = run.loader().process().pid();
    expectInterruptEnds(run.loader());

    // The device end waits for requests without a limit, so it ends at its own interrupt.
    expectInterruptEnds(run.device());
    EXPECT_TRUE(gone(devicePid));
    EXPECT_TRUE(gone(loaderPid));
}

// True once the process has the channel's segment mapped.
bool maps(pid_t pid, const std::string& channel)
{
    std::ifstream table("/proc/" + std::to_string(pid) + "/maps");
    const std::string object = sharedMemoryObject(channel).string();
    std::string line;
    while (std::getline(table, line))
        if (line.find(object) != std::string::npos)
            return true;
    return false;
}

// A shared-memory run whose device end was stopped before it answered anything, with the loader end
// running: whatever comes next finds the loader mid-run and waiting for its first reply (it prints nothing
// before that reply).
class StalledSharedMemoryRun
{
public:
    explicit StalledSharedMemoryRun(const fs::path& home)
        : mChannel(uniqueChannelName()), mDevice(home, kFixtures / "xbl-target.raz", "ipc:server:" + mChannel)
    {
        const pid_t devicePid = mDevice.process().pid();
        if (!mDevice.started() ||
            !waitUntil([&] { return pathExists(sharedMemoryObject(mChannel)); }, [&] { return running(devicePid); }))
            return;
        mDevice.process().signal(SIGSTOP);
        mLoader = std::make_unique<CliSide>(home, kFixtures / "xbl-board.raz", "ipc:" + mChannel);
    }

    // True once the loader end has opened the channel.
    bool stalled()
    {
        if (!mLoader || !mLoader->started())
            return false;
        const pid_t loaderPid = mLoader->process().pid();
        return waitUntil([&] { return maps(loaderPid, mChannel); }, [&] { return running(loaderPid); });
    }
    const std::string& channel() const { return mChannel; }
    CliSide& device() { return mDevice; }
    CliSide& loader() { return *mLoader; }

private:
    std::string mChannel;
    CliSide mDevice;
    std::unique_ptr<CliSide> mLoader;
};

TEST(TwoCliRun, DeviceKilledOverSharedMemoryIsALinkFailureAndTheNextServerReplacesItsSegment)
{
    TempHome home;
    StalledSharedMemoryRun run(home.path());
    ASSERT_TRUE(run.stalled()) << "the loader end did not start its run";
    const pid_t devicePid = run.device().process().pid();
    const pid_t loaderPid = run.loader().process().pid();
    run.device().process().signal(SIGKILL);
    EXPECT_EQ(run.device().finish().status, 128 + SIGKILL);

    const SideResult loader = run.loader().finish();
    EXPECT_EQ(loader.status, 5) << loader.text();
    ASSERT_FALSE(loader.lines.empty());
    static const std::regex linkFailure(R"(\$Error:No response( to [a-z ]+)?\.\$( @[0-9.]+@)?)");
    EXPECT_TRUE(std::regex_match(loader.lines.back(), linkFailure)) << loader.text();
    EXPECT_TRUE(gone(devicePid));
    EXPECT_TRUE(gone(loaderPid));

    // A killed server could not remove its segment: the next server of the channel takes it over, serves a
    // whole run through it and removes it at its end.
    ASSERT_TRUE(pathExists(sharedMemoryObject(run.channel())));
    CliSide device(home.path(), kFixtures / "xbl-target.raz", "ipc:server:" + run.channel());
    ASSERT_TRUE(device.started());
    // The stale segment exists already: the client starts once the new server has its own mapped.
    const pid_t nextDevicePid = device.process().pid();
    ASSERT_TRUE(waitUntil([&] { return maps(nextDevicePid, run.channel()); }, [&] { return running(nextDevicePid); }));
    CliSide next(home.path(), kFixtures / "xbl-board.raz", "ipc:" + run.channel());
    const SideResult nextResult = next.finish();
    const SideResult deviceResult = device.finish();
    expectCompletedPair(deviceResult, nextResult);
    EXPECT_FALSE(pathExists(sharedMemoryObject(run.channel())));
}

TEST(TwoCliRun, InterruptedLoaderOverSharedMemoryLeavesNoSegment)
{
    TempHome home;
    StalledSharedMemoryRun run(home.path());
    ASSERT_TRUE(run.stalled()) << "the loader end did not start its run";
    const pid_t devicePid = run.device().process().pid();
    const pid_t loaderPid = run.loader().process().pid();
    expectInterruptEnds(run.loader());

    run.device().process().signal(SIGCONT);
    expectInterruptEnds(run.device());
    EXPECT_TRUE(gone(devicePid));
    EXPECT_TRUE(gone(loaderPid));
    EXPECT_FALSE(pathExists(sharedMemoryObject(run.channel())));
}

TEST(TwoCliRun, DebugProbeAsThePortOfASerialPackageIsBadInput)
{
    TempHome home;
    CliSide loader(home.path(), kFixtures / "xbl-board.raz", "xds110");
    ASSERT_TRUE(loader.started());
    const SideResult result = loader.finish();
    EXPECT_EQ(result.status, 2) << result.text();
    ASSERT_FALSE(result.lines.empty());
    EXPECT_THAT(result.lines.back(), ::testing::StartsWith("$Error:The raz file is for a serial target"));
}

TEST(TwoCliRun, PortTextWithoutPortNumberFailsWithItsReason)
{
    TempHome home;
    CliSide loader(home.path(), kFixtures / "xbl-board.raz", "socket:127.0.0.1");
    ASSERT_TRUE(loader.started());
    const SideResult result = loader.finish();
    EXPECT_EQ(result.status, 5) << result.text();
    ASSERT_FALSE(result.lines.empty());
    EXPECT_EQ(result.lines.back(), "$Error:Invalid port configuration.$");
}

TEST(TwoCliRun, WrongPassphraseIsBadInput)
{
    TempHome home;
    const std::string passphrase = "board passphrase";
    ASSERT_NO_FATAL_FAILURE(buildProtectedPackages(home.path(), passphrase));
    const fs::path package = home.path() / "xbl-board.raz";

    const std::string channel = uniqueChannelName();
    CliSide wrong(home.path(), package, "ipc:" + channel, {"--passphrase=not the passphrase"});
    const SideResult wrongResult = wrong.finish();
    EXPECT_EQ(wrongResult.status, 2) << wrongResult.text();
    ASSERT_FALSE(wrongResult.lines.empty());
    EXPECT_EQ(wrongResult.lines.back(), "$Error:Invalid password.$");
    EXPECT_FALSE(pathExists(sharedMemoryObject(channel)));

    // With the right passphrase the package opens: the run gets as far as checking the port.
    CliSide right(home.path(), package, "xds110", {"--passphrase=" + passphrase});
    const SideResult rightResult = right.finish();
    EXPECT_EQ(rightResult.status, 2) << rightResult.text();
    ASSERT_FALSE(rightResult.lines.empty());
    EXPECT_THAT(rightResult.lines.back(), ::testing::StartsWith("$Error:The raz file is for a serial target"));
}

// A load opens its package once: the key of an "aes2" package is derived once for the catalogue, the image
// and the loader stages together.
TEST(TwoCliRun, OneLoadDerivesThePackageKeyOnce)
{
    TempHome home;
    const std::string passphrase = "board passphrase";
    ASSERT_NO_FATAL_FAILURE(buildProtectedPackages(home.path(), passphrase));
    const fs::path derivations = home.path() / "derivations.log";
    // The counter comes first in the process, before a sanitizer's runtime.
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    const std::string firstRuntime = "verify_asan_link_order=0";
    const std::vector<std::string> counting = {
        "LD_PRELOAD=" + std::string(TVX_KEY_DERIVATION_COUNTER), "TVX_KEY_DERIVATION_LOG=" + derivations.string(),
        "ASAN_OPTIONS=" + (sanitizerOptions ? std::string(sanitizerOptions) + ":" : std::string()) + firstRuntime};

    PortReservation reservation;
    ASSERT_NE(reservation.port(), 0);
    const std::string port = std::to_string(reservation.port());
    CliSide device(home.path(), kFixtures / "xbl-target.raz", "socket:SERVER:" + port);
    ASSERT_TRUE(device.started());
    CliSide loader(home.path(), home.path() / "xbl-board.raz", "socket:127.0.0.1:" + port,
                   {"--passphrase=" + passphrase}, counting);
    ASSERT_TRUE(loader.started());
    const SideResult loaderResult = loader.finish();
    const SideResult deviceResult = device.finish();
    expectCompletedPair(deviceResult, loaderResult);

    std::ifstream log(derivations.string());
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    EXPECT_EQ(lines, std::vector<std::string>{"derivation"});
}

// tvx-server in the board's place: the protected packages, the device end running the simulator's package,
// and the server's command line with its own HOME.
class ServerRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(buildProtectedPackages(home.path(), passphrase));
        ASSERT_NE(reservation.port(), 0);
        port = std::to_string(reservation.port());
        device = std::make_unique<CliSide>(home.path(), kFixtures / "xbl-target.raz", "socket:SERVER:" + port);
        ASSERT_TRUE(device->started());
    }
    std::vector<std::string> serverCommand(const std::vector<std::string>& options) const
    {
        std::vector<std::string> command{
            "/usr/bin/env", "HOME=" + home.path().string(), (fs::path(TVX_BIN_DIR) / "tvx-server").string()};
        command.insert(command.end(), options.begin(), options.end());
        return command;
    }

    TempHome home;
    const std::string passphrase = "board passphrase";
    PortReservation reservation;
    std::string port;
    std::unique_ptr<CliSide> device;
};

// A "load" of the protected board package over HTTP, polled with "get_status" until the run's final
// record; nothing the server prints holds the passphrase.
TEST_F(ServerRun, LoadOverHttpProgramsTheSimulator)
{
    const uint16_t rpcPort = freeLoopbackPort();
    ChildProcess server(serverCommand({"--rpc-port", std::to_string(rpcPort)}));
    ASSERT_TRUE(server.started()) << server.startError();
    ASSERT_TRUE(server.readUntil(Clock::now() + kRunLimit,
        [](const std::string& line) { return line == "TorvexServer started. Press Ctrl-C to abort."; }));

    const std::string load = R"({"jsonrpc":"2.0","method":"load","id":1,"params":{"file":")" +
        (home.path() / "xbl-board.raz").string() + R"(","port":"socket:127.0.0.1:)" + port + R"(","pass":")" +
        passphrase + R"("}})";
    EXPECT_EQ(responseBody(exchangeHttp(rpcPort, postRequest(load))),
        R"({"jsonrpc": "2.0", "result": {"info":"","progress":0.0,"error":""}, "id": 1})");
    const std::string status = R"({"jsonrpc":"2.0","method":"get_status","id":2})";
    std::string last;
    const auto end = Clock::now() + kRunLimit;
    for (;;)
    {
        last = responseBody(exchangeHttp(rpcPort, postRequest(status)));
        const bool ended = last.find(R"("progress":1.0)") != std::string::npos ||
            last.find(R"("error":"")") == std::string::npos;
        if (ended || Clock::now() >= end)
            break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(last.find(R"("progress":1.0,"error":"")"), std::string::npos) << last;

    EXPECT_EQ(responseBody(exchangeHttp(rpcPort, postRequest(R"({"jsonrpc":"2.0","method":"shutdown","id":3})"))),
        R"({"jsonrpc": "2.0", "result": {"info":"ok","progress":0.0,"error":""}, "id": 3})");
    while (server.readLine(Clock::now() + kRunLimit))
    {
    }
    const auto serverStatus = server.wait(Clock::now() + kRunLimit);
    ASSERT_TRUE(serverStatus && WIFEXITED(*serverStatus)) << "the server did not end";
    EXPECT_EQ(WEXITSTATUS(*serverStatus), 0);
    for (const std::string& line : server.lines())
        EXPECT_EQ(line.find(passphrase), std::string::npos) << line;
    EXPECT_EQ(device->finish().status, 0);
}

// The same over the shared-memory channel: the channel's creator sends "load" and then "get_status" after
// each reply until the run's final record.
TEST_F(ServerRun, LoadOverTheChannelProgramsTheSimulator)
{
    const fs::path requests = home.path() / "requests.txt";
    std::ofstream(requests.string(), std::ios::binary)
        << R"({"jsonrpc":"2.0","method":"load","id":1,"params":{"file":")" << (home.path() / "xbl-board.raz").string()
        << R"(","port":"socket:127.0.0.1:)" << port << R"(","passphrase":")" << passphrase << "\"}}\r\n"
        << R"({"jsonrpc":"2.0","method":"get_status","id":2})" << "\n";
    const std::string channel = uniqueChannelName();
    ChildProcess peer({IPC_SERIAL_PEER, "server", channel, "5", "poll", requests.string(), R"("progress":1.0)"});
    ASSERT_TRUE(peer.readUntil(Clock::now() + kRunLimit, [](const std::string& line) { return line == "open 1"; }));
    ChildProcess server(serverCommand({"--rpc-interface", "ipc", "--rpc-port", channel}));
    ASSERT_TRUE(server.started()) << server.startError();

    const auto reply = peer.readUntil(Clock::now() + kRunLimit, [](const std::string& line) { return line.rfind("reply ", 0) == 0; });
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find(R"("progress":1.0,"error":""}, "id": 2})"), std::string::npos) << *reply;
    while (server.readLine(Clock::now() + kRunLimit))
    {
    }
    const auto serverStatus = server.wait(Clock::now() + kRunLimit);
    ASSERT_TRUE(serverStatus && WIFEXITED(*serverStatus)) << "the server did not end with the channel";
    EXPECT_EQ(WEXITSTATUS(*serverStatus), 0);
    EXPECT_EQ(server.lines().back(), "TorvexServer::receive() = connection_reset");
    for (const std::string& line : server.lines())
        EXPECT_EQ(line.find(passphrase), std::string::npos) << line;
    EXPECT_EQ(device->finish().status, 0);
}

// The run command's programming step on this tree: both sides' marked streams end in the final record, and
// the script's temporary directory is gone with it.
TEST(TwoCliRun, RunCommandProgramsTheSimulatorThroughTwoClis)
{
    TempHome temp;
    ChildProcess script({"/usr/bin/env", "TMPDIR=" + temp.path().string(), "/bin/bash",
                         (fs::path(TVX_SCRIPTS_DIR) / "two-cli-run.sh").string(), TVX_BUILD_DIR});
    ASSERT_TRUE(script.started()) << script.startError();
    const auto deadline = Clock::now() + kRunLimit;
    while (script.readLine(deadline))
    {
    }
    const auto status = script.wait(deadline);
    std::string text;
    std::vector<std::string> device, loader;
    for (const auto& line : script.lines())
    {
        text += line + "\n";
        if (line.rfind("[device] ", 0) == 0)
            device.push_back(line.substr(9));
        else if (line.rfind("[loader] ", 0) == 0)
            loader.push_back(line.substr(9));
    }
    ASSERT_TRUE(status.has_value()) << text;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << text;
    ASSERT_FALSE(device.empty()) << text;
    ASSERT_FALSE(loader.empty()) << text;
    EXPECT_EQ(device.back(), "$Done$ @1@") << text;
    EXPECT_EQ(loader.back(), "$Done$ @1@") << text;
    EXPECT_TRUE(fs::is_empty(temp.path())) << "the script left its temporary directory behind";
}

} // namespace

namespace
{

// The run command with a build that fails: a stand-in cmake configures, then fails its build with a
// compiler's error line. The command shows that line and ends with a failure.
TEST(TwoCliRun, RunCommandShowsTheErrorsOfAFailedBuild)
{
    TempHome temp;
    const fs::path tools = temp.path() / "tools";
    const fs::path scratch = temp.path() / "tmp";
    fs::create_directories(tools);
    fs::create_directories(scratch);
    const fs::path cmake = tools / "cmake";
    std::ofstream(cmake.string()) << "#!/bin/sh\n"
                                     "if [ \"$1\" = --build ]; then\n"
                                     "  echo 'FAILED: src/image/ProgData.cpp.o'\n"
                                     "  echo \"src/image/ProgData.cpp:3:1: error: expected ';' before '}' token\"\n"
                                     "  exit 1\n"
                                     "fi\n";
    fs::permissions(cmake, fs::owner_all);
    const std::string path = tools.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ChildProcess script({"/usr/bin/env", "PATH=" + path, "TMPDIR=" + scratch.string(),
                         "TVX_BUILD_DIR=" + (temp.path() / "build").string(), "/bin/bash", "-c",
                         "exec /bin/bash \"$0\" 2>&1", (fs::path(TVX_SCRIPTS_DIR) / "run.sh").string()});
    ASSERT_TRUE(script.started()) << script.startError();
    const auto deadline = Clock::now() + kRunLimit;
    while (script.readLine(deadline))
    {
    }
    const auto status = script.wait(deadline);
    std::string text;
    for (const auto& line : script.lines())
        text += line + "\n";
    ASSERT_TRUE(status.has_value()) << text;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << text;
    EXPECT_THAT(script.lines(), ::testing::Contains("src/image/ProgData.cpp:3:1: error: expected ';' before '}' token"))
        << text;
    EXPECT_TRUE(fs::is_empty(scratch)) << "the build's output was left behind";
}

} // namespace
