// The plug-in file as the engine opens it.
#include "loaders/loader/LoaderPluginRecords.h"

#include <algorithm>

namespace {

TEST(XblLoaderPlugin, ExportsMakeALoaderThatLogsThroughTheHostSink)
{
    // The callback uses the Loader interface alone, and its cancel() comes without a start()
    // before it.
    const auto records = loadertest::recordsOfOneLoader("libKxXblLoader.so", [](Loader& loader) {
        EXPECT_FALSE(loader.setParameter("runmode", "2"));
        EXPECT_EQ(loader.getMessage(), "Run mode not supported.");
        EXPECT_TRUE(loader.setParameter("final-stage", "1"));
        loader.cancel();
    });
    // Both records must be there once the helper returns, so the loader is gone by then.
    EXPECT_EQ(std::count(records.begin(), records.end(), "Creating XblLoader"), 1);
    EXPECT_EQ(std::count(records.begin(), records.end(), "Destroying XblLoader"), 1);
}

} // namespace
