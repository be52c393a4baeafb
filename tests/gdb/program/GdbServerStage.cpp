/*
 * Builds a throwaway installation of the server and runs the server or gdb as child processes for
 * the tests. A stage copies the program, libraries and target data into a temporary directory and
 * removes them when it is destroyed, so it must outlive the processes started from it. A
 * ServerProcess sends standard error to its own file there, which can be read again at any time,
 * while standard output arrives line by line through the child. finish must come last, as it waits
 * for the end and gathers both outputs.
 */
#include "GdbServerStage.h"

#include "utils/SubprocessRunner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace gdb_server_program
{

namespace
{

// mkdtemp overwrites the six X in place, so it needs a writable buffer, and the same string then
// holds the real path.
std::string makeTemporaryDirectory(const std::string& prefix)
{
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// A file that cannot be opened gives an empty string, so callers may read before anything was
// written.
std::string readWhole(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

} // namespace

// copy_file throws when a source is missing, so an incomplete build shows up here and not as a
// puzzling server error.
GdbServerStage::GdbServerStage(Parts parts) : mDirectory(makeTemporaryDirectory("tvx-gdb-server-stage-"))
{
    const fs::path bin = TVX_BIN_DIR;
    const fs::path data = fs::path(TVX_TEST_DATA_DIR) / "gdb-server";
    const fs::path stage = mDirectory;
    fs::copy_file(bin / "tvx-gdb-server", stage / "tvx-gdb-server");
    fs::copy_file(bin / "libKxcjson.so", stage / "libKxcjson.so");
    fs::create_directories(stage / "plugins");
    fs::create_directories(stage / "targets" / "gdb");
    if (parts.simulator)
        fs::copy_file(bin / "plugins" / "libKxSimEmu.so", stage / "plugins" / "libKxSimEmu.so");
    if (parts.tiStandIn)
        fs::copy_file(TVX_TI_EMU_STAND_IN, stage / "plugins" / "libKxTiEmu.so");
    fs::copy_file(data / "targets_gdbserver.lua", stage / "targets" / "targets_gdbserver.lua");
    fs::copy_file(data / "gdb" / "c29xx.xml", stage / "targets" / "gdb" / "c29xx.xml");
    fs::create_directories(stage / "home");
}

GdbServerStage::~GdbServerStage()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(mDirectory, ignored);
}

std::string GdbServerStage::makeDirectory(const std::string& name) const
{
    const fs::path path = fs::path(mDirectory) / "runs" / name;
    // An existing directory is no error, so the same name gives the same directory again; the
    // error files rely on that.
    fs::create_directories(path);
    return path.string();
}

const GdbServerStage& fullStage()
{
    // Built once and shared by the tests of this process, then removed at its normal exit.
    static GdbServerStage stage;
    return stage;
}

namespace
{

std::string errorFilePath(const GdbServerStage& stage)
{
    // The counter separates the runs of one process, the process id those of different ones.
    static int counter = 0;
    return stage.makeDirectory("errors") + "/" + std::to_string(::getpid()) + "-" + std::to_string(++counter) +
           ".txt";
}

std::vector<std::string> commandLine(const GdbServerStage& stage, const std::vector<std::string>& arguments)
{
    // HOME for the child only: the environment is inherited, so the test process sets it once.
    ::setenv("HOME", (stage.directory() + "/home").c_str(), 1);
    std::vector<std::string> argv{stage.program()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

} // namespace

// The error path is declared before the child in the class and so is ready when the child is given
// it.
ServerProcess::ServerProcess(const GdbServerStage& stage, const std::vector<std::string>& arguments)
    : mErrorPath(errorFilePath(stage)), mChild(commandLine(stage, arguments), mErrorPath)
{
    if (!mChild.started())
        throw std::runtime_error(mChild.startError());
}

ServerProcess::~ServerProcess() = default;

std::optional<std::string> ServerProcess::readyLine()
{
    return mChild.readLine(ChildProcess::Clock::now() + std::chrono::seconds(60));
}

std::string ServerProcess::errorText() const
{
    return readWhole(mErrorPath);
}

bool ServerProcess::waitForError(const std::string& text, std::chrono::seconds deadline) const
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The whole file is read anew each round, so text written before the call counts too.
    while (errorText().find(text) == std::string::npos)
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

ServerRun ServerProcess::finish(std::chrono::seconds deadline)
{
    ServerRun run;
    const auto end = ChildProcess::Clock::now() + deadline;
    auto status = mChild.wait(end);
    if (!status)
    {
        // A server that outlives the deadline is killed and reports 128 + 9 = 137. If even that
        // brings no status, the initial -1 remains.
        mChild.signal(SIGKILL);
        status = mChild.wait(ChildProcess::Clock::now() + std::chrono::seconds(30));
    }
    if (status)
        run.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    // Takes in what is still in the pipe. The output is then built from lines(), which also covers
    // a ready record that readyLine read earlier.
    while (mChild.readLine(ChildProcess::Clock::now() + std::chrono::seconds(5)))
    {
    }
    for (const auto& line : mChild.lines())
        run.out += line + "\n";
    run.err = errorText();
    return run;
}

ServerRun runServer(const GdbServerStage& stage, const std::vector<std::string>& arguments)
{
    ServerProcess process(stage, arguments);
    return process.finish();
}

// Binding to port 0 lets the system choose. The socket is closed before the return so that the
// server can bind the port.
unsigned short freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

GdbRun runGdb(unsigned short port, const std::vector<std::string>& commands)
{
    // -nx keeps the user's gdb start-up files out. The connection comes before the caller's
    // commands, which run in the order given.
    std::vector<std::string> arguments{"-nx", "-batch", "-ex", "set remotetimeout 20", "-ex",
                                       "target remote 127.0.0.1:" + std::to_string(port)};
    for (const auto& command : commands)
    {
        arguments.push_back("-ex");
        arguments.push_back(command);
    }
    subprocess::SubprocessRunner::Result result;
    GdbRun run;
    // A gdb that could not be run leaves -1 and empty texts; a timeout gives -1 too, but with the
    // output so far.
    if (!subprocess::SubprocessRunner::run("/usr/bin/gdb", arguments, "", 120000, result, nullptr, ""))
        return run;
    run.status = result.timedOut ? -1 : result.exitCode;
    run.out = result.stdoutText;
    run.err = result.stderrText;
    return run;
}

} // namespace gdb_server_program
