#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

// A copy of a program (tvx-cli unless named) in a temporary directory of its own, beside the engine library
// a test chooses (the programs find the engine beside their real path, so a symbolic link to the build
// tree would not do).
class CliStage
{
public:
    enum class Engine
    {
        Fake,        // the scriptable fake engine
        NoEntry,     // a library without getInstance
        Missing,     // no engine library at all
        Real,        // the engine library, the targets folder and the plug-ins of the build tree, with the
                     // stand-in flash kernel of the RAZ command tests (tests/data/authoring) beside the F29H85x
                     // module
    };

    explicit CliStage(Engine engine, std::string programName = "tvx-cli");
    ~CliStage();
    CliStage(const CliStage&) = delete;
    CliStage& operator=(const CliStage&) = delete;

    const std::string& directory() const { return mDirectory; }
    std::string program() const { return mDirectory + "/" + mProgramName; }

private:
    std::string mDirectory;
    std::string mProgramName;
};

// The stage with the fake engine, made on first use and shared by the process's tests.
const CliStage& fakeStage();
// The stage with the real engine, made on first use and shared by the process's tests.
const CliStage& realStage();

// What one run of tvx-cli left behind.
struct CliResult
{
    int status = -1;   // exit status, or 128 + signal number
    std::string out;   // standard output
    std::string err;   // standard error
    std::vector<std::string> calls; // the fake engine's call log

    int count(const std::string& call) const;
    bool has(const std::string& call) const { return count(call) > 0; }
};

// One tvx-cli process with its output in files of a run directory. Every process carries a watchdog: it is
// killed by pid when it outlives its deadline.
class CliProcess
{
public:
    using Environment = std::map<std::string, std::string>;

    CliProcess(const std::string& program, const std::vector<std::string>& arguments, Environment environment = {});
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    pid_t pid() const { return mPid; }
    const std::string& runDirectory() const { return mRunDirectory; }
    // Waits until the fake engine logged `call` (true) or the process ended or the deadline passed.
    bool waitForCall(const std::string& call, std::chrono::seconds deadline = std::chrono::seconds(60));
    void interrupt();
    // Waits for the end (killing the process at the deadline) and collects the outputs.
    CliResult finish(std::chrono::seconds deadline = std::chrono::seconds(90));

private:
    bool exited();

    std::string mRunDirectory;
    pid_t mPid = -1;
    int mStatus = -1;
};

// Starts a program of the build as a shell would start it: SIGINT at its default and no signal blocked,
// whatever the test runner set; the test's environment without its TVX_FAKE_ variables, with `environment`
// set or replaced; the standard streams as `actions` make them (destroyed by the call). Throws when it
// cannot start.
pid_t spawnTool(const std::string& program, const std::vector<std::string>& arguments,
    const CliProcess::Environment& environment, posix_spawn_file_actions_t& actions);

// Runs tvx-cli to its end.
CliResult runCli(const std::string& program, const std::vector<std::string>& arguments,
    CliProcess::Environment environment = {});

// A feedback file for TVX_FAKE_FEEDBACK with the given texts; returns its path.
std::string writeFeedbackFile(const std::string& directory, const std::vector<std::string>& texts);

// One feedback text: [{"key":"action_feedback","val":{"text":..,"progress":..,"error":..[,"link":true]}}].
std::string feedbackText(const std::string& text, double progress, const std::string& error = "", bool link = false);

std::string readWholeFile(const std::string& path);
