// libKxIpcCan as the host meets it: exactly the four CAN plug-in exports, type 11 of the factory, no list
// of channels.
#include "IpcCanFixture.h"

#include "comm/adapters/CanAdapterFactory.h"
#include "support/DynamicSymbols.h"

#include <gtest/gtest.h>

#include <set>

namespace ipc_can_test {
namespace {

TEST(IpcCanPlugin, ExportsTheFourEntriesOfACanPlugin)
{
    const std::set<std::string> expected{"createCanAdapterInstance", "getFirstChannelName", "getNextChannelName",
        "setLogger"};
    EXPECT_EQ(definedDynamicSymbols(std::string(TVX_BIN_DIR) + "/plugins/libKxIpcCan.so"), expected);
}

TEST(IpcCanPlugin, TheFactoryMakesIpcCanAdaptersAndListsNoChannel)
{
    auto adapter = CanAdapterFactory::getInstance(CanAdapter::IpcCan, "ipc_canbus");
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->getName(), "ipc_canbus");
    std::string name = "untouched";
    EXPECT_EQ(CanAdapterFactory::getFirstChannelName(CanAdapter::IpcCan, name), 0);
    EXPECT_EQ(CanAdapterFactory::getNextChannelName(CanAdapter::IpcCan, name), 0);
    EXPECT_EQ(name, "untouched");
}

} // namespace
} // namespace ipc_can_test
