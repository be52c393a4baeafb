#include "EngineTestSupport.h"

#include <boost/filesystem/operations.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace engine {

namespace {

void* lastHandle = nullptr;

void* standInHandle()
{
    // The engine opened the same file; this only takes another reference.
    static void* handle = dlopen((stageDirectory() / "plugins" / "libKxTiEmu.so").c_str(), RTLD_LAZY);
    return handle;
}

} // namespace

fs::path stageDirectory()
{
    return fs::path(TVX_ENGINE_STAGE_DIR);
}

fs::path stagedLibrary()
{
    return stageDirectory() / "libKxTorvexImpl.so";
}

void runIsolated(const std::optional<fs::path>& home, const std::function<void()>& body)
{
    std::cout.flush();
    std::cerr.flush();
    const pid_t child = fork();
    ASSERT_GE(child, 0) << "fork failed";
    if (child == 0)
    {
        if (home)
            setenv("HOME", home->c_str(), 1);
        else
            unsetenv("HOME");
        unsetenv("USERPROFILE");
        unsetenv("HOMEDRIVE");
        unsetenv("HOMEPATH");
        body();
        std::cout.flush();
        // exit() (not _exit): the engine is destroyed as at the end of a real host.
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the test process ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the test process failed (its output is above)";
}

Torvex* loadEngine()
{
    void* handle = dlopen(stagedLibrary().c_str(), RTLD_LAZY);
    EXPECT_NE(handle, nullptr) << dlerror();
    if (!handle)
        return nullptr;
    lastHandle = handle;
    auto getInstance = reinterpret_cast<TorvexGetInstance>(dlsym(handle, "getInstance"));
    EXPECT_NE(getInstance, nullptr);
    return getInstance ? getInstance() : nullptr;
}

void* engineHandle()
{
    return lastHandle;
}

TempDir::TempDir()
{
    mPath = fs::temp_directory_path() / fs::unique_path("tvx-engine-%%%%-%%%%-%%%%");
    fs::create_directories(mPath);
}

TempDir::~TempDir()
{
    boost::system::error_code error;
    fs::permissions(mPath, fs::owner_all, error);
    fs::remove_all(mPath, error);
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << text;
}

RecordCollector::RecordCollector() : mState(std::make_shared<State>()) {}

Torvex::Feedback RecordCollector::callback() const
{
    auto state = mState;
    return [state](const std::string& record) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->records.push_back(record);
        state->threads.push_back(std::this_thread::get_id());
        state->arrived.notify_all();
    };
}

bool RecordCollector::waitFor(size_t count, std::chrono::seconds timeout) const
{
    std::unique_lock<std::mutex> lock(mState->mutex);
    return mState->arrived.wait_for(lock, timeout, [&] { return mState->records.size() >= count; });
}

std::vector<std::string> RecordCollector::records() const
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->records;
}

std::vector<std::thread::id> RecordCollector::threads() const
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->threads;
}

std::string standInParameters()
{
    auto parameters = reinterpret_cast<const char* (*)()>(dlsym(standInHandle(), "standInParameters"));
    return parameters ? parameters() : "(stand-in not loaded)";
}

bool standInFireStatus(const std::string& text, int flag)
{
    auto fire = reinterpret_cast<bool (*)(const char*, int)>(dlsym(standInHandle(), "standInFireStatus"));
    return fire && fire(text.c_str(), flag);
}

std::string activateWithPlaceholderImage(Torvex& engine, int32_t actionSet)
{
    std::string catalogue;
    EXPECT_EQ(engine.activate(1, catalogue), 0);
    if (actionSet != 1)
    {
        catalogue.clear();
        EXPECT_EQ(engine.activate(actionSet, catalogue), 0);
    }
    return catalogue;
}

} // namespace engine
