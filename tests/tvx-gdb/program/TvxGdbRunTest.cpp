// tvx-gdb script runs that end from outside or at the server: the exit statuses of unreachable, refusing,
// failing and endless runs, servers started on demand (the shipped one, a fake that fails, another program),
// a server that stops answering, Ctrl-C, the parent watchdog (TORVEX_PARENT_PID, a python3 parent that dies)
// and a killed tvx-gdb whose server ends with it.
#include "tvx-gdb/GdbScriptTestSupport.h"
#include "TvxGdbStage.h"

#include <gtest/gtest.h>

#include <boost/format.hpp>

#include <filesystem>
#include <fstream>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

namespace tvx_gdb_run_cases
{
namespace
{

using namespace tvx_gdb_program;

std::string errorOf(const TvxGdbRun& run)
{
    const boost::json::value document = documentOf(run);
    if (!document.is_object() || !document.as_object().contains("error"))
        return "<no error in the document: " + run.out + ">";
    return std::string(document.at("error").as_string());
}

// A wrapper that records its pid in `pidFile` and becomes the stage's server with the arguments it got;
// with `errorFile` the server's standard error goes there. Named as the shipped server (in a directory of
// its own, so it is not looked up), it is waited for until its ready record, however slow its start.
std::string recordingServer(const std::string& directory, const std::string& pidFile,
                            const std::string& errorFile = "")
{
    ::mkdir((directory + "/recording").c_str(), 0700);
    return writeScript(directory + "/recording/tvx-gdb-server",
                       "echo $$ > '" + pidFile + "'\nexec '" + stage().server() + "' \"$@\"" +
                           (errorFile.empty() ? "" : " 2>'" + errorFile + "'") + "\n");
}

// A named pipe that no one writes to: opening it blocks, out of reach of the script's interrupt hook.
std::string blockingPipe(const std::string& directory)
{
    const std::string path = directory + "/never-written";
    ::mkfifo(path.c_str(), 0600);
    return path;
}

TEST(TvxGdbRun, ExitStatusesOfScripts)
{
    PortReservation nobody;
    SimulatorServer server;
    ASSERT_TRUE(server.ready()) << server.errorText();
    const std::string port = std::to_string(server.port());
    const struct
    {
        std::vector<std::string> arguments;
        int status;
        std::string error;
    } cases[] = {
        {{"--port", std::to_string(nobody.port()), "-e", "gdb.emit(1)"}, 5,
         "Unable to reach the GDB server at 127.0.0.1:" + std::to_string(nobody.port()) + "."},
        {{"--port", port, "-e", "gdb.remote_command('set sim-fail read')\ngdb.read_memory(0x2000, 4)"}, 6,
         "script:2: Cannot access memory at address 0x00002000"},
        {{"--port", port, "-e", "gdb.remote_command('set sim-fail none')\nerror('own')"}, 7, "script:2: own"},
        {{"--port", port, "--timeout", "500", "-e", "while true do end"}, 8,
         "The run did not finish within 500 ms (--timeout)."},
        {{"--port", port, "--timeout", "60000", "-e", "gdb.emit(2)"}, 0, ""},
        {{"--port", port, "-e", ""}, 0, ""},
    };
    for (const auto& each : cases)
    {
        std::vector<std::string> arguments{"script", "--json"};
        arguments.insert(arguments.end(), each.arguments.begin(), each.arguments.end());
        const TvxGdbRun run = runTvxGdb(arguments);
        EXPECT_EQ(run.status, each.status) << each.error << "\n" << run.err;
        if (each.error.empty())
        {
            EXPECT_EQ(documentOf(run).as_object().contains("error"), false) << run.out;
        }
        else
        {
            EXPECT_EQ(errorOf(run), each.error);
            EXPECT_NE(run.err.find("Error: " + each.error + "\n"), std::string::npos) << run.err;
        }
    }
}

TEST(TvxGdbRun, AScriptFromAFileOrStandardInputFindsModulesBesideIt)
{
    SimulatorServer server;
    ASSERT_TRUE(server.ready()) << server.errorText();
    const std::string directory = stage().makeDirectory("script-files");
    std::ofstream(directory + "/helper.lua") << "return {answer = 42}\n";
    std::ofstream(directory + "/main.lua") << "gdb.emit(require('helper').answer)\n";
    const TvxGdbRun fromFile =
        runTvxGdb({"script", "--json", "--port", std::to_string(server.port()), directory + "/main.lua"});
    EXPECT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_EQ(documentOf(fromFile).at("result"), 42);

    // From standard input, modules are looked for in the working directory, here the program's.
    std::ofstream(stage().directory() + "/scripts/stdin_helper.lua") << "return 'found'\n";
    const TvxGdbRun fromInput = runTvxGdb({"script", "--json", "--port", std::to_string(server.port()), "-"}, {},
                                          directory + "/main.lua");
    EXPECT_EQ(fromInput.status, 7) << fromInput.err;
    std::ofstream(directory + "/stdin.lua") << "gdb.emit(require('stdin_helper'))\n";
    const TvxGdbRun fromScripts = runTvxGdb({"script", "--json", "--port", std::to_string(server.port()), "-"}, {},
                                            directory + "/stdin.lua");
    EXPECT_EQ(fromScripts.status, 0) << fromScripts.err;
    EXPECT_EQ(documentOf(fromScripts).at("result"), "found");
}

TEST(TvxGdbRun, SymbolsBuiltForAnotherFamilyThanTheTarget)
{
    gdb_script_support::TemporaryDirectory directory;
    const std::string foreign = directory.path("i386.elf").string();
    std::rename(gdb_script_support::linkMainAt(directory, 0x9000).c_str(), foreign.c_str());
    const std::string c29 = gdb_script_support::linkMainAt(directory, 0x8000).string();
    patchMachine(c29, 146);
    PortReservation c28;
    const TvxGdbRun run = runTvxGdb({"script", "--json", "--elf", c29, "--server-cmd",
                                     serverCommand(c28.port(), "Sim28_JTAG"), "-e", "gdb.emit(1)"});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(errorOf(run), "The symbol file '" + c29 +
                                "' is built for C29, and the target is a C28x; pass the .out file of the application "
                                "on the target.");
    PortReservation c29Port;
    const TvxGdbRun other = runTvxGdb(
        {"script", "--json", "--elf", foreign, "--server-cmd", serverCommand(c29Port.port()), "-e", "gdb.emit(1)"});
    EXPECT_EQ(other.status, 2) << other.err;
    EXPECT_EQ(errorOf(other),
              "The symbol file '" + foreign + "' is built for the ELF machine 3, which is neither C28x nor C29.");
    // The same file of C29 symbols serves a C29 target.
    PortReservation served;
    const TvxGdbRun fits = runTvxGdb({"script", "--json", "--elf", c29, "--server-cmd", serverCommand(served.port()),
                                      "-e", "gdb.emit(gdb.symbol('main').address)"});
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(documentOf(fits).at("result"), 0x8000);
}

// A loopback socket that listens on a port of its own, so that a server given that port cannot have it.
class ListeningSocket
{
public:
    ListeningSocket()
    {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(mFd, 1);
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
    }
    ~ListeningSocket() { ::close(mFd); }
    unsigned short port() const { return mPort; }

private:
    int mFd = -1;
    unsigned short mPort = 0;
};

TEST(TvxGdbRun, ServersStartedOnDemand)
{
    const std::string directory = stage().makeDirectory("server-start/shipped");
    const std::string failing = writeScript(
        directory + "/tvx-gdb-server",
        "echo 'Error: the probe is busy' >&2\necho '   Error:   port 3334 is already in use   ' >&2\nexit 17\n");
    ListeningSocket taken;
    PortReservation reported;
    const struct
    {
        std::string command;
        int status;
        std::string layer;
        std::string error;
    } cases[] = {
        {failing, 17, "server", "The GDB server exited during startup with status 17: port 3334 is already in use"},
        {"/bin/sh -c \"exit 3\"", 5, "client", "The GDB server exited during startup with status 3."},
        {"/nonexistent/server", 5, "client", ""},
        {serverCommand(taken.port()), 17, "server", ""},
        // --port unset: the client goes to the port the server reported.
        {serverCommand(reported.port()), 0, "client", ""},
    };
    for (const auto& each : cases)
    {
        const TvxGdbRun run = runTvxGdb({"script", "--json", "--server-cmd", each.command, "-e", "gdb.emit(true)"});
        EXPECT_EQ(run.status, each.status) << each.command << "\n" << run.err;
        const boost::json::value document = documentOf(run);
        ASSERT_TRUE(document.is_object()) << run.out;
        EXPECT_EQ(document.at("layer"), boost::json::value(each.layer)) << each.command;
        if (!each.error.empty())
        {
            EXPECT_EQ(errorOf(run), each.error);
        }
    }
    // The shipped server's own text for a port it cannot have.
    const TvxGdbRun busy = runTvxGdb({"script", "--json", "--server-cmd", serverCommand(taken.port()), "-e", ""});
    EXPECT_EQ(errorOf(busy).rfind("The GDB server exited during startup with status 17: ", 0), 0u) << errorOf(busy);
    // A port given on the command line is kept, even when the server reports another.
    PortReservation explicitPort;
    PortReservation elsewhere;
    const TvxGdbRun kept = runTvxGdb({"script", "--json", "--port", std::to_string(elsewhere.port()), "--server-cmd",
                                      serverCommand(explicitPort.port()), "-e", ""});
    EXPECT_EQ(kept.status, 5);
    EXPECT_EQ(errorOf(kept), "Unable to reach the GDB server at 127.0.0.1:" + std::to_string(elsewhere.port()) + ".");
}

TEST(TvxGdbRun, AServerThatStopsAnsweringMidScript)
{
    SimulatorServer server;
    ASSERT_TRUE(server.ready()) << server.errorText();
    const std::string directory = stage().makeDirectory("server-gone");
    const std::string flag = directory + "/server-gone";
    TvxGdbProcess process({"script", "--json", "--port", std::to_string(server.port()), "-e",
                           "gdb.read_memory(0x2000, 1)\n"
                           "io.stderr:write('connected\\n') io.stderr:flush()\n"
                           "local flag = '" +
                               flag +
                               "'\n"
                               "while not io.open(flag) do end\n"
                               "-- the server has gone\n"
                               "local unused = 1\n"
                               "gdb.read_memory(0x2000, 4)\n"});
    ASSERT_TRUE(process.waitForError("connected\n")) << process.errorText();
    server.kill();
    std::ofstream(flag) << "gone\n";
    const TvxGdbRun run = process.finish();
    EXPECT_EQ(run.status, 5) << run.err;
    EXPECT_EQ(errorOf(run), "The GDB server at 127.0.0.1:" + std::to_string(server.port()) +
                                " stopped answering (at script:7).");
}

TEST(TvxGdbRun, CtrlCEndsTheRunAndASecondEndsItAtOnce)
{
    SimulatorServer server;
    ASSERT_TRUE(server.ready()) << server.errorText();
    const std::string port = std::to_string(server.port());
    {
        TvxGdbProcess process({"script", "--json", "--port", port, "-e",
                               "io.stderr:write('looping\\n') io.stderr:flush()\nwhile true do end"});
        ASSERT_TRUE(process.waitForError("looping\n")) << process.errorText();
        process.signal(SIGINT);
        const TvxGdbRun run = process.finish();
        EXPECT_EQ(run.status, 130) << run.err;
        EXPECT_EQ(errorOf(run), "Interrupted (Ctrl-C).");
    }
    {
        // The first Ctrl-C is caught by the script, which then waits where the hook cannot reach it.
        const std::string pipe = blockingPipe(stage().makeDirectory("ctrl-c"));
        TvxGdbProcess process({"script", "--json", "--port", port, "-e",
                               "io.stderr:write('looping\\n') io.stderr:flush()\n"
                               "pcall(function() while true do end end)\n"
                               "io.stderr:write('caught\\n') io.stderr:flush()\n"
                               "io.open('" +
                                   pipe + "')"});
        ASSERT_TRUE(process.waitForError("looping\n")) << process.errorText();
        process.signal(SIGINT);
        ASSERT_TRUE(process.waitForError("caught\n")) << process.errorText();
        process.signal(SIGINT);
        const TvxGdbRun run = process.finish();
        EXPECT_EQ(run.status, 130) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST(TvxGdbRun, TheParentVariableNeverReachesTheServer)
{
    const std::string directory = stage().makeDirectory("parent-variable");
    for (const std::string& value : {std::to_string(::getpid()), std::string("12abc"), std::string("0x"),
                                     std::string("2147483648")})
    {
        SCOPED_TRACE(value);
        const std::string environment = directory + "/server-environment";
        ::mkdir((directory + "/env").c_str(), 0700);
        const std::string server = writeScript(directory + "/env/tvx-gdb-server",
                                               "env > '" + environment + "'\nexec '" + stage().server() + "' \"$@\"\n");
        PortReservation port;
        // A second of processor time: a watchdog started for a bad text would stop it at once.
        const TvxGdbRun run =
            runTvxGdb({"script", "--json", "--server-cmd", serverCommand(port.port(), "Sim29_JTAG", server), "-e",
                       "sleep(1)\ngdb.emit(gdb.status().state)"},
                      {{"TORVEX_PARENT_PID", value}});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string seen = readWholeFile(environment);
        EXPECT_NE(seen.find("HOME="), std::string::npos);
        EXPECT_EQ(seen.find("TORVEX_PARENT_PID"), std::string::npos) << seen;
    }
}

TEST(TvxGdbRun, AParentThatIsNotOursStopsTheRunAtOnce)
{
    const std::string directory = stage().makeDirectory("not-the-parent");
    const std::string pidFile = directory + "/server-pid";
    PortReservation port;
    const TvxGdbRun run = runTvxGdb(
        {"script", "--json", "--server-cmd",
         serverCommand(port.port(), "Sim29_JTAG", recordingServer(directory, pidFile)), "-e", "while true do end"},
        {{"TORVEX_PARENT_PID", "1"}});
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_EQ(errorOf(run), "Interrupted (Ctrl-C).");
    // The start is given up at once; a server that got as far as to record itself is gone with its group.
    pid_t server = -1;
    std::ifstream(pidFile) >> server;
    if (server > 0)
    {
        EXPECT_TRUE(waitUntil([server] { return processEnded(server); }));
    }
}

// Ends the death test's child. The threadsafe style runs the test again in a fresh process, which makes a
// stage of its own; std::_Exit skips the destructor that would remove it.
[[noreturn]] void endDeathTestChild(int code)
{
    std::error_code ignored;
    std::filesystem::remove_all(stage().directory(), ignored);
    std::_Exit(code);
}

// tvx-gdb started by a python3 parent that dies once tvx-gdb has written `signal` on standard error: this
// process, a subreaper, becomes tvx-gdb's parent and reaps it. Exits 0 when tvx-gdb ended with 130, with a
// document or none as `document` says, and its server ended too.
void orphanTvxGdb(const std::string& directory, const std::string& script, bool document)
{
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::string output = directory + "/document";
    const std::string pidFile = directory + "/server-pid";
    const std::string parent = directory + "/parent.py";
    std::ofstream(parent) << "import os, subprocess, sys\n"
                             "out = open(sys.argv[1], 'w')\n"
                             "env = dict(os.environ, TORVEX_PARENT_PID=str(os.getpid()), HOME=sys.argv[2])\n"
                             "child = subprocess.Popen(sys.argv[3:], stdout=out, stderr=subprocess.PIPE, env=env)\n"
                             "print(child.pid, flush=True)\n"
                             "for line in child.stderr:\n"
                             "    if b'signal' in line:\n"
                             "        os._exit(0)\n";
    PortReservation port;
    ChildProcess python({"/usr/bin/python3", parent, output, stage().home(), stage().program(), "script", "--json",
                         "--server-cmd", serverCommand(port.port(), "Sim29_JTAG", recordingServer(directory, pidFile)),
                         "-e", "io.stderr:write('signal\\n') io.stderr:flush()\n" + script});
    const auto line = python.readLine(ChildProcess::Clock::now() + std::chrono::seconds(90));
    if (!line)
        endDeathTestChild(2);
    const pid_t tvxGdb = std::stoi(*line);
    python.wait(ChildProcess::Clock::now() + std::chrono::seconds(90));
    int status = 0;
    if (::waitpid(tvxGdb, &status, 0) != tvxGdb)
        endDeathTestChild(3);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 130)
        endDeathTestChild(4);
    if ((readWholeFile(output).find("\"exit_code\":130") != std::string::npos) != document)
        endDeathTestChild(5);
    pid_t server = -1;
    std::ifstream(pidFile) >> server;
    // The server, a child of tvx-gdb, is this process's once tvx-gdb has gone: reaped when it ends.
    if (server <= 0 || !waitUntil([server] { return ::waitpid(server, nullptr, WNOHANG) == server || processEnded(server); }))
        endDeathTestChild(6);
    endDeathTestChild(0);
}

TEST(TvxGdbRun, AParentThatDiesEndsTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A script in a loop ends with its document.
    EXPECT_EXIT(orphanTvxGdb(stage().makeDirectory("orphan-loop"), "while true do end", true),
                ::testing::ExitedWithCode(0), "");
    // A script blocked where nothing interrupts it ends 5 s after its parent, without a document.
    const std::string blocked = stage().makeDirectory("orphan-blocked");
    EXPECT_EXIT(orphanTvxGdb(blocked, "io.open('" + blockingPipe(blocked) + "')", false), ::testing::ExitedWithCode(0),
                "");
}

TEST(TvxGdbRun, AKilledTvxGdbTakesItsServerAlong)
{
    const std::string directory = stage().makeDirectory("killed");
    const std::string pidFile = directory + "/server-pid";
    const std::string serverErrors = directory + "/server-errors";
    PortReservation port;
    // A server that outlives its session, with a standard error that does not end with tvx-gdb's pipe.
    const std::string command =
        recordingServer(directory, pidFile, serverErrors) + " --ccs-base-path=/nonexistent --server-port=" +
        std::to_string(port.port()) + " Sim29_JTAG sim";
    TvxGdbProcess process({"script", "--json", "--server-cmd", command, "-e",
                           "io.stderr:write('running\\n') io.stderr:flush()\nwhile true do end"});
    ASSERT_TRUE(process.waitForError("running\n")) << process.errorText();
    std::ifstream file(pidFile);
    pid_t server = -1;
    file >> server;
    ASSERT_GT(server, 0);
    EXPECT_FALSE(processEnded(server));
    process.signal(SIGKILL);
    process.finish();
    // The server got SIGINT when tvx-gdb went, and ended as Ctrl-C ends it.
    EXPECT_TRUE(waitUntil([server] { return processEnded(server); }));
    EXPECT_NE(readWholeFile(serverErrors).find("GDB server gracefully exiting"), std::string::npos)
        << readWholeFile(serverErrors);
}

} // namespace
} // namespace tvx_gdb_run_cases
