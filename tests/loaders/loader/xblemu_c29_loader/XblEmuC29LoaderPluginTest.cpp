// The plug-in file as the engine opens it, through the engine's loader factory.
#include "XblEmuC29TestSupport.h"
#include "loaders/loader/LoaderFactory.h"
#include "loaders/loader/LoaderPluginRecords.h"

#include <algorithm>

namespace emuc29_plugin_test {

using c29test::Regions;

// The image at 0x10002000 holds no security configuration although the chip is set up for both,
// and the resulting refusal shows that the chip parameter took effect. A handle with characters
// that are not hex digits is refused, and the loader still accepts the next parameter.
TEST(XblEmuC29LoaderPlugin, MadeByTheFactoryTakesItsSettingsAndRefusesABadHandle)
{
    const auto loader = createLoader("XblEmuC29Loader");
    ASSERT_TRUE(loader);
    EXPECT_TRUE(loader->setParameter("chip", c29test::chipParameter(Regions::Cpu1Cpu3)));
    EXPECT_TRUE(loader->setParameter("settings", R"({"settings":{"emubuf":[536870912,256]}})"));
    c29test::Images images;
    EXPECT_FALSE(loader->setProgData(images.make("-generate 0x10002000 0x10002010 -constant 0x5A")));
    EXPECT_EQ(loader->getMessage(), "The CPU1+CPU3 security configurations must be programmed together.");
    EXPECT_FALSE(loader->setParameter("emu_adapter_ptr", "0x12zz"));
    EXPECT_TRUE(loader->setParameter("runmode", "1"));
}

TEST(XblEmuC29LoaderPlugin, ExportsLogCreationAndDestructionThroughTheHostSink)
{
    const auto records = loadertest::recordsOfOneLoader("libKxXblEmuC29Loader.so", [](Loader& loader) {
        // The value is not valid JSON, yet a parameter with an unknown name is accepted.
        EXPECT_TRUE(loader.setParameter("unknown", "{"));
    });
    // Exactly one of each: a missing line or a doubled one fails the test.
    EXPECT_EQ(std::count(records.begin(), records.end(), "Creating XblEmuC29Loader"), 1);
    EXPECT_EQ(std::count(records.begin(), records.end(), "Destroying XblEmuC29Loader"), 1);
}

} // namespace emuc29_plugin_test
