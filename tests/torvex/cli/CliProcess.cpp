/*
 * Runs programs of the build as child processes for the tests and gathers what they leave behind.
 * A CliStage lays out a program beside the engine library of the test's choice; a CliProcess then
 * starts it through spawnTool, with its output and the fake engine's call log going to files in a
 * run directory. Waiting is done by polling: exited() reaps the child once and keeps its status,
 * and waitForCall, finish and the destructor all rely on that kept status. The files are read back
 * by finish, and both kinds of directory are removed by the destructors, so results have to be
 * copied out before that.
 */
#include "CliProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string makeTemporaryDirectory(const std::string& prefix)
{
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
    // same string is the finished path afterwards.
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

std::string jsonString(const std::string& text)
{
    std::ostringstream out;
    out << '"';
    for (const char c : text)
    {
        // The cast in the next test matters where char is signed: a UTF-8 byte such as 0xC3 would
        // otherwise be negative and count as a control character. std::dec puts the stream back
        // after each escape.
        if (c == '"' || c == '\\')
            out << '\\' << c;
        else if (static_cast<unsigned char>(c) < 0x20)
            out << "\\u" << std::hex << std::setw(4) << std::setfill('0') << int(c) << std::dec;
        else
            out << c;
    }
    out << '"';
    return out.str();
}

} // namespace

std::string readWholeFile(const std::string& path)
{
    // A file that cannot be opened gives the empty text, not an error. waitForCall and finish
    // depend on this, as the call log need not exist.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

CliStage::CliStage(Engine engine, std::string programName)
    : mDirectory(makeTemporaryDirectory("tvx-cli-test-")), mProgramName(std::move(programName))
{
    const fs::path bin = TVX_BIN_DIR;
    fs::copy_file(bin / mProgramName, fs::path(mDirectory) / mProgramName);
    const fs::path plugins = bin / "plugins";
    // Whichever library is chosen gets the name libKxTorvexImpl.so. Engine::Missing matches no
    // branch and leaves the program alone in the directory.
    if (engine == Engine::Fake)
        fs::copy_file(plugins / "libKxCliFakeEngine.so", fs::path(mDirectory) / "libKxTorvexImpl.so");
    else if (engine == Engine::NoEntry)
        fs::copy_file(plugins / "libKxCliNotAnEngine.so", fs::path(mDirectory) / "libKxTorvexImpl.so");
    else if (engine == Engine::Real)
    {
        const fs::path stage(mDirectory);
        fs::copy_file(bin / "libKxTorvexImpl.so", stage / "libKxTorvexImpl.so");
        fs::copy_file(bin / "libKxcjson.so", stage / "libKxcjson.so");
        fs::create_directory(stage / "targets");
        for (const auto& entry : fs::directory_iterator(bin / "targets"))
            if (entry.is_regular_file())
                fs::copy_file(entry.path(), stage / "targets" / entry.path().filename());
        fs::copy_file(fs::path(TVX_TEST_DATA_DIR) / "authoring" / "29H85x_flash_kernel.hex",
            stage / "targets" / "29H85x_flash_kernel.hex");
        // A link is enough for the plug-ins, and remove_all in the destructor deletes the link
        // itself, not the build tree's folder behind it.
        fs::create_directory_symlink(plugins, stage / "plugins");
    }
}

CliStage::~CliStage()
{
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    fs::remove_all(mDirectory, ignored);
}

const CliStage& fakeStage()
{
    // A function-local static is built on the first call and destroyed at the normal exit of the
    // test program, which removes its directory.
    static CliStage stage(CliStage::Engine::Fake);
    return stage;
}

const CliStage& realStage()
{
    static CliStage stage(CliStage::Engine::Real);
    return stage;
}

int CliResult::count(const std::string& call) const
{
    // A line matches when it is the whole call or goes on with a space: "enable" finds "enable 16"
    // but not "enabled".
    return int(std::count_if(calls.begin(), calls.end(),
        [&](const std::string& line) { return line == call || line.rfind(call + " ", 0) == 0; }));
}

pid_t spawnTool(const std::string& program, const std::vector<std::string>& arguments,
    const CliProcess::Environment& environment, posix_spawn_file_actions_t& actions)
{
    // The fake's variables of this run only; everything else as the test runs, unless the run sets it.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry)
    {
        const std::string variable = *entry;
        // A variable the run sets itself (HOME, say) replaces the inherited one: getenv takes the first.
        const std::string name = variable.substr(0, variable.find('='));
        // Drops the inherited TVX_FAKE_ variables, so a setting in the tester's shell cannot
        // change how the fake engine behaves.
        if (variable.rfind("TVX_FAKE_", 0) != 0 && environment.count(name) == 0)
            variables.push_back(variable);
    }
    for (const auto& [name, value] : environment)
        variables.push_back(name + "=" + value);

    // The pointers in argv and envp point into these strings, so both text vectors must be
    // complete before the first data() is taken and must live until posix_spawn returns.
    std::vector<std::string> argumentTexts{program};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argumentTexts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& text : variables)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    // The test runner may ignore SIGINT; the tool must see it as a shell would give it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // posix_spawn returns the error number directly and does not search PATH, so program has to be
    // a path.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    // Released before the result is checked, so the caller's actions are gone on the throwing way
    // out as well.
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("posix_spawn failed");
    return pid;
}

