/*
 * Copies the built programs, plug-ins, target files and scripts into a temporary directory and
 * runs them from there as child processes. Both launching classes go through stage(), so the first
 * launch builds the tree and its home directory becomes their HOME. Standard error goes to a
 * separate file per process and can be polled while the child runs; finish() gathers the standard
 * output lines and the exit status. documentOf() and the JSON helpers then turn such output into
 * values and text that tests can compare.
 */
#include "TvxGdbStage.h"

#include "utils/SubprocessRunner.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace tvx_gdb_program
{

namespace
{

std::string makeTemporaryDirectory(const std::string& prefix)
{
    // mkdtemp replaces the six X in place, so the buffer must be writable and holds the real name
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

std::string errorFilePath()
{
    static int counter = 0;
    return stage().makeDirectory("errors") + "/" + std::to_string(::getpid()) + "-" + std::to_string(++counter) +
           ".txt";
}

int statusOf(int wait)
{
    // Follows the shell's convention: exit code 2 stays 2, an end by SIGKILL (9) becomes 137.
    return WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
}

} // namespace

TvxGdbStage::TvxGdbStage() : mDirectory(makeTemporaryDirectory("tvx-gdb-stage-"))
{
    const fs::path bin = TVX_BIN_DIR;
    const fs::path data = fs::path(TVX_TEST_DATA_DIR) / "tvx-gdb";
    const fs::path stage = mDirectory;
    for (const char* file : {"tvx-gdb", "tvx-gdb-server", "libKxcjson.so"})
        fs::copy_file(bin / file, stage / file);
    fs::create_directories(stage / "plugins");
    for (const char* plugin : {"libKxSimEmu.so", "libKxSocketSerial.so"})
        fs::copy_file(bin / "plugins" / plugin, stage / "plugins" / plugin);
    // The shipped target files and descriptions, as they are, and the tests' own definitions beside them.
    fs::copy(bin / "targets", stage / "targets", fs::copy_options::recursive);
    // Needs the targets directory from the copy above, and throws if a shipped file already has
    // this name.
    fs::copy_file(data / "targets_tvxgdb.lua", stage / "targets" / "targets_tvxgdb.lua");
    fs::copy(bin / "scripts", stage / "scripts", fs::copy_options::recursive);
    fs::create_directories(stage / "home");
}

TvxGdbStage::~TvxGdbStage()
{
    // With an error code remove_all reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ignored;
    fs::remove_all(mDirectory, ignored);
}

std::string TvxGdbStage::makeDirectory(const std::string& name) const
{
    const fs::path path = fs::path(mDirectory) / "runs" / name;
    // An existing directory is no error: a repeated name gives the same directory with its files
    // still in it, which errorFilePath() relies on.
    fs::create_directories(path);
    return path.string();
}

const TvxGdbStage& stage()
{
    static TvxGdbStage instance;
    return instance;
}

namespace
{

std::vector<std::string> commandLine(const std::vector<std::string>& arguments, const Environment& environment)
{
    // env takes assignments in order, so a HOME in `environment` overrides the stage's. It then
    // replaces itself with tvx-gdb, which keeps the pid that signals go to.
    std::vector<std::string> argv{"/usr/bin/env", "HOME=" + stage().home()};
    for (const auto& [name, value] : environment)
        argv.push_back(name + "=" + value);
    argv.push_back(stage().program());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

} // namespace

TvxGdbProcess::TvxGdbProcess(const std::vector<std::string>& arguments, const Environment& environment,
                             const std::string& inputPath)
    : mErrorPath(errorFilePath()), mChild(commandLine(arguments, environment), mErrorPath, inputPath)
{
    // Covers only the start of env; if env cannot execute tvx-gdb, that shows as exit status 127.
    if (!mChild.started())
        throw std::runtime_error(mChild.startError());
}

std::string TvxGdbProcess::errorText() const
{
    return readWholeFile(mErrorPath);
}

bool TvxGdbProcess::waitForError(const std::string& text, std::chrono::seconds deadline) const
{
    // Reads the whole file again at each poll, so text that arrives in several writes is still
    // found.
    return waitUntil([this, &text] { return errorText().find(text) != std::string::npos; }, deadline);
}

TvxGdbRun TvxGdbProcess::finish(std::chrono::seconds deadline)
{
    TvxGdbRun run;
    // One end time for reading and waiting together: 170 of 180 seconds spent on output leave 10
    // for the exit.
    const auto end = ChildProcess::Clock::now() + deadline;
    // The output first, so that a child writing much never blocks on the pipe.
    while (mChild.readLine(end))
    {
    }
    auto status = mChild.wait(end);
    if (!status)
    {
        mChild.signal(SIGKILL);
        status = mChild.wait(ChildProcess::Clock::now() + std::chrono::seconds(30));
    }
    // Stays -1 if the child could not be waited for even after SIGKILL.
    if (status)
        run.status = statusOf(*status);
    for (const auto& line : mChild.lines())
        run.out += line + "\n";
    run.err = errorText();
    return run;
}

TvxGdbRun runTvxGdb(const std::vector<std::string>& arguments, const Environment& environment,
                    const std::string& inputPath)
{
    TvxGdbProcess process(arguments, environment, inputPath);
    return process.finish();
}

boost::json::value documentOf(const TvxGdbRun& run)
{
    // The first newline must be the last character: "{}\n" passes (2 == 2), "{}\n{}\n" does not (2
    // != 5). Empty output is tested first because size() - 1 would wrap around to npos and match.
    if (run.out.empty() || run.out.find('\n') != run.out.size() - 1)
        return nullptr;
    boost::system::error_code code;
    const boost::json::value document = boost::json::parse(run.out, code);
    return code ? boost::json::value(nullptr) : document;
}

std::string sortedJson(const boost::json::value& value)
{
    if (value.is_array())
    {
        std::string text = "[";
        for (const auto& element : value.get_array())
            text += (text.size() > 1 ? "," : "") + sortedJson(element);
        return text + "]";
    }
    if (!value.is_object())
        return boost::json::serialize(value);
    // The map does the sorting, while arrays keep their order: {"b":1,"a":[2]} becomes
    // {"a":[2],"b":1}.
    std::map<std::string, std::string> members;
    for (const auto& member : value.get_object())
        members[member.key()] = sortedJson(member.value());
    std::string text = "{";
    for (const auto& [name, member] : members)
        text += (text.size() > 1 ? "," : "") + boost::json::serialize(boost::json::value(name)) + ":" + member;
    return text + "}";
}

std::vector<std::string> memberOrder(const std::string& line)
{
    subprocess::SubprocessRunner::Result result;
    if (!subprocess::SubprocessRunner::run(
            "/usr/bin/python3",
            {"-c", "import json, sys\nfor key in json.loads(sys.stdin.read()): print(key)"}, line, 60000, result,
            nullptr, "") ||
        result.exitCode != 0)
        return {};
    std::vector<std::string> names;
    std::istringstream lines(result.stdoutText);
    std::string name;
    while (std::getline(lines, name))
        names.push_back(name);
    return names;
}

SimulatorServer::SimulatorServer(const std::string& configuration) : mErrorPath(errorFilePath())
{
    mChild = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/env", "HOME=" + stage().home(), stage().server(),
                                 "--ccs-base-path=/nonexistent", "--server-port=" + std::to_string(mPort.port()),
                                 configuration, "sim"},
        mErrorPath);
    const auto line = mChild->readLine(ChildProcess::Clock::now() + std::chrono::seconds(90));
    // Only the first line counts. A timeout or another line leaves the server not ready without
    // throwing, so callers check ready().
    mReady = line && line->find("\"event\":\"ready\"") != std::string::npos;
}

SimulatorServer::~SimulatorServer()
{
    kill();
}

void SimulatorServer::kill()
{
    // The destructor repeats this after a test's own kill(), so both calls must accept a child
    // that has already ended.
    mChild->signal(SIGKILL);
    mChild->wait(ChildProcess::Clock::now() + std::chrono::seconds(30));
}

std::string SimulatorServer::errorText() const
{
    return readWholeFile(mErrorPath);
}

std::string serverCommand(unsigned short port, const std::string& configuration, const std::string& program)
{
    return program + " --ccs-base-path=/nonexistent --server-port=" + std::to_string(port) + " --single " +
           configuration + " sim";
}

void patchMachine(const std::string& path, unsigned short machine)
{
    // Opening with in and out keeps the existing content; out alone would truncate the file.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(18);
    // Low byte first, as in a little-endian ELF file: 0x1234 is written as 34 12.
    const char bytes[2] = {static_cast<char>(machine & 0xFF), static_cast<char>(machine >> 8)};
    file.write(bytes, 2);
    if (!file)
        throw std::runtime_error("cannot patch " + path);
}

std::string readWholeFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    // A file that cannot be opened gives an empty string; processEnded() depends on this.
    content << file.rdbuf();
    return content.str();
}

std::string writeScript(const std::string& path, const std::string& body)
{
    // The temporary stream closes at the end of the statement, so the script is complete and no
    // longer open for writing when it is run.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

bool processEnded(pid_t pid)
{
    const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may contain ")" itself, so the last one counts:
    // in "42 (a) b) Z 1" the state is two characters after it. No entry in /proc means the process
    // is gone.
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is tested before the clock, so it runs at least once even with a deadline of
    // zero.
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace tvx_gdb_program
