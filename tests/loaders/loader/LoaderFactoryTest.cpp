/*
 * Runs the loader factory against real probe plug-ins and reads the call counters those libraries
 * keep, so that what happens inside a plug-in can be checked from the host. createLoader opens a
 * module through a wrapper kept in loaderDllWrappers and returns a shared pointer whose last
 * release destroys the loader in the plug-in. Failed loads are checked by their printed text and
 * by the absence of a cached wrapper. Libraries stay mapped once opened, so counters carry over
 * from test to test, and several checks compare against a value taken beforehand.
 */
#include "loaders/loader/LoaderFactory.h"

#include "CountingHostProvider.h"
#include "comm/adapters/PluginTestSupport.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

using plugin_test::counter;
using plugin_test::isMapped;
using plugin_test::pluginHandle;
using testing::HasSubstr;
using testing::StartsWith;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace
{

const std::string kProbe = "ProbeLoader";
const std::string kProbeFile = "libKxProbeLoader.so";

bool cached(const std::string& module)
{
    return loaderDllWrappers().count(module) != 0;
}

} // namespace

TEST(LoaderFactory, OneModuleOpensOnceAndMakesDistinctLoaders)
{
    // A baseline, because other tests in this process may already have made loaders from the same
    // mapped library.
    const int creates = counter(kProbeFile, "testCreateCalls");
    const auto first = createLoader(kProbe);
    const auto wrapper = loaderDllWrappers().at(kProbe);
    const auto second = createLoader(kProbe);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(counter(kProbeFile, "testCreateCalls"), creates + 2);
    // An absolute count: the logger is installed when the module is loaded, not for each loader,
    // so two creations still leave it at 1.
    EXPECT_EQ(counter(kProbeFile, "testSetLoggerCalls"), 1);
    EXPECT_EQ(loaderDllWrappers().at(kProbe), wrapper);
    // Asking for a cached module returns the same wrapper and does not install the logger again,
    // as the unchanged count on the next line shows.
    EXPECT_EQ(getLoaderDllWrapper(loaderDllWrappers(), kProbe), wrapper);
    EXPECT_EQ(counter(kProbeFile, "testSetLoggerCalls"), 1);

    // The loader works through the interface it was made for.
    EXPECT_TRUE(first->setParameter("unknown", "{}"));
    EXPECT_EQ(first->getMessage(), "");
    EXPECT_FALSE(first->setParameter("chip", ""));
    EXPECT_EQ(first->getMessage(), "empty chip");
}

TEST(LoaderFactory, ReleasingTheLastPointerDestroysOnceAndKeepsTheLibrary)
{
    auto loader = createLoader(kProbe);
    ASSERT_TRUE(loader);
    // The second reference makes the first reset a mere count decrement; destruction has to wait
    // for the second reset.
    auto copy = loader;
    const int destroys = counter(kProbeFile, "testDestroyCalls");
    loader.reset();
    EXPECT_EQ(counter(kProbeFile, "testDestroyCalls"), destroys);
    copy.reset();
    EXPECT_EQ(counter(kProbeFile, "testDestroyCalls"), destroys + 1);
    EXPECT_TRUE(isMapped(kProbeFile));
}

TEST(LoaderFactory, EventMadeInThePluginOutlivesItsLoader)
{
    // Both vectors are declared outside the block because the callback holds references to them
    // and they are read after the loader is gone.
    std::vector<boost::shared_ptr<LoaderEvent>> events;
    std::vector<Loader::LoaderState> states;
    {
        const auto loader = createLoader(kProbe);
        ASSERT_TRUE(loader);
        loader->start(
            [&](Loader::LoaderState state, double, boost::shared_ptr<LoaderEvent> event)
            {
                states.push_back(state);
                events.push_back(std::move(event));
            });
    }
    // Stops the test here on a wrong count, since events[0] and events[1] are indexed below.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(states, (std::vector<Loader::LoaderState>{Loader::Running, Loader::Completed}));
    std::ostringstream text;
    text << events[0];
    EXPECT_EQ(text.str(), R"(Info: {"info":"made inside the plug-in"})");
    EXPECT_EQ(events[1]->data, R"({"address":524288,"len":256})");
    events.clear(); // frees the events through the plug-in's code, still mapped
    EXPECT_TRUE(isMapped(kProbeFile));
}