CliProcess::CliProcess(const std::string& program, const std::vector<std::string>& arguments, Environment environment)
    : mRunDirectory(makeTemporaryDirectory("tvx-cli-run-"))
{
    // Set last, so it replaces a log path passed by the caller: finish and waitForCall read the
    // log only from the run directory.
    environment["TVX_FAKE_LOG"] = mRunDirectory + "/calls.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string outPath = mRunDirectory + "/out.txt";
    const std::string errPath = mRunDirectory + "/err.txt";
    // With files in place of pipes the child cannot block on a full pipe, and nobody has to drain
    // its output while it runs.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    mPid = spawnTool(program, arguments, environment, actions);
}

CliProcess::~CliProcess()
{
    // exited() reaps a child that has already ended. Only one still running is killed, and the
    // waitpid after the kill keeps it from staying a zombie.
    if (mPid > 0 && !exited())
    {
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(mRunDirectory, ignored);
}

bool CliProcess::exited()
{
    // A child can be reaped only once, so the kept status answers each later call. It is -1 until
    // then.
    if (mStatus >= 0)
        return true;
    int status = 0;
    const pid_t done = waitpid(mPid, &status, WNOHANG);
    if (done != mPid)
        return false;
    // Follows the shell's convention: exit 2 gives 2, death by SIGINT (2) gives 130.
    mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

bool CliProcess::waitForCall(const std::string& call, std::chrono::seconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end)
    {
        // The log is read again from its start in each round, so a call logged before this method
        // was entered is found too.
        std::istringstream log(readWholeFile(mRunDirectory + "/calls.log"));
        std::string line;
        while (std::getline(log, line))
            if (line == call || line.rfind(call + " ", 0) == 0)
                return true;
        if (exited())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void CliProcess::interrupt()
{
    // Sends the signal and returns at once. Call it before finish(), because a reaped pid may be
    // given to another process.
    kill(mPid, SIGINT);
}

CliResult CliProcess::finish(std::chrono::seconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!exited())
    {
        if (std::chrono::steady_clock::now() >= end)
        {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
            // Recording 137 here also marks the child as reaped, so the destructor does not signal
            // its pid again.
            mStatus = 128 + SIGKILL;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CliResult result;
    result.status = mStatus;
    // Read only after the child has ended, so the files hold everything it wrote itself.
    result.out = readWholeFile(mRunDirectory + "/out.txt");
    result.err = readWholeFile(mRunDirectory + "/err.txt");
    std::istringstream log(readWholeFile(mRunDirectory + "/calls.log"));
    std::string line;
    while (std::getline(log, line))
        result.calls.push_back(line);
    return result;
}

CliResult runCli(const std::string& program, const std::vector<std::string>& arguments, CliProcess::Environment environment)
{
    CliProcess process(program, arguments, std::move(environment));
    return process.finish();
}

std::string writeFeedbackFile(const std::string& directory, const std::vector<std::string>& texts)
{
    static std::atomic<int> counter{0};
    const std::string path = directory + "/feedback-" + std::to_string(++counter) + ".txt";
    std::ofstream file(path, std::ios::binary);
    // The byte count on a line of its own lets a text contain newlines: "ab" is written as 2, a
    // newline, ab, a newline.
    for (const std::string& text : texts)
        file << text.size() << "\n" << text << "\n";
    return path;
}

std::string feedbackText(const std::string& text, double progress, const std::string& error, bool link)
{
    std::ostringstream out;
    // Seventeen significant digits bring a double back unchanged when it is read; 0.1 is written
    // as 0.10000000000000001.
    out << std::setprecision(17);
    out << R"([{"key":"action_feedback","val":{"text":)" << jsonString(text) << R"(,"progress":)" << progress
        << R"(,"error":)" << jsonString(error);
    if (link)
        out << R"(,"link":true)";
    out << "}}]";
    return out.str();
}
