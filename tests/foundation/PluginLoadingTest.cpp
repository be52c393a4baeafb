/*
 * Loads the probe plug-ins with dlopen and checks their exported symbols, a call by symbol name
 * and the routing of log records. The routing test installs a separate sink in each of two
 * plug-ins, logs through both in turn and compares what arrived. A module stays open as long as
 * its Module object, so function pointers taken from it must not be used after that.
 */
#include "image/LoggingProvider.h"
#include "support/DynamicSymbols.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <set>
#include <string>
#include <vector>

namespace {

const std::string pluginDir = std::string(TVX_BIN_DIR) + "/plugins/";

struct Module
{
    explicit Module(const std::string& name)
    {
        // RTLD_LOCAL keeps each plug-in's symbols out of the global scope, which matters because
        // both export the same names, such as setLogger.
        handle = dlopen((pluginDir + name).c_str(), RTLD_LAZY | RTLD_LOCAL);
    }
    ~Module()
    {
        if (handle)
            dlclose(handle);
    }
    template <typename F>
    F symbol(const char* name)
    {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
    void* handle;
};

} // namespace

TEST(PluginModule, ExportsOnlyItsCEntryPoints)
{
    const auto names = definedDynamicSymbols(pluginDir + "libKxFoundationProbeA.so");
    // Comparing the whole set makes an additional export fail the test as well as a missing one.
    EXPECT_EQ(names, (std::set<std::string>{"getVersion", "probeLog", "setLogger"}));
}

TEST(PluginModule, LoadsByFileNameFromPluginsDirectory)
{
    Module module("libKxFoundationProbeA.so");
    ASSERT_NE(module.handle, nullptr) << dlerror();
    auto getVersion = module.symbol<const char* (*)()>("getVersion");
    ASSERT_NE(getVersion, nullptr);
    EXPECT_STREQ(getVersion(), "ProbeA");
}

TEST(PluginModule, EachPluginForwardsToItsOwnSink)
{
    Module a("libKxFoundationProbeA.so");
    Module b("libKxFoundationProbeB.so");
    ASSERT_NE(a.handle, nullptr);
    ASSERT_NE(b.handle, nullptr);

    std::vector<std::string> seenA, seenB;
    using SetLogger = void (*)(LogSink);
    using ProbeLog = void (*)(const char*);
    a.symbol<SetLogger>("setLogger")([&](LoggingProvider::SeverityLevel level, std::string text, std::string second) {
        EXPECT_EQ(level, 0);
        EXPECT_TRUE(second.empty());
        seenA.push_back(text);
    });
    b.symbol<SetLogger>("setLogger")(
        [&](LoggingProvider::SeverityLevel, std::string text, std::string) { seenB.push_back(text); });

    a.symbol<ProbeLog>("probeLog")("one");
    b.symbol<ProbeLog>("probeLog")("two");
    a.symbol<ProbeLog>("probeLog")("three");

    // The calls alternate between the plug-ins, so a sink shared by both would put "ProbeB: two"
    // into the wrong list.
    EXPECT_EQ(seenA, (std::vector<std::string>{"ProbeA: one", "ProbeA: three"}));
    EXPECT_EQ(seenB, (std::vector<std::string>{"ProbeB: two"}));

    // The sinks capture this frame; detach them before the frame ends.
    a.symbol<SetLogger>("setLogger")(LogSink());
    b.symbol<SetLogger>("setLogger")(LogSink());
}

TEST(PluginModule, RecordsAreDroppedWithoutSink)
{
    Module a("libKxFoundationProbeA.so");
    ASSERT_NE(a.handle, nullptr);
    // Nothing is compared here: the test passes if the call returns normally with no sink
    // installed.
    a.symbol<void (*)(const char*)>("probeLog")("nobody listens");
}
