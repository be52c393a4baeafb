// The plug-in file as the engine opens it, through the engine's loader factory.
#include "XblEmuTestSupport.h"
#include "loaders/loader/LoaderFactory.h"
#include "loaders/loader/LoaderPluginRecords.h"

#include <algorithm>

namespace xblemu_plugin_test {

// Makes loaders by name through the factory and checks how they take good, bad and unknown
// parameters, then that one loader's creation and destruction each leave exactly one record with
// the host.
TEST(XblEmuLoaderPlugin, MadeByTheFactoryTakesItsSettingsAndRefusesABadHandle)
{
    const auto loader = createLoader("XblEmuLoader");
    ASSERT_TRUE(loader);
    EXPECT_TRUE(loader->setParameter("chip", xblemutest::chipJson()));
    EXPECT_TRUE(loader->setParameter("settings", R"({"settings":{"emubuf":[536870912,256]}})"));
    EXPECT_FALSE(loader->setParameter("settings", R"({"settings":{"mode":"x"}})"));
    EXPECT_EQ(loader->getMessage(), "Unknown mode.");
    EXPECT_FALSE(loader->setParameter("emu_adapter_ptr", "0x12zz"));
    EXPECT_TRUE(loader->setParameter("runmode", "1"));
}

TEST(XblEmuLoaderPlugin, ExportsLogCreationAndDestructionThroughTheHostSink)
{
    const auto records = loadertest::recordsOfOneLoader("libKxXblEmuLoader.so", [](Loader& loader) {
        // An unknown name is accepted although its value is broken JSON, so the caller gets no
        // error for a parameter this loader does not use.
        EXPECT_TRUE(loader.setParameter("unknown", "{"));
    });
    EXPECT_EQ(std::count(records.begin(), records.end(), "Creating XblEmuLoader"), 1);
    EXPECT_EQ(std::count(records.begin(), records.end(), "Destroying XblEmuLoader"), 1);
}

} // namespace xblemu_plugin_test
