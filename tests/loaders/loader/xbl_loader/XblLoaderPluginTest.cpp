// The plug-in file as the engine opens it.
#include "comm/adapters/PluginTestSupport.h"
#include "loaders/loader/Loader.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

TEST(XblLoaderPlugin, ExportsMakeALoaderThatLogsThroughTheHostSink)
{
    void* handle = plugin_test::pluginHandle("libKxXblLoader.so");
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto create = reinterpret_cast<LoaderCreateFunction>(dlsym(handle, "create"));
    const auto getVersion = reinterpret_cast<LoaderGetVersionFunction>(dlsym(handle, "getVersion"));
    const auto setLogger = reinterpret_cast<LoaderSetLoggerFunction>(dlsym(handle, "setLogger"));
    ASSERT_TRUE(create && getVersion && setLogger);
    EXPECT_EQ(getVersion(), kLoaderInterfaceVersion);

    std::mutex mutex;
    std::vector<std::string> records;
    setLogger([&](LoggingProvider::SeverityLevel level, std::string text, std::string) {
        std::lock_guard<std::mutex> lock(mutex);
        if (level == 0)
            records.push_back(std::move(text));
    });
    Loader* loader = create();
    ASSERT_NE(loader, nullptr);
    EXPECT_FALSE(loader->setParameter("runmode", "2"));
    EXPECT_EQ(loader->getMessage(), "Run mode not supported.");
    EXPECT_TRUE(loader->setParameter("final-stage", "1"));
    loader->cancel();
    loader->destroy();
    setLogger(LogSink());

    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(std::count(records.begin(), records.end(), "Creating XblLoader"), 1);
    EXPECT_EQ(std::count(records.begin(), records.end(), "Destroying XblLoader"), 1);
}

} // namespace
