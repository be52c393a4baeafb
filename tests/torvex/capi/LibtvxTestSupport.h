#pragma once

// What the libtvx tests share: a copy of the library loaded from a directory of its own (each copy is an
// instance of its own, with its own tvx.config beside it), tvx-cli stages beside it (the real one with the
// fake engine, or the stand-in), the environment its children inherit, and looks at this process's children
// and descriptors.
#include "../cli/CliProcess.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace libtvx_test
{

using namespace std::chrono_literals;

// A generous deadline for anything a run waits for: CI may be a loaded machine.
constexpr auto kDeadline = 120s;
// What the runs program: the fake engine and the stand-in open no package and no port.
inline const char* const kPackage = "/tmp/board.raz";
inline const char* const kPort = "/dev/ttyTVX0";

std::string makeScratchDirectory(const std::string& prefix, const std::string& parent = "");
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);
std::vector<std::string> readLines(const std::string& path);
// The entries of a directory, by name.
std::vector<std::string> entriesOf(const std::string& directory);
// The entries the runs left in the temporary directory their children were given. Leaves out the file
// that ThreadSanitizer's runtime makes there and unlinks at once as each instrumented child starts
// ("tsan.rodata.<pid>"): a child killed in between leaves it, and it is not the library's.
std::vector<std::string> filesLeftInTemporary(const std::string& directory);

// bin/libtvx.so copied into `directory` and loaded from there; unloading it runs its object's destructor.
class LoadedLibtvx
{
public:
    explicit LoadedLibtvx(const std::string& directory);
    ~LoadedLibtvx();
    LoadedLibtvx(const LoadedLibtvx&) = delete;
    LoadedLibtvx& operator=(const LoadedLibtvx&) = delete;

    int (*initialize)(void) = nullptr;
    int (*program)(const char*, const char*, void*, const char*, int) = nullptr;
    int (*getStatus)(int*, double*, char*, int) = nullptr;
    int (*getProgressInfo)(int*, double*, char*, int) = nullptr;
    int (*getErrorDescription)(int, char*, int) = nullptr;
    int (*close)(void) = nullptr;

    // Unloads the library now (the destructor then does nothing).
    void unload();

private:
    void* mHandle = nullptr;
};

struct Status
{
    int code = -1;
    int state = -1;
    double progress = -1;
    std::string text;
    int busy = -1;
};

Status statusOf(LoadedLibtvx& tvx);
std::string errorDescription(LoadedLibtvx& tvx, int code);
// Polls until `done` holds for the status or the deadline passes; the last status either way.
Status waitForStatus(LoadedLibtvx& tvx, const std::function<bool(const Status&)>& done);
// Polls until the run is done or failed.
Status waitForEnd(LoadedLibtvx& tvx);

// Sets variables for the children started meanwhile and restores the former values. Only the test's main
// thread sets them, between runs.
class ScopedEnvironment
{
public:
    explicit ScopedEnvironment(const std::map<std::string, std::string>& variables);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::map<std::string, std::optional<std::string>> mFormer;
};

// The real tvx-cli with the fake engine (CliStage), the library beside it with tvx.config "$", and the
// fake's call log and feedback in a run directory of the stage's own.
class FakeEngineStage
{
public:
    FakeEngineStage();
    ~FakeEngineStage();

    LoadedLibtvx& tvx() { return *mTvx; }
    const std::string& directory() const { return mCli.directory(); }
    std::string callLog() const { return mRunDirectory + "/calls.log"; }
    // The variables of a run that sends `feedback` (texts of feedbackText) and, with `hold`, then waits to be
    // killed; `extra` beside them.
    std::map<std::string, std::string> runEnvironment(const std::vector<std::string>& feedback, bool hold = false,
                                                      const std::map<std::string, std::string>& extra = {}) const;

private:
    CliStage mCli;
    std::string mRunDirectory;
    std::optional<LoadedLibtvx> mTvx;
};

// The stand-in copied as tvx-cli, the library beside it with tvx.config "$", and its script.
class StandInStage
{
public:
    StandInStage();
    ~StandInStage();

    LoadedLibtvx& tvx() { return *mTvx; }
    const std::string& directory() const { return mDirectory; }
    // Writes the script; returns the variable that names it.
    std::map<std::string, std::string> script(const std::vector<std::string>& commands);

private:
    std::string mDirectory;
    std::optional<LoadedLibtvx> mTvx;
};

// Copies the stand-in to `path`.
void copyStandIn(const std::string& path);

// The children of this process whose command name is tvx-cli, zombies included.
std::vector<pid_t> cliChildren();
// Whether `pid` is still a child of this process (running or a zombie not yet reaped).
bool isChild(pid_t pid);
// The number of this process's open descriptors.
int openDescriptors();

} // namespace libtvx_test
