#pragma once

#include "torvex/impl/Torvex.h"

#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace engine {

namespace fs = boost::filesystem;

// The staging tree laid out like an installation: the engine library, targets/ and plugins/ (with the
// TI emulator stand-in) beside it.
fs::path stageDirectory();
fs::path stagedLibrary();

// Runs `body` in a child process whose HOME is `home` (unset when nullopt; the other home variables are
// unset), so that the engine, its settings and the emulator plug-ins are new in it. Fails the calling test
// when the child fails.
void runIsolated(const std::optional<fs::path>& home, const std::function<void()>& body);

// Opens the staged engine library and returns getInstance(); fails the test (and returns nullptr) when it
// cannot.
Torvex* loadEngine();
// The library's handle of the last loadEngine() call.
void* engineHandle();

// A new empty directory, removed with the object.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return mPath; }

private:
    fs::path mPath;
};

std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, const std::string& text);

// Collects the records a feedback callback receives, with the thread each arrived on.
class RecordCollector
{
public:
    RecordCollector();
    Torvex::Feedback callback() const;
    // Waits (generously) until at least `count` records arrived; false when they did not.
    bool waitFor(size_t count, std::chrono::seconds timeout = std::chrono::seconds(60)) const;
    std::vector<std::string> records() const;
    std::vector<std::thread::id> threads() const;

private:
    struct State
    {
        mutable std::mutex mutex;
        mutable std::condition_variable arrived;
        std::vector<std::string> records;
        std::vector<std::thread::id> threads;
    };
    std::shared_ptr<State> mState;
};

// The TI emulator stand-in in the staging tree's plugins/: what it was told, and its status callback.
std::string standInParameters();
bool standInFireStatus(const std::string& text, int flag);

// Enables the engine in `mode`, switches to the GDB-server set and back when asked, so that the
// placeholder image the GDB-server set selects offers every configuration; returns the catalogue text.
std::string activateWithPlaceholderImage(Torvex& engine, int32_t actionSet);

} // namespace engine
