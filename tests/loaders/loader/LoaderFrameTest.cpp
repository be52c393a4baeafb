/*
 * Tests the common loader behaviour through plug-ins opened with dlopen and reached by their
 * create, getVersion and setLogger exports. LoaderPlugin resolves the exports and makes loaders
 * that are destroyed inside the plug-in, CapturingSink gathers the records a plug-in logs, and
 * CountingNetAdapter notes what a loader does with the adapter it is given. The tests follow
 * ownership of loader and adapter, the routing of log records and communication lines, and the
 * lookup of a further module. Plug-ins stay loaded between tests, so a sink installed by one test
 * has to be removed before that test ends.
 */
#include "comm/adapters/PluginTestSupport.h"
#include "loaders/loader/Loader.h"
#include "loaders/loader/LoaderLogFormats.h"
#include "support/DynamicSymbols.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

using plugin_test::kPluginDir;
using plugin_test::pluginHandle;

namespace
{

using Record = std::tuple<int, std::string, std::string>;

// A host-side log sink that keeps what it receives.
struct CapturingSink
{
    std::mutex mutex;
    std::vector<Record> records;

    LogSink sink()
    {
        // The lambda holds a bare pointer to this object, so the plug-in must be given an empty
        // LogSink before the object goes out of scope; the tests that install a sink do so.
        return [this](LoggingProvider::SeverityLevel level, std::string text, std::string second)
        {
            std::lock_guard<std::mutex> lock(mutex);
            records.emplace_back(int(level), std::move(text), std::move(second));
        };
    }
    std::vector<Record> taken()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Hands over the records and leaves the list empty, so each call shows just what arrived
        // since the previous one.
        return std::exchange(records, {});
    }
};

// A network adapter that counts what the loader does with it; destruction is counted too, because the
// loader deletes it inside the plug-in.
class CountingNetAdapter : public NetAdapter
{
public:
    // Kept outside the adapter because the loader owns and deletes the adapter, and the counts are
    // still read after that.
    struct Counts
    {
        int cancels = 0;
        int destroyed = 0;
        int netLevel = -1;
        int packetLevel = -1;
        boost::function<void(std::string)> handler;
    };

    explicit CountingNetAdapter(Counts& counts) : mCounts(counts) {}
    ~CountingNetAdapter() override { ++mCounts.destroyed; }

    void asyncPutRequest(const boost::shared_ptr<NetDataUnit>&, NetHandler) override {}
    void asyncGetIndication(unsigned int, NetHandler) override {}
    void cancel() override
    {
        ++mCounts.cancels;
        // Remembered so that isCanceled can tell a caller that a further cancel is needless.
        mCanceled = true;
    }
    bool isCanceled() override { return mCanceled; }
    void getErrorCounters(int* first, int* second) override { *first = *second = 0; }
    boost::asio::io_context* getIoContext() override { return nullptr; }
    void setLogHandler(boost::function<void(std::string)> handler, int level, int packetLevel) override
    {
        mCounts.handler = std::move(handler);
        mCounts.netLevel = level;
        mCounts.packetLevel = packetLevel;
    }

private:
    Counts& mCounts;
    bool mCanceled = false;
};

// One test loader plug-in, reached through its three exports as the engine reaches a loader plug-in.
struct LoaderPlugin
{
    explicit LoaderPlugin(const std::string& name)
    {
        void* handle = pluginHandle("libKx" + name + ".so");
        EXPECT_NE(handle, nullptr) << dlerror();
        // dlsym gives null for an export that is not there, so the tests can assert on these
        // pointers before calling them.
        create = reinterpret_cast<LoaderCreateFunction>(dlsym(handle, "create"));
        getVersion = reinterpret_cast<LoaderGetVersionFunction>(dlsym(handle, "getVersion"));
        setLogger = reinterpret_cast<LoaderSetLoggerFunction>(dlsym(handle, "setLogger"));
    }
    boost::shared_ptr<Loader> make() const
    {
        // The deleter calls destroy instead of using delete, so the loader is freed by the plug-in
        // that allocated it.
        return boost::shared_ptr<Loader>(create(), [](Loader* loader) { loader->destroy(); });
    }

    LoaderCreateFunction create = nullptr;
    LoaderGetVersionFunction getVersion = nullptr;
    LoaderSetLoggerFunction setLogger = nullptr;
};

const std::string kLoader = "FrameTestLoader";
const std::string kTwin = "FrameTestLoaderTwin";

} // namespace

TEST(LoaderFrame, PluginExportsExactlyCreateGetVersionAndSetLogger)
{
    // Compares the whole set, so a symbol that leaks out of the plug-in fails the test just as a
    // missing export does.
    EXPECT_EQ(definedDynamicSymbols(kPluginDir + "/libKx" + kLoader + ".so"),
              (std::set<std::string>{"create", "getVersion", "setLogger"}));
    const LoaderPlugin plugin(kLoader);
    ASSERT_TRUE(plugin.getVersion);
    EXPECT_EQ(plugin.getVersion(), 256);
}

