// The plug-in file as the engine opens it, through the engine's loader factory.
#include "XblC29TestSupport.h"
#include "loaders/loader/LoaderFactory.h"
#include "loaders/loader/LoaderPluginRecords.h"

#include <algorithm>
#include <sstream>

using namespace c29test;

namespace
{

// Follows the order in which a loader is used: parameters, then the image, then start(). The
// refusal of the first image does not stop a later, complete one from being accepted.
TEST(XblC29LoaderPlugin, MadeByTheFactoryPreparesAnImageAndNeedsAnAdapterToRun)
{
    const auto loader = createLoader("XblC29Loader");
    ASSERT_TRUE(loader);
    EXPECT_TRUE(loader->setParameter("chip", chipParameter(Regions::Cpu1Cpu2)));
    EXPECT_TRUE(loader->setParameter("global", R"({"global":{"sector_mask":[[true,true]]}})"));
    EXPECT_TRUE(loader->setParameter("settings", settings(R"("mode":"app","baudrate":[115200])")));

    Images images;
    auto partial = images.make("-generate 0x10002000 0x10002010 -constant 0x5A");
    // This image has 16 bytes at 0x10002000 and nothing else. The next one adds 2048 bytes at
    // 0x10003000 and passes.
    EXPECT_FALSE(loader->setProgData(partial));
    EXPECT_EQ(loader->getMessage(), "The CPU1+CPU2 security configurations must be programmed together.");
    auto both =
        images.make("-generate 0x10002000 0x10002010 -constant 0x5A -generate 0x10003000 0x10003800 -constant 0xA5");
    EXPECT_TRUE(loader->setProgData(both)) << loader->getMessage();
    // An accepted image has given up its segments, so the caller cannot pass the same one again.
    EXPECT_TRUE(both->mSegments.empty());

    EXPECT_FALSE(loader->setParameter("runmode", "-1"));
    EXPECT_EQ(loader->getMessage(), "Run mode not supported.");
    EXPECT_TRUE(loader->setParameter("final-stage", "1"));

    // Without a network adapter there is no link to run on: the run ends at once, saying why.
    std::vector<std::pair<Loader::LoaderState, std::string>> reports;
    loader->start(
        [&](Loader::LoaderState state, double, boost::shared_ptr<LoaderEvent> event)
        {
            std::ostringstream text;
            text << event;
            reports.emplace_back(state, text.str());
        });
    // The reports are read right after start() returns, so the failure must be delivered within
    // that call.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, Loader::Failed);
    EXPECT_NE(reports[0].second.find("No network adapter."), std::string::npos)
        << reports[0].second;
    loader->cancel();
}

TEST(XblC29LoaderPlugin, ExportsLogCreationAndDestructionThroughTheHostSink)
{
    const auto records = loadertest::recordsOfOneLoader("libKxXblC29Loader.so", [](Loader& loader) {
        // An unknown name is accepted without its value being parsed: "{" is not valid JSON and
        // yet leaves no message.
        EXPECT_TRUE(loader.setParameter("unknown", "{"));
        EXPECT_EQ(loader.getMessage(), "");
    });
    // Whole records are compared, and a second one fails the test just as a missing one does.
    EXPECT_EQ(std::count(records.begin(), records.end(), "Creating XblC29Loader"), 1);
    EXPECT_EQ(std::count(records.begin(), records.end(), "Destroying XblC29Loader"), 1);
}

} // namespace
