// The plug-in file as the engine opens it.
#include "comm/adapters/PluginTestSupport.h"
#include "loaders/loader/Loader.h"
#include "loaders/loader/LoaderFactory.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

TEST(XblTesterPlugin, ExportsMakeASimulatorThatLogsOnlyItsLifeThroughTheHostSink)
{
    void* handle = plugin_test::pluginHandle("libKxXblTester.so");
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto create = reinterpret_cast<LoaderCreateFunction>(dlsym(handle, "create"));
    const auto getVersion = reinterpret_cast<LoaderGetVersionFunction>(dlsym(handle, "getVersion"));
    const auto setLogger = reinterpret_cast<LoaderSetLoggerFunction>(dlsym(handle, "setLogger"));
    ASSERT_TRUE(create && getVersion && setLogger);
    EXPECT_EQ(getVersion(), kLoaderInterfaceVersion);

    std::mutex mutex;
    std::vector<std::string> records;
    setLogger([&](LoggingProvider::SeverityLevel, std::string text, std::string) {
        std::lock_guard<std::mutex> lock(mutex);
        records.push_back(std::move(text));
    });
    Loader* loader = create();
    ASSERT_NE(loader, nullptr);
    EXPECT_FALSE(loader->setParameter("settings", "{}"));
    EXPECT_EQ(loader->getMessage(), "Settings expected.");
    std::vector<std::string> lines;
    loader->setLogHandler([&](std::string line) { lines.push_back(std::move(line)); }, 5, 5, 5);
    loader->cancel();
    loader->destroy();
    setLogger(LogSink());

    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(records, (std::vector<std::string>{"Creating XblTester", "Destroying XblTester"}));
    EXPECT_TRUE(lines.empty());
}

TEST(XblTesterPlugin, TheFactoryMakesItByName)
{
    const auto loader = createLoader("XblTester");
    ASSERT_TRUE(loader);
    EXPECT_TRUE(loader->setParameter("runmode", "1"));
}

} // namespace
