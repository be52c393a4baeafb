/*
 * Drives loadTargetAccess() with real plug-in libraries and checks what it returns, prints and
 * logs. load() captures standard output around one call, while a sink installed during static
 * initialisation collects the log records. The plug-ins' own counters tell how often they were
 * loaded and how many instances were created and destroyed. Records and counters outlive a single
 * test, so the tests compare with earlier values, use a module of their own or rely on a module
 * being loaded once per process.
 */
#include "loaders/loader/TargetAccessLoading.h"

#include "comm/adapters/PluginTestSupport.h"
#include "image/LogSinkForwarding.h"
#include "utils/PluginLibrary.h"

#include <algorithm>
#include <boost/filesystem.hpp>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

using plugin_test::counter;
using plugin_test::kPluginDir;
using plugin_test::pluginHandle;
using testing::HasSubstr;
using testing::StartsWith;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace
{

// Every record logged in this process, from its start.
std::mutex gRecordsMutex;
std::vector<std::string> gRecords;

// Must stay below the mutex and the vector: statics of one source file are initialised in order,
// and the sink uses both as soon as a record arrives.
const bool gSinkInstalled = []
{
    installLogSink(
        [](LoggingProvider::SeverityLevel, std::string text, std::string)
        {
            std::lock_guard<std::mutex> lock(gRecordsMutex);
            gRecords.push_back(std::move(text));
        });
    return true;
}();

// Compares whole records, so loading "CountingTargetAccessShared" does not count for
// "CountingTargetAccess", although one name begins with the other.
long recordsOf(const std::string& text)
{
    std::lock_guard<std::mutex> lock(gRecordsMutex);
    return std::count(gRecords.begin(), gRecords.end(), text);
}

// Returns a copy made under the lock, so the caller can walk it while other records arrive.
std::vector<std::string> allRecords()
{
    std::lock_guard<std::mutex> lock(gRecordsMutex);
    return gRecords;
}

// Gives an empty text when the library has no handle or lacks the export. Otherwise the plug-in
// fills in the string through the pointer.
std::string lastInit(const std::string& file)
{
    void* handle = pluginHandle(file);
    auto function = handle ? reinterpret_cast<void (*)(std::string*)>(dlsym(handle, "testLastInit")) : nullptr;
    std::string text;
    if (function)
        function(&text);
    return text;
}

// Pastes both parts in without escaping, so `params` has to be JSON text itself. The tests also
// use this to build odd input.
std::string targetAccess(const std::string& module, const std::string& params)
{
    return R"({"module":")" + module + R"(","params":)" + params + "}";
}

struct Outcome
{
    bool result;
    std::string output;
};

// Captures the standard output of the whole process, and gtest allows one capture at a time, so
// this must not be called from several threads.
Outcome load(const std::string& json, boost::shared_ptr<TargetAccess>& access)
{
    CaptureStdout();
    const bool result = loadTargetAccess(json, access);
    return {result, GetCapturedStdout()};
}

const std::string kCounting = "CountingTargetAccess";
const std::string kCountingFile = "libKxCountingTargetAccess.so";
const std::string kShared = "CountingTargetAccessShared";
const std::string kSharedFile = "libKxCountingTargetAccessShared.so";

} // namespace

TEST(TargetAccessLoading, ModuleLoadsOnceAndEveryCallMakesAFreshInstance)
{
    ASSERT_TRUE(gSinkInstalled);
    boost::shared_ptr<TargetAccess> first, second;
    // std::max turns a negative answer into 0, so the sums below also work when this test is the
    // first to load the library.
    const int creates = std::max(counter(kCountingFile, "testCreates"), 0);
    const int destroys = std::max(counter(kCountingFile, "testDestroys"), 0);

    const auto a = load(targetAccess(kCounting, R"({ "a" : [1, 2], "b" : "x y" })"), first);
    EXPECT_TRUE(a.result);
    EXPECT_EQ(a.output, "");
    // The parameters reach the module as compact JSON: blanks between tokens are gone, the one
    // inside "x y" stays.
    EXPECT_EQ(lastInit(kCountingFile), R"({"a":[1,2],"b":"x y"})");
    EXPECT_TRUE(load(targetAccess(kCounting, "{}"), second).result);
    ASSERT_TRUE(first && second);
    // Both instances are alive here, so different addresses prove that there are two.
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(recordsOf("Loading DLL: " + kCounting), 1);
    EXPECT_EQ(counter(kCountingFile, "testLoads"), 1);
    EXPECT_EQ(counter(kCountingFile, "testCreates"), creates + 2);

    // A new instance replaces and releases the one held before; releasing the last holder destroys.
    TargetAccess* const replaced = first.get();
    EXPECT_TRUE(load(targetAccess(kCounting, "[]"), first).result);
    // `replaced` is compared but not dereferenced, as its object is gone. The addresses are sure
    // to differ only if the new instance is made before the old one is released.
    EXPECT_NE(first.get(), replaced);
    EXPECT_EQ(counter(kCountingFile, "testDestroys"), destroys + 1);
    first.reset();
    second.reset();
    // Three instances were made in this test; one was replaced and two were reset, which makes
    // three destructions.
    EXPECT_EQ(counter(kCountingFile, "testDestroys"), destroys + 3);
}

