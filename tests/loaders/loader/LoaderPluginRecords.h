#pragma once

#include "comm/adapters/PluginTestSupport.h"
#include "loaders/loader/Loader.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace loadertest {

// Opens the loader plug-in `fileName` as the engine does, checks its three exports and the interface
// version, installs a log sink, makes one loader, hands it to `use`, destroys it and removes the sink.
// Returns the texts of the records the sink received, in order; fails the test when an export is missing.
inline std::vector<std::string> recordsOfOneLoader(const std::string& fileName, const std::function<void(Loader&)>& use)
{
    void* handle = plugin_test::pluginHandle(fileName);
    if (!handle)
    {
        ADD_FAILURE() << dlerror();
        return {};
    }
    const auto create = reinterpret_cast<LoaderCreateFunction>(dlsym(handle, "create"));
    const auto getVersion = reinterpret_cast<LoaderGetVersionFunction>(dlsym(handle, "getVersion"));
    const auto setLogger = reinterpret_cast<LoaderSetLoggerFunction>(dlsym(handle, "setLogger"));
    if (!create || !getVersion || !setLogger)
    {
        ADD_FAILURE() << "an export of " << fileName << " is missing";
        return {};
    }
    EXPECT_EQ(getVersion(), kLoaderInterfaceVersion);

    std::mutex mutex;
    std::vector<std::string> records;
    setLogger([&](LoggingProvider::SeverityLevel, std::string text, std::string) {
        std::lock_guard<std::mutex> lock(mutex);
        records.push_back(std::move(text));
    });
    Loader* loader = create();
    if (loader)
    {
        use(*loader);
        loader->destroy();
    }
    else
    {
        ADD_FAILURE() << "create of " << fileName << " made no loader";
    }
    setLogger(LogSink());
    std::lock_guard<std::mutex> lock(mutex);
    return records;
}

} // namespace loadertest
