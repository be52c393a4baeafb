// The SocketCAN plug-in carries the CAN link functions: it exports their names, and they run from it.
#include "NetworkNamespace.h"
#include "support/DynamicSymbols.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>

// Reads the plug-in's dynamic symbol table and requires the listed functions to be among its
// exports, then loads the library inside a network namespace and calls one of them through a
// pointer. The name and the working code behind it are so both checked.
TEST(CanLinkExports, ThePluginExportsTheCanLinkFunctions)
{
    const std::string file = std::string(TVX_BIN_DIR) + "/plugins/libKxSocketCan.so";
    const std::set<std::string> expected{"can_do_start", "can_do_stop", "can_do_restart", "can_set_restart_ms",
        "can_set_ctrlmode", "can_set_bittiming", "can_set_bitrate", "can_set_bitrate_samplepoint",
        "can_set_fd_bittiming", "can_get_state", "can_get_restart_ms", "can_get_bittiming", "can_get_ctrlmode",
        "can_get_clock", "can_get_bittiming_const", "can_get_berr_counter", "can_get_device_stats",
        "can_get_link_stats", "can_get_data_bittiming", "can_get_data_bittiming_const", "can_get_tdc_info"};
    const auto exported = definedDynamicSymbols(file);
    // std::includes needs sorted ranges, which the sets give; further exports are allowed.
    EXPECT_TRUE(std::includes(exported.begin(), exported.end(), expected.begin(), expected.end()));

    TVX_IN_NETWORK_NAMESPACE([&] {
        void* plugin = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
        ASSERT_NE(plugin, nullptr) << dlerror();
        const auto getState = reinterpret_cast<int (*)(const char*, int*)>(dlsym(plugin, "can_get_state"));
        ASSERT_NE(getState, nullptr);
        int state = -1;
        errno = 0;
        // Loopback exists but is no CAN link, so the failure must be EOPNOTSUPP rather than a
        // missing device.
        EXPECT_EQ(getState("lo", &state), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        dlclose(plugin);
    });
}