// The refused instance is created, turned down and destroyed, which adds one to the count. The
// caller's pointer is left alone and still holds the instance from before.
TEST(TargetAccessLoading, ParametersTheModuleRefusesDestroyTheInstance)
{
    boost::shared_ptr<TargetAccess> access;
    ASSERT_TRUE(load(targetAccess(kCounting, "{}"), access).result);
    TargetAccess* const held = access.get();
    const int destroys = counter(kCountingFile, "testDestroys");
    const auto refused = load(targetAccess(kCounting, R"({"refuse":true})"), access);
    EXPECT_FALSE(refused.result);
    EXPECT_EQ(counter(kCountingFile, "testDestroys"), destroys + 1);
    EXPECT_EQ(access.get(), held);
}

TEST(TargetAccessLoading, MissingModuleIsTriedAgainAtEveryCall)
{
    const std::string module = "NoSuchTargetAccess";
    for (int round = 1; round <= 2; ++round)
    {
        boost::shared_ptr<TargetAccess> access;
        const auto outcome = load(targetAccess(module, "{}"), access);
        EXPECT_FALSE(outcome.result);
        EXPECT_FALSE(access);
        EXPECT_THAT(outcome.output, StartsWith("LoadLibrary failed with error: "));
        EXPECT_THAT(outcome.output, HasSubstr("libKxNoSuchTargetAccess.so"));
        // A failed load is not remembered, so each round logs a new attempt. The exact count works
        // because no other test here uses this module name.
        EXPECT_EQ(recordsOf("Loading DLL: " + module), round);
    }
}

// The lines show the order of the checks: the text must parse as one object, then both members
// must be there, then the module must be a string. An array around a good object and text after it
// both count as parse errors.
TEST(TargetAccessLoading, MalformedObjectsGiveTheirLine)
{
    const struct
    {
        const char* json;
        const char* line;
    } cases[] = {
        {R"({"module":7,"params":{}})", "Invalid module ID.\n"},
        {R"({"module":null,"params":{}})", "Invalid module ID.\n"},
        {R"({"module":"CountingTargetAccess"})", "No module and/or params object.\n"},
        {R"({"params":{}})", "No module and/or params object.\n"},
        {R"([{"module":"CountingTargetAccess","params":{}}])", "JSON parse error.\n"},
        {R"({"module":"CountingTargetAccess","params":{}} x)", "JSON parse error.\n"},
        {R"({"module":"CountingTargetAccess","params":{)", "JSON parse error.\n"},
        {"", "JSON parse error.\n"},
        {"  ", "JSON parse error.\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.json);
        boost::shared_ptr<TargetAccess> access;
        const auto outcome = load(c.json, access);
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.output, c.line);
        EXPECT_FALSE(access);
    }
}