TEST(LoaderFrame, RecordsReachOnlyTheSinkOfTheirOwnPlugin)
{
    const LoaderPlugin twin(kTwin);
    const LoaderPlugin plugin(kLoader);
    ASSERT_TRUE(twin.create && twin.setLogger && plugin.create && plugin.setLogger);
    CapturingSink twinSink, sink;

    // Before any sink and after an empty one, records are dropped, not kept for a later sink.
    twin.make().reset();
    // An empty sink is a valid argument and means that records are dropped.
    plugin.setLogger(LogSink());
    plugin.make().reset();
    twin.setLogger(twinSink.sink());
    plugin.setLogger(sink.sink());
    // Were records queued while no sink was set, the creations and destructions above would show
    // up here.
    EXPECT_TRUE(twinSink.taken().empty());
    EXPECT_TRUE(sink.taken().empty());

    // Making and releasing one loader yields two records, one from its construction and one from
    // its destruction, both naming the loader class.
    plugin.make().reset();
    EXPECT_EQ(sink.taken(),
              (std::vector<Record>{Record{0, "Creating " + kLoader, ""}, Record{0, "Destroying " + kLoader, ""}}));
    twin.make().reset();
    EXPECT_EQ(twinSink.taken(),
              (std::vector<Record>{Record{0, "Creating " + kTwin, ""}, Record{0, "Destroying " + kTwin, ""}}));
    // The twin's records must not arrive here: each plug-in keeps a sink of its own, even though
    // both are loaded in one process.
    EXPECT_TRUE(sink.taken().empty());

    plugin.setLogger(LogSink());
    twin.setLogger(LogSink());
    plugin.make().reset();
    twin.make().reset();
    EXPECT_TRUE(sink.taken().empty());
    EXPECT_TRUE(twinSink.taken().empty());
}

TEST(LoaderFrame, SecondAdapterReplacesAndDeletesTheFirst)
{
    const LoaderPlugin plugin(kLoader);
    const auto loader = plugin.make();
    CountingNetAdapter::Counts first, second;
    // Typed as the base class because setAdapter takes the holder by reference and empties it,
    // which a unique_ptr to the derived class could not bind to.
    std::unique_ptr<NetAdapter> holder = std::make_unique<CountingNetAdapter>(first);
    loader->setAdapter(holder);
    // An empty holder with nothing destroyed yet shows that ownership moved to the loader.
    EXPECT_EQ(holder, nullptr);
    EXPECT_EQ(first.destroyed, 0);

    holder = std::make_unique<CountingNetAdapter>(second);
    loader->setAdapter(holder);
    EXPECT_EQ(holder, nullptr);
    // The loader deletes the old adapter while taking the new one, not later when it is destroyed
    // itself.
    EXPECT_EQ(first.destroyed, 1);
    EXPECT_EQ(second.destroyed, 0);
}

TEST(LoaderFrame, CancelReachesTheAdapterOnlyOnce)
{
    const LoaderPlugin plugin(kLoader);
    const auto loader = plugin.make();
    loader->cancel(); // no adapter yet: nothing to do

    CountingNetAdapter::Counts counts;
    std::unique_ptr<NetAdapter> holder = std::make_unique<CountingNetAdapter>(counts);
    loader->setAdapter(holder);
    loader->cancel();
    // The adapter already reports itself canceled, so this second call must stop in the loader and
    // leave the count at 1.
    loader->cancel();
    EXPECT_EQ(counts.cancels, 1);
}

TEST(LoaderFrame, LogHandlerAndLevelsReachTheAdapter)
{
    const LoaderPlugin plugin(kLoader);
    const auto loader = plugin.make();
    std::vector<std::string> lines;
    // Without an adapter the call must simply be accepted. The different levels, 2 and 3, keep it
    // apart from the second call, whose 4 and 5 are the ones expected.
    loader->setLogHandler([&](std::string line) { lines.push_back(std::move(line)); }, 1, 2, 3); // no adapter

    CountingNetAdapter::Counts counts;
    std::unique_ptr<NetAdapter> holder = std::make_unique<CountingNetAdapter>(counts);
    loader->setAdapter(holder);
    // The first number is the loader's own level; the other two go on to the adapter as its net
    // level and packet level.
    loader->setLogHandler([&](std::string line) { lines.push_back(std::move(line)); }, 1, 4, 5);
    EXPECT_EQ(counts.netLevel, 4);
    EXPECT_EQ(counts.packetLevel, 5);
    ASSERT_TRUE(counts.handler);
    // Calling the stored handler proves that the adapter received a working callback to the host
    // and not just the levels.
    counts.handler("from the adapter");
    EXPECT_EQ(lines, (std::vector<std::string>{"from the adapter"}));
}

