// libKxBoostSerial as the host meets it: loaded by type through the factory, with its exports and log sink.
#include "BoostSerialFixture.h"

#include "image/LoggingProvider.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

using namespace boost_serial_test;

namespace {

const std::string kPluginFile = std::string(TVX_BIN_DIR) + "/plugins/libKxBoostSerial.so";

// One call of the log sink, kept with its arguments so that a test can compare them later.
struct Record
{
    LoggingProvider::SeverityLevel level;
    std::string text;
    std::string second;
};

// Guards gRecords, which the sink fills and the tests empty.
std::mutex gRecordsMutex;
std::vector<Record> gRecords;

void captureRecord(LoggingProvider::SeverityLevel level, std::string text, std::string second)
{
    std::lock_guard<std::mutex> lock(gRecordsMutex);
    gRecords.push_back({level, std::move(text), std::move(second)});
}

std::vector<Record> takeRecords()
{
    std::lock_guard<std::mutex> lock(gRecordsMutex);
    // Taking the records also empties the store, so each phase of a test sees only what was logged
    // since the last call.
    return std::exchange(gRecords, {});
}

// The plug-in's own entry points, from the very object the factory loaded.
class PluginExports
{
public:
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so an adapter must
    // have been made first; otherwise the handle is null. A successful call still adds a
    // reference, which the destructor gives back.
    PluginExports() : mHandle(dlopen(kPluginFile.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {}
    ~PluginExports()
    {
        if (mHandle)
            dlclose(mHandle);
    }
    bool loaded() const { return mHandle != nullptr; }
    template <typename Function>
    Function get(const char* name) const
    {
        // The lookup goes by exact symbol name and checks no types: the caller has to name the
        // function's true signature, and gets null for a name that is not exported.
        return reinterpret_cast<Function>(dlsym(mHandle, name));
    }

private:
    void* mHandle;
};

bool isMapped(const std::string& fileName)
{
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    // The leading slash makes the match start at a whole file name, not in the middle of a longer
    // one.
    return text.str().find("/" + fileName) != std::string::npos;
}

} // namespace

TEST(BoostSerialPlugin, LoadsOnceByTypeAndMakesNativePortAdapters)
{
    auto* factory = SerialAdapterFactory::instance();
    const auto first = makeAdapter("/dev/ttyUSB7");
    const auto second = makeAdapter("/dev/ttyS0");
    ASSERT_TRUE(isMapped("libKxBoostSerial.so"));
    const auto wrapper = factory->getWrapper(SerialAdapter::BoostSerial);
    ASSERT_TRUE(wrapper);
    // Equal wrappers from two calls show that the factory keeps the loaded plug-in instead of
    // loading it again.
    EXPECT_EQ(wrapper, factory->getWrapper(SerialAdapter::BoostSerial));

    EXPECT_EQ(first->getType(), SerialAdapter::BoostSerial);
    EXPECT_EQ(first->getName(), "/dev/ttyUSB7");
    EXPECT_EQ(second->getName(), "/dev/ttyS0");
    std::vector<char> untouched{'x'};
    EXPECT_FALSE(first->getSent(untouched, 1, 10));
    EXPECT_EQ(untouched, std::vector<char>{'x'});
    EXPECT_EQ(first->getErrorCode(), 0);
    EXPECT_EQ(first->getState(), 0);
    std::string text = "stale";
    // Starts at values the call must overwrite, so the checks for 0 and an empty text cannot pass
    // by accident.
    int extra = 99;
    first->getErrorDescription(5, text, &extra);
    EXPECT_EQ(extra, 0);
    EXPECT_EQ(text, "");
    // Closed: nothing moves.
    EXPECT_FALSE(first->send({'a'}));
    EXPECT_FALSE(first->getReceived(untouched, 1, 10));

    // Made after the adapters, since it only finds a library that is already loaded.
    PluginExports exports;
    ASSERT_TRUE(exports.loaded());
    const auto getVersion = exports.get<int (*)()>("getVersion");
    ASSERT_NE(getVersion, nullptr);
    EXPECT_EQ(getVersion(), 256);
}

TEST(BoostSerialPlugin, SetLoggerReachesTheSinkAndAnEmptyHandlerDropsRecords)
{
    PtyDevice device;
    const auto adapter = makeAdapter(device.path());
    // The port cannot apply an event character, so with this setting each successful open logs one
    // record, which gives the sink something to receive.
    ASSERT_TRUE(adapter->setParameter("event_char", "13"));
    PluginExports exports;
    const auto setLogger = exports.get<void (*)(LogSink)>("setLogger");
    ASSERT_NE(setLogger, nullptr);
    const std::string expected = "Unable to set event character on " + device.path() + ".";

    setLogger(LogSink()); // no handler: the record is dropped
    ASSERT_TRUE(adapter->open());
    adapter->close();
    EXPECT_TRUE(takeRecords().empty());

    setLogger(LogSink(&captureRecord));
    ASSERT_TRUE(adapter->open());
    adapter->close();
    const auto records = takeRecords();
    // Exactly one: the open under the empty handler left nothing behind to be delivered late.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LoggingProvider::Normal);
    EXPECT_EQ(records[0].text, expected);
    EXPECT_EQ(records[0].second, "");

    setLogger(LogSink());
    ASSERT_TRUE(adapter->open());
    adapter->close();
    EXPECT_TRUE(takeRecords().empty());
    // The sink belongs to the loaded library, not to this adapter, so it would stay in force for
    // the tests that follow.
    setLogger(LogSink(&LoggingProviderInst::logFromDll)); // back to the host's sink, as the factory left it
}

TEST(BoostSerialPlugin, ListsNothingWithoutTheSerialByIdDirectory)
{
    // With real ports present the listing depends on the machine, so there is no fixed answer to
    // check.
    if (fs::exists("/dev/serial/by-id"))
        GTEST_SKIP() << "this machine has serial ports";
    std::string name = "untouched";
    EXPECT_FALSE(SerialAdapterFactory::getFirstChannelName(SerialAdapter::BoostSerial, name));
    EXPECT_FALSE(SerialAdapterFactory::getNextChannelName(SerialAdapter::BoostSerial, name));
    // A false result must leave the caller's string as it was.
    EXPECT_EQ(name, "untouched");
}