TEST(TargetAccessLoading, HostileModuleNamesNeverOpenAFile)
{
    const auto scratch = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path();
    const auto marker = scratch / "loaded";
    const auto planted = kPluginDir + "/libKxPlantedLibrary.so";
    // The file name is "libKx" + module + ".so", so "../evil" gives "libKx../evil.so". That path
    // leads somewhere only if a directory called "libKx.." exists, hence these odd names.
    boost::filesystem::create_directories(scratch / "libKx..");
    boost::filesystem::create_directories(scratch / "libKx" / "tmp");
    const std::string ownDirectory = PluginLibrary::ownBinaryDirectory();
    // Where each name would lead: relative to the working directory, or beside this program.
    const std::vector<boost::filesystem::path> plants = {
        scratch / "libKx.." / "evil.so", scratch / "libKx" / "tmp" / "evil.so",
        boost::filesystem::path(ownDirectory) / "libKxa.b.so", boost::filesystem::path(ownDirectory) / "libKxa b.so",
        boost::filesystem::path(ownDirectory) / "libKx.so"};
    for (const auto& plant : plants)
        boost::filesystem::copy_file(planted, plant, boost::filesystem::copy_options::overwrite_existing);
    ::setenv("TVX_PLANTED_MARKER", marker.c_str(), 1);
    // The working directory belongs to the whole process, so it is kept here and restored before
    // the scratch directory is removed.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(scratch.c_str()), 0);

    for (const char* name : {"../evil", "/tmp/evil", "a.b", "a b", ""})
    {
        SCOPED_TRACE(name);
        boost::shared_ptr<TargetAccess> access;
        const auto outcome = load(targetAccess(name, "{}"), access);
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.output, "Invalid module ID.\n");
        // There is not even a log record: the name is refused before a load is tried.
        EXPECT_EQ(recordsOf(std::string("Loading DLL: ") + name), 0);
    }

    ASSERT_EQ(chdir(previous), 0);
    ::unsetenv("TVX_PLANTED_MARKER");
    // The planted library writes the marker from a constructor, so merely loading it would show
    // here, even if create() were not called.
    EXPECT_FALSE(boost::filesystem::exists(marker));
    for (const auto& plant : plants)
        boost::filesystem::remove(plant);
    boost::filesystem::remove_all(scratch);
}

TEST(TargetAccessLoading, ArbitraryTextNeverCrashesAndPrintsOnlyFixedLines)
{
    const std::string valid = targetAccess("DirectTargetAccess", R"({"key":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]})");
    std::vector<std::string> inputs;
    // Cuts the valid text at every third position, from the empty text up.
    for (std::size_t length = 0; length < valid.size(); length += 3)
        inputs.push_back(valid.substr(0, length));
    // With a fixed seed std::mt19937 gives the same numbers on each run, so a failing input can be
    // reproduced.
    std::mt19937 random(20261217);
    for (int i = 0; i < 200; ++i)
    {
        std::string text = valid;
        for (int flips = 0; flips < 3; ++flips)
            text[random() % text.size()] = char(random() % 256);
        inputs.push_back(text);
    }
    // The first text never closes its 200000 brackets; the next one is balanced but 5000 levels
    // deep. Both test a parser that recurses. 1e400 is beyond the range of a double.
    inputs.push_back(std::string(200000, '['));
    inputs.push_back(targetAccess("DirectTargetAccess", std::string(5000, '[') + std::string(5000, ']')));
    inputs.push_back(targetAccess("DirectTargetAccess", R"({"key":[1e400]})"));

    const std::vector<std::string> fixed = {"JSON parse error.",      "No module and/or params object.",
                                            "Invalid module ID.",     "No key object.",
                                            "Invalid keys.",          "Invalid key size.",
                                            "Invalid value for key.", ""};
    for (const auto& input : inputs)
    {
        boost::shared_ptr<TargetAccess> access;
        const auto outcome = load(input, access);
        std::istringstream lines(outcome.output);
        for (std::string line; std::getline(lines, line);)
        {
            // This line carries the system's own error text, so just its start is compared.
            // Changed bytes in the module name can lead here.
            const bool loadFailure = line.rfind("LoadLibrary failed with error: ", 0) == 0;
            EXPECT_TRUE(loadFailure || std::find(fixed.begin(), fixed.end(), line) != fixed.end()) << line;
        }
    }
    // Records name modules only, never parameters.
    for (const auto& record : allRecords())
        EXPECT_THAT(record, StartsWith("Loading DLL: "));
}

// No other test here loads this module, so the four threads compete for its first load. All must
// succeed, yet the library is loaded and logged once.
TEST(TargetAccessLoading, ConcurrentCallersShareOneLoad)
{
    std::vector<std::thread> threads;
    // Sized before the threads start and written one element per thread, so no lock is needed. The
    // values are read after all threads have been joined.
    std::vector<int> results(4, 0);
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back(
            [&, i]
            {
                boost::shared_ptr<TargetAccess> access;
                // Calls loadTargetAccess() directly, because load() would have the threads capture
                // standard output at the same time.
                results[i] = loadTargetAccess(targetAccess(kShared, "{}"), access) ? 1 : 0;
            });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(recordsOf("Loading DLL: " + kShared), 1);
    EXPECT_EQ(counter(kSharedFile, "testLoads"), 1);
}
