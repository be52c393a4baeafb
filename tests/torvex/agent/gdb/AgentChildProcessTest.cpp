// tvx-agent's child processes as the agent uses them: the one subprocess runner and the GDB server launcher,
// with the real tvx-gdb and tvx-gdb-server of the tvx-gdb program tests' stage. A session on the simulator
// kept through several tvx-gdb calls, the servers of a starter that is SIGKILLed (a small host program that
// starts a server through the launcher and waits stands in for tvx-agent and for tvx-gdb), and a soak of runs
// and launches that must leave no zombie and no descriptor.
#include "AgentGdbTestSupport.h"

#include "image/JsonParse.h"
#include "tvx-gdb/launcher/GdbServerLauncher.h"
#include "utils/SubprocessRunner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <csignal>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace agent_child_process_cases
{
namespace
{

using namespace agent_gdb_test;
using subprocess::SubprocessCanceller;
using subprocess::SubprocessRunner;
using tvx_gdb_program::stage;

std::string hostProgram()
{
    return (boost::filesystem::read_symlink("/proc/self/exe").parent_path() / "gdb_launcher_host").string();
}

// The real server on the simulator, on `port`, as the agent's session starts it.
std::string simulatorCommand(unsigned short port)
{
    return "tvx-gdb-server \"--ccs-base-path=.\" --server-port=" + std::to_string(port) + " \"Sim29_JTAG\" \"sim\"";
}

class AgentChildProcesses : public ::testing::Test
{
protected:
    // The programs read target definitions from HOME as well: none there.
    AgentChildProcesses() : home("HOME", stage().home()) {}

    ScopedVariable home;
};

// One call as the agent makes it: tvx-gdb's script command against the server on `port`, the script on its
// input; the document's "result", or its error.
std::string scriptCall(unsigned short port, const std::string& script)
{
    SubprocessRunner::Result run;
    if (!SubprocessRunner::run(stage().program(), {"script", "--json", "--port", std::to_string(port), "-"}, script,
                               120000, run, nullptr, ""))
        return "not started";
    rapidjson::Document document;
    if (!parseJsonObject(document, run.stdoutText))
        return "no document: " + run.stdoutText + run.stderrText;
    if (run.exitCode != 0 || !document.HasMember("result"))
        return "status " + std::to_string(run.exitCode) + ": " + run.stdoutText;
    return toCompactJson(document["result"]);
}

TEST_F(AgentChildProcesses, AKeptSessionServesManyCallsUntilItIsStopped)
{
    const PortReservation reservation;
    const unsigned short port = reservation.port();
    GdbServerLauncher launcher;
    ASSERT_TRUE(launcher.start(simulatorCommand(port), stage().directory(), 60000, 3000, {}))
        << launcher.getErrorString();
    EXPECT_TRUE(launcher.isShippedServer());
    EXPECT_EQ(launcher.getReportedPort(), port);
    EXPECT_EQ(launcher.getReportedLauInBytes(), 1);
    const auto children = childrenOf(::getpid());
    ASSERT_EQ(children.size(), 1u);
    const pid_t group = children[0];

    // Each call a client of its own, one after another; what one leaves on the target the next one sees.
    EXPECT_EQ(scriptCall(port, "gdb.write_memory(0x2000, {0x5a}, 1) gdb.emit(gdb.status().state)"), "\"halted\"");
    EXPECT_FALSE(launcher.hasExited());
    EXPECT_EQ(scriptCall(port, "gdb.write_memory(0x2001, {0xa5}, 1) gdb.emit(gdb.read_memory(0x2000, 1, 1))"), "[90]");
    EXPECT_FALSE(launcher.hasExited());
    EXPECT_EQ(scriptCall(port, "gdb.emit(gdb.read_memory(0x2000, 2, 1))"), "[90,165]");
    EXPECT_EQ(scriptCall(port, "gdb.emit(gdb.read_memory(0x2000, 1, 2))"), "[42330]");
    EXPECT_FALSE(launcher.hasExited());

    launcher.stop();
    EXPECT_EQ(::kill(-group, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_THAT(childrenOf(::getpid()), ::testing::IsEmpty());
}

struct OrphanCase
{
    const char* name;
    bool realServer;
    bool afterReady; // else during the wait for the ready record
};

void PrintTo(const OrphanCase& each, std::ostream* out)
{
    *out << each.name;
}

class ServersOfAKilledStarter : public AgentChildProcesses, public ::testing::WithParamInterface<OrphanCase>
{
};

TEST_P(ServersOfAKilledStarter, AreGoneSoonAfter)
{
    const auto& each = GetParam();
    FakeTools fakes(FakeTools::Parts{false, true});
    if (!each.afterReady)
        fakes.serverBehaviour(R"({"ready":false})");
    const std::string tools = each.realServer ? stage().directory() : fakes.path();
    const PortReservation port;
    const std::string command = each.realServer ? simulatorCommand(port.port()) : std::string("tvx-gdb-server");
    ChildProcess host({hostProgram(), tools, "60000", command}, fakes.file("host-stderr"));
    ASSERT_TRUE(host.started()) << host.startError();
    const auto deadline = ChildProcess::Clock::now() + std::chrono::seconds(60);

    pid_t server = -1;
    if (each.afterReady)
    {
        const auto line = host.readLine(deadline);
        ASSERT_TRUE(line) << readWholeFile(fakes.file("host-stderr"));
        EXPECT_EQ(line->rfind("ready ", 0), 0u) << *line;
        const auto children = childrenOf(host.pid());
        ASSERT_EQ(children.size(), 1u);
        server = children[0];
        // Once the server has said all it says at its start, no write to the dead starter's pipes ends it
        // (SIGPIPE): only the parent-death signal does.
        const std::string lastWords = each.realServer ? "Server ready on 127.0.0.1:" : "GDB server started.";
        EXPECT_TRUE(
            waitUntil([&fakes, &lastWords]
                      { return readWholeFile(fakes.file("host-stderr")).find(lastWords) != std::string::npos; }));
    }
    else
    {
        // Caught as soon as it exists and held stopped, so that it cannot become ready before its starter dies.
        while (server < 0 && ChildProcess::Clock::now() < deadline)
        {
            const auto children = childrenOf(host.pid());
            if (!children.empty())
            {
                server = children[0];
                ::kill(server, SIGSTOP);
            }
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GT(server, 0);
    }
    host.signal(SIGKILL);
    ASSERT_TRUE(host.wait(deadline));
    if (!each.afterReady)
    {
        EXPECT_TRUE(host.lines().empty()) << "the starter was killed during its wait";
        ::kill(server, SIGCONT);
    }
    EXPECT_TRUE(waitUntil([server] { return processEnded(server); })) << each.name << " left server " << server;
    if (!processEnded(server))
        ::kill(server, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Table, ServersOfAKilledStarter,
                         ::testing::Values(OrphanCase{"FakeAfterReady", false, true},
                                           OrphanCase{"FakeDuringWait", false, false},
                                           OrphanCase{"SimulatorAfterReady", true, true},
                                           OrphanCase{"SimulatorDuringWait", true, false}),
                         [](const ::testing::TestParamInfo<OrphanCase>& info) { return std::string(info.param.name); });

// The fake servers of the soak, shell scripts that start fast.
struct SoakServers
{
    SoakServers()
    {
        const auto script = [this](const std::string& name, const std::string& body)
        {
            const std::string path = directory.file(name);
            boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
            writeFile(path, "#!/bin/sh\n" + body);
            ::chmod(path.c_str(), 0755);
            return path;
        };
        ready = script("ready/tvx-gdb-server", "echo '{\"event\":\"ready\",\"port\":5}'\nexec sleep 600\n");
        ends = script("ends/tvx-gdb-server", "echo 'Error: no target' >&2\nexit 2\n");
        silent = script("silent/tvx-gdb-server", "exec sleep 600\n");
        other = script("other-server", "echo serving\nexec sleep 600\n");
    }

    TempDirectory directory;
    std::string ready;
    std::string ends;
    std::string silent;
    std::string other;
};

void soakRun(int i)
{
    SubprocessRunner::Result result;
    const auto shell = [&result](const std::string& script, int timeoutMs, SubprocessCanceller* canceller) {
        return SubprocessRunner::run("/bin/sh", {"-c", script}, "input", timeoutMs, result, canceller, "");
    };
    switch (i % 4)
    {
    case 0:
        EXPECT_TRUE(shell("cat; echo err >&2; exit 3", 60000, nullptr));
        EXPECT_EQ(result.stdoutText, "input\n");
        EXPECT_EQ(result.exitCode, 3);
        break;
    case 1:
        EXPECT_TRUE(shell("exec sleep 60", 0, nullptr));
        EXPECT_TRUE(result.timedOut);
        break;
    case 2:
    {
        SubprocessCanceller canceller;
        std::thread cancelling(
            [&canceller]
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                canceller.cancel();
            });
        shell("exec sleep 60", 60000, &canceller);
        cancelling.join();
        EXPECT_FALSE(result.timedOut);
        break;
    }
    default:
        EXPECT_FALSE(SubprocessRunner::run("/nonexistent/tool", {}, "", 60000, result, nullptr, ""));
        break;
    }
}

void soakLaunch(const SoakServers& servers, int i)
{
    GdbServerLauncher launcher;
    switch (i % 5)
    {
    case 0:
        EXPECT_TRUE(launcher.start(servers.ready, "/nonexistent", 60000, 3000, {})) << launcher.getErrorString();
        launcher.stop();
        break;
    case 1:
        EXPECT_FALSE(launcher.start(servers.ends, "/nonexistent", 60000, 3000, {}));
        EXPECT_EQ(launcher.getErrorString(), "The GDB server exited during startup with status 2.");
        break;
    case 2:
        EXPECT_FALSE(launcher.start(servers.silent, "/nonexistent", 100, 3000, {}));
        EXPECT_EQ(launcher.getErrorString(), "The GDB server did not report readiness within 100 ms.");
        break;
    case 3:
        EXPECT_FALSE(launcher.start(servers.silent, "/nonexistent", 60000, 3000, [] { return true; }));
        EXPECT_EQ(launcher.getErrorString(), "The wait for the GDB server was abandoned.");
        break;
    default:
        // Left to the destructor.
        EXPECT_TRUE(launcher.start(servers.other, "/nonexistent", 60000, 50, {})) << launcher.getErrorString();
        break;
    }
}

TEST_F(AgentChildProcesses, ManyRunsAndLaunchesLeaveNoZombieAndNoDescriptor)
{
    const SoakServers servers;
    // Once each first, so that what lasts for the process (the thread servers are started from) exists.
    for (int i = 0; i < 4; ++i)
        soakRun(i);
    for (int i = 0; i < 5; ++i)
        soakLaunch(servers, i);
    const auto descriptors = openDescriptors();

    for (int i = 0; i < 200; ++i)
    {
        SCOPED_TRACE("run " + std::to_string(i));
        soakRun(i);
    }
    for (int i = 0; i < 50; ++i)
    {
        SCOPED_TRACE("launch " + std::to_string(i));
        soakLaunch(servers, i);
    }
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_THAT(childrenOf(::getpid()), ::testing::IsEmpty());
}

} // namespace
} // namespace agent_child_process_cases
