// The plug-in file as the engine opens it, through the engine's loader factory and its exports.
#include "loaders/loader/LoaderFactory.h"
#include "loaders/loader/LoaderPluginRecords.h"

#include <algorithm>
#include <sstream>

namespace {

// Makes the loader through the plug-in route instead of constructing it directly, then checks that
// settings, refusal messages and the image pass through the common interface. Without a network
// adapter, start() must fail by report. The second test checks that creating and destroying the
// loader are each logged once.
TEST(XcblLoaderPlugin, MadeByTheFactoryTakesItsSettingsAndNeedsAnAdapterToRun)
{
    const auto loader = createLoader("XcblLoader");
    ASSERT_TRUE(loader);
    EXPECT_TRUE(loader->setParameter("global", R"({"global":{"sector_mask":[[true,true]]}})"));
    EXPECT_TRUE(loader->setParameter(
        "settings", R"({"settings":{"baudrate":[500000],"rxid":{"id":1794,"isext":false},"txid":{"id":1793,"isext":false}}})"));
    EXPECT_FALSE(loader->setParameter("runmode", "2"));
    EXPECT_EQ(loader->getMessage(), "Run mode not supported.");
    EXPECT_TRUE(loader->setProgData(boost::make_shared<ProgData>(true, 1)));

    std::vector<std::pair<Loader::LoaderState, std::string>> reports;
    loader->start(
        [&](Loader::LoaderState state, double, boost::shared_ptr<LoaderEvent> event)
        {
            std::ostringstream text;
            text << event;
            reports.emplace_back(state, text.str());
        });
    // No I/O context is run here, so the failure must be reported before start() returns, and only
    // once.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, Loader::Failed);
    EXPECT_NE(reports[0].second.find("No network adapter."), std::string::npos) << reports[0].second;
    // Cancelling must also work on a loader that has failed and never had an adapter.
    loader->cancel();
}

TEST(XcblLoaderPlugin, ExportsLogCreationAndDestructionThroughTheHostSink)
{
    // The value is not valid JSON, but it belongs to an unknown name and so is never parsed.
    const auto records = loadertest::recordsOfOneLoader(
        "libKxXcblLoader.so", [](Loader& loader) { EXPECT_TRUE(loader.setParameter("loader", "{")); });
    EXPECT_EQ(std::count(records.begin(), records.end(), "Creating XcblLoader"), 1);
    EXPECT_EQ(std::count(records.begin(), records.end(), "Destroying XcblLoader"), 1);
}

} // namespace