TEST(LoaderFrame, CommunicationLinesAreFilteredByTheLoaderLevel)
{
    const LoaderPlugin plugin(kLoader);
    // A line starts with its level and a colon, and is written when that level is not above the
    // loader's. With loader level 1, "2:hidden" is dropped and "1:shown" comes out as
    // "[TMPL1]:shown". The "100% sent" case checks that a percent sign in the text survives the
    // formatting.
    const struct
    {
        int loaderLevel;
        const char* line;
        std::vector<std::string> written;
    } cases[] = {
        {1, "2:hidden", {}},
        {1, "1:shown", {"[TMPL1]:shown"}},
        {3, "2:100% sent", {"[TMPL2]:100% sent"}},
        {0, "1:hidden", {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        // A fresh loader for each case, so that no level or handler carries over from the case
        // before.
        const auto loader = plugin.make();
        std::vector<std::string> lines;
        loader->setLogHandler([&](std::string line) { lines.push_back(std::move(line)); }, c.loaderLevel, 0, 0);
        // A line that is filtered out still counts as accepted, so the result is true in every
        // case.
        EXPECT_TRUE(loader->setParameter("comm_log", c.line));
        EXPECT_EQ(lines, c.written);
    }
}

TEST(LoaderFrame, ReleasingTheHostPointerFreesLoaderAndAdapterInThePlugin)
{
    const LoaderPlugin plugin(kLoader);
    CapturingSink sink;
    plugin.setLogger(sink.sink());
    // Declared outside the block so that it is still alive when the loader deletes the adapter at
    // the end of the block.
    CountingNetAdapter::Counts counts;
    {
        const auto loader = plugin.make();
        std::unique_ptr<NetAdapter> holder = std::make_unique<CountingNetAdapter>(counts);
        loader->setAdapter(holder);
        // Throws away the creation record, which leaves the destruction record as the only one
        // expected at the end.
        sink.taken();
    }
    // Removes the sink before it goes out of scope; the records it has gathered stay readable.
    plugin.setLogger(LogSink());
    EXPECT_EQ(counts.destroyed, 1);
    EXPECT_EQ(sink.taken(), (std::vector<Record>{Record{0, "Destroying " + kLoader, ""}}));
}

TEST(LoaderFrame, LoaderInThePluginDirectoryFindsTargetAccessModulesFromAnyDirectory)
{
    const LoaderPlugin plugin(kLoader);
    const auto loader = plugin.make();
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    const char* libraryPath = std::getenv("LD_LIBRARY_PATH");
    // Copied before the variable is unset, as the text getenv points to may not outlast that. The
    // pointer itself is tested later, to tell an unset variable from an empty one.
    const std::string savedLibraryPath = libraryPath ? libraryPath : "";
    ::unsetenv("LD_LIBRARY_PATH");
    // From the root directory a lookup relative to the working directory cannot find the module,
    // so it has to be found by way of the loader's own location.
    ASSERT_EQ(chdir("/"), 0);
    // The result is kept and checked only after directory and environment are restored, so a
    // failed load does not disturb later tests.
    const bool loaded = loader->setParameter(
        "target_access",
        R"({"module":"DirectTargetAccess","params":{"key":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}})");
    ASSERT_EQ(chdir(previous), 0);
    if (libraryPath)
        ::setenv("LD_LIBRARY_PATH", savedLibraryPath.c_str(), 1);
    EXPECT_TRUE(loaded) << loader->getMessage();
}

TEST(LoaderLogFormats, EveryLoaderClassHasItsTag)
{
    // In each format %1% stands for the level and %2% for the text. A name cannot be judged by its
    // beginning: XblLoader has the XBL tag, XblEmuLoader the TMPL tag and XblEmuC29Loader one of
    // its own. A class without a tag, like an empty name, gives an empty format.
    const std::pair<const char*, const char*> cases[] = {
        {"XblC29Loader", "[XBLC29%1%]:%2%"},
        {"XblEmuC29Loader", "[XBLC29Emu%1%]:%2%"},
        {"TiC29UartLoader", "[TIC9UART%1%]:%2%"},
        {"XblLoader", "[XBL%1%]:%2%"},
        {"ModbusLoader", "[XBL%1%]:%2%"},
        {"XcblLoader", "[XBL%1%]:%2%"},
        {"XcblTester", "[XBL%1%]:%2%"},
        {"XblTester", "[XBL%1%]:%2%"},
        {"Cl232Loader", "[CL232%1%]:%2%"},
        {"TemplateLoader", "[TMPL%1%]:%2%"},
        {"XblEmuLoader", "[TMPL%1%]:%2%"},
        {"Cl232EmuLoader", "[TMPL%1%]:%2%"},
        {"EmuLoader", "[TMPL%1%]:%2%"},
        {"EmuC29Loader", "[EMUC29%1%]:%2%"},
        {"TiC2000SciLoader", "[TIC2000BOOT%1%]:%2%"},
        {"TiStellarisUartLoader", ""},
        {"", ""},
    };
    for (const auto& [loaderClass, format] : cases)
        EXPECT_EQ(loaderLogFormat(loaderClass), format) << loaderClass;
}