TEST(LoaderFactory, MissingLibraryIsReportedAtEveryRequestAndNotCached)
{
    // The second round shows that a failed load leaves nothing behind: the request tries the
    // library again and reports the same error instead of failing silently.
    for (int round = 0; round < 2; ++round)
    {
        CaptureStdout();
        const auto loader = createLoader("ProbeLoaderMissing");
        const std::string output = GetCapturedStdout();
        EXPECT_FALSE(loader);
        EXPECT_THAT(output, StartsWith("LoadLibrary failed with error: "));
        EXPECT_THAT(output, HasSubstr("libKxProbeLoaderMissing.so"));
        EXPECT_FALSE(cached("ProbeLoaderMissing"));
    }
}

TEST(LoaderFactory, FileThatIsNoSharedObjectGivesTheLoadFailure)
{
    CaptureStdout();
    const auto loader = createLoader("ProbeLoaderNotElf");
    const std::string output = GetCapturedStdout();
    EXPECT_FALSE(loader);
    EXPECT_THAT(output, StartsWith("LoadLibrary failed with error: "));
    EXPECT_FALSE(cached("ProbeLoaderNotElf"));

    // createLoader gives just an empty pointer, so the wrapper is called directly to see the
    // return code -1 for a library that cannot be opened.
    LoaderDllWrapper wrapper;
    CaptureStdout();
    EXPECT_EQ(wrapper.load("libKxProbeLoaderNotElf.so"), -1);
    // Ends the capture and drops the text; gtest allows one stdout capture at a time, so a capture
    // left open would break the next test that starts one.
    GetCapturedStdout();
}

TEST(LoaderFactory, LibraryWithoutAnExportGivesMinusTwoAndStaysOpen)
{
    const struct
    {
        const char* module;
        const char* missing;
    } cases[] = {{"ProbeLoaderNoLogger", "setLogger"}, {"ProbeLoaderNoCreate", "create"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.module);
        // For example, ProbeLoaderNoLogger becomes libKxProbeLoaderNoLogger.so.
        const std::string file = std::string("libKx") + c.module + ".so";
        {
            // The inner block destroys the wrapper before isMapped is asked, which proves that the
            // library stays open without it.
            LoaderDllWrapper wrapper;
            CaptureStdout();
            EXPECT_EQ(wrapper.load(file), -2);
            const std::string output = GetCapturedStdout();
            EXPECT_THAT(output, StartsWith("Unable to obtain LOADER function handles. Error: "));
            EXPECT_THAT(output, HasSubstr(c.missing));
            // After a failed load the wrapper must hand out null rather than call through a
            // missing export.
            EXPECT_EQ(wrapper.create(), nullptr);
        }
        EXPECT_TRUE(isMapped(file));

        CaptureStdout();
        EXPECT_FALSE(createLoader(c.module));
        EXPECT_THAT(GetCapturedStdout(), StartsWith("Unable to obtain LOADER function handles."));
        EXPECT_FALSE(cached(c.module));
    }
    // This library does export setLogger, but a load that fails for want of create must not have
    // called it.
    EXPECT_EQ(counter("libKxProbeLoaderNoCreate.so", "testSetLoggerCalls"), 0);
}

TEST(LoaderFactory, PluginRecordsReachOnlyItsOwnSink)
{
    // Makes sure the factory has loaded the module and installed its sink before the exports are
    // called directly.
    ASSERT_TRUE(createLoader(kProbe));
    void* handle = pluginHandle(kProbeFile);
    ASSERT_NE(handle, nullptr);
    const auto log = reinterpret_cast<void (*)(const char*)>(dlsym(handle, "testLog"));
    const auto setLogger = reinterpret_cast<LoaderSetLoggerFunction>(dlsym(handle, "setLogger"));
    ASSERT_TRUE(log && setLogger);

    const int hostBefore = hostLogRecords();
    log("with the engine's discarding sink");

    struct Captured
    {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    // Shared ownership, because the plug-in keeps a copy of the sink, which then holds the buffer
    // alive for as long as it needs it.
    const auto captured = std::make_shared<Captured>();
    setLogger(
        [captured](LoggingProvider::SeverityLevel, std::string text, std::string)
        {
            std::lock_guard<std::mutex> lock(captured->mutex);
            captured->lines.push_back(std::move(text));
        });
    log("to the capturing sink");
    createLoader(kProbe)->setParameter("chip", "{}");
    // Puts the host's sink back so that later records from this still mapped library no longer
    // land in the buffer.
    setLogger(LogSink(&LoggingProviderInst::logFromDll));
    log("discarded again");

    // Exactly two records: those logged before and after the capturing sink was installed are
    // missing, and the loader made by the factory logs to the same sink as the direct testLog
    // call.
    EXPECT_EQ(captured->lines,
              (std::vector<std::string>{"probe loader: to the capturing sink", "probe loader parameter chip"}));
    EXPECT_EQ(hostLogRecords(), hostBefore);
}
