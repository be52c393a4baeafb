// The plug-in file as the engine opens it.
#include "loaders/loader/LoaderFactory.h"
#include "loaders/loader/LoaderPluginRecords.h"

namespace {

TEST(XblTesterPlugin, ExportsMakeASimulatorThatLogsOnlyItsLifeThroughTheHostSink)
{
    std::vector<std::string> lines;
    const auto records = loadertest::recordsOfOneLoader("libKxXblTester.so", [&](Loader& loader) {
        // An empty object is valid JSON without a settings member, so the refusal and its text are
        // seen working through the opened plug-in.
        EXPECT_FALSE(loader.setParameter("settings", "{}"));
        EXPECT_EQ(loader.getMessage(), "Settings expected.");
        // The handler is set after creation and stays set through cancel, yet it receives no line;
        // the two life records arrive in the host's records instead.
        loader.setLogHandler([&](std::string line) { lines.push_back(std::move(line)); }, 5, 5, 5);
        loader.cancel();
    });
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
