// libKxSocketCan as the host meets it: its exports, the CAN adapter factory's type 8, the log sink, and the
// settings file beside a copy of the plug-in.
#include "comm/adapters/CanAdapterFactory.h"
#include "kxcan/can/CanBitTiming.h"
#include "support/DynamicSymbols.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <dlfcn.h>

#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string kPluginFile = std::string(TVX_BIN_DIR) + "/plugins/libKxSocketCan.so";

// A copy of the plug-in in a folder of its own, beside its settings file, loaded on its own.
class PluginCopy
{
public:
    // The folder is filled before dlopen, so the settings file is already in place when the
    // library is loaded. The temporary ofstream is destroyed at the end of its statement, which
    // flushes and closes the file in time. A failed load leaves handle_ null and shows up later as
    // a null symbol.
    explicit PluginCopy(const std::string& settings)
        : folder_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("socket-can-plugin-%%%%%%"))
    {
        boost::filesystem::create_directories(folder_);
        boost::filesystem::copy_file(kPluginFile, folder_ / "libKxSocketCan.so");
        std::ofstream(folder_ / "libKxSocketCan.ini") << settings;
        handle_ = dlopen((folder_ / "libKxSocketCan.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    // Unloads the library before its folder goes. Adapters made by create() run code from this
    // library, so they must be destroyed first. The error_code overload keeps a failed removal
    // from throwing out of the destructor.
    ~PluginCopy()
    {
        if (handle_)
            dlclose(handle_);
        boost::system::error_code ignored;
        boost::filesystem::remove_all(folder_, ignored);
    }

    // Function is a plain function type, such as void(LogSink), and the result is a pointer to it.
    // Null means that the library did not load or has no such export. dlsym cannot check the type,
    // so it must match the export's real signature.
    template <typename Function>
    Function* symbol(const char* name)
    {
        return handle_ ? reinterpret_cast<Function*>(dlsym(handle_, name)) : nullptr;
    }

    std::string settingsFile() const { return (folder_ / "libKxSocketCan.ini").string(); }

    // Returns null when the library or its factory export is missing. The tests end the adapter's
    // life with destroy(), not with delete, and do so while this copy is still loaded.
    CanAdapter* create(const std::string& channel)
    {
        auto* create = symbol<CanAdapter*(std::string)>("createCanAdapterInstance");
        return create ? create(channel) : nullptr;
    }

private:
    boost::filesystem::path folder_;
    void* handle_ = nullptr;
};

std::string description(CanAdapter& adapter, int code)
{
    std::string text;
    int output = -1;
    adapter.getErrorDescription(code, text, &output);
    return text;
}

} // namespace

TEST(SocketCanPlugin, ExportsTheFourEntriesAndTheCanLinkFunctions)
{
    // The sets are compared for equality, so an additional export fails the test just as a missing
    // one does. A symbol added to the plug-in on purpose has to be added here too.
    const std::set<std::string> expected{"createCanAdapterInstance", "getFirstChannelName", "getNextChannelName",
        "setLogger", "can_do_start", "can_do_stop", "can_do_restart", "can_set_restart_ms", "can_set_ctrlmode",
        "can_set_bittiming", "can_set_bitrate", "can_set_bitrate_samplepoint", "can_set_fd_bittiming",
        "can_get_state", "can_get_restart_ms", "can_get_bittiming", "can_get_ctrlmode", "can_get_clock",
        "can_get_bittiming_const", "can_get_berr_counter", "can_get_device_stats", "can_get_link_stats",
        "can_get_data_bittiming", "can_get_data_bittiming_const", "can_get_tdc_info"};
    EXPECT_EQ(definedDynamicSymbols(kPluginFile), expected);
}

// The adapter is never opened, so this test needs no vcan0 interface on the machine.
TEST(SocketCanPlugin, TheFactoryMakesSocketCanAdapters)
{
    auto adapter = CanAdapterFactory::getInstance(CanAdapter::SocketCan, "vcan0");
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->getName(), "getName not implemented");
    EXPECT_EQ(adapter->getNumberOfFilters(), 1);
    EXPECT_TRUE(adapter->setBaudRate(500000));
    EXPECT_EQ(adapter->getState(), 0);
    // The string starts with a marker, so the test can tell a name left alone from one that was
    // cleared or overwritten.
    std::string name = "kept";
    EXPECT_EQ(CanAdapterFactory::getFirstChannelName(CanAdapter::SocketCan, name), 0);
    EXPECT_EQ(name, "kept");
}

TEST(SocketCanPlugin, ARejectedSettingsFileGivesAnAdapterThatCannotOpen)
{
    // The first line is well formed and the second lacks its closing bracket, so the refusal must
    // name '[broken'.
    PluginCopy plugin("bit_timing = 500000\n[broken\n");
    auto* setLogger = plugin.symbol<void(LogSink)>("setLogger");
    ASSERT_NE(setLogger, nullptr);
    std::mutex recordsMutex;
    std::vector<std::string> records;
    // The sink holds references to the mutex and the vector of this test, and the lock allows it
    // to be called from another thread. It is installed before the adapter is made, so records
    // written during creation are counted as well.
    setLogger([&](LoggingProvider::SeverityLevel level, std::string text, std::string) {
        std::lock_guard<std::mutex> lock(recordsMutex);
        records.push_back(std::to_string(int(level)) + " " + text);
    });
    CanAdapter* adapter = plugin.create("vcan0");
    ASSERT_NE(adapter, nullptr);
    // The host's configuration is taken, so that the open, where the host looks for the reason, reports it.
    EXPECT_TRUE(adapter->setParameter("bit_timing", "500000/2000000"));
    EXPECT_TRUE(adapter->setBaudRate(500000));
    EXPECT_EQ(adapter->getNumberOfFilters(), 1);
    EXPECT_TRUE(adapter->setAcceptanceFilter(0, 0x7E8, 0xFFFFFFFF, false));
    EXPECT_FALSE(adapter->open());
    EXPECT_EQ(adapter->getErrorCode(), 1);
    const std::string text = description(*adapter, 1);
    // The settings file reader's own text, which quotes the line it refused, and the file.
    EXPECT_EQ(text, "Unable to create the CAN adapter: Unable to read the settings file " + plugin.settingsFile() +
                        ": the options configuration file contains an invalid line '[broken'");
    adapter->destroy();
    // One record for the whole life of the adapter: the accepted settings calls and destroy() must
    // add none of their own.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], std::to_string(int(LoggingProvider::Error)) + " " + text);
    // An empty sink replaces the lambda before the locals it refers to go out of scope, while the
    // plug-in is still loaded.
    setLogger(LogSink());
}

TEST(SocketCanPlugin, TheSettingsFileBesideThePluginAppliesInFileOrder)
{
    // Two rejected timings: the error left is that of the later line.
    PluginCopy plugin("bit_timing = 12x\nbit_timing = 2000000\n");
    CanAdapter* adapter = plugin.create("vcan0");
    ASSERT_NE(adapter, nullptr);
    // The error is there without a call to open(), so the settings were applied while the adapter
    // was being made.
    EXPECT_EQ(adapter->getErrorCode(), 4);
    // The expected text comes from parsing the same value here, so a reworded message does not
    // break the test. If the lines were applied in reverse, the text for 12x would be left
    // instead.
    CanBitTiming later;
    ASSERT_FALSE(later.parse("2000000"));
    EXPECT_EQ(description(*adapter, 4), later.error);
    adapter->destroy();
}
