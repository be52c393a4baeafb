// Opening and closing the SocketCAN adapter again and again leaves no descriptor and no thread behind.
#include "SocketCanFixture.h"
#include "support/ThreadIds.h"

#include <boost/filesystem.hpp>

namespace {

// Listing /proc/self/fd opens a descriptor of its own, which is counted too. It is there in both
// counts, so comparing them still works.
std::size_t entriesOf(const char* folder)
{
    std::size_t count = 0;
    for (boost::filesystem::directory_iterator entry(folder), end; entry != end; ++entry)
        ++count;
    return count;
}

} // namespace

using SocketCanResources = SocketCanFixture;

TEST_F(SocketCanResources, OpenCloseCyclesLeaveNoDescriptorOrThread)
{
    // One cycle runs before the counts are taken, so anything set up once on first use is not
    // taken for a leak.
    auto& can = make();
    ASSERT_TRUE(can.open());
    can.close();
    const std::size_t descriptors = entriesOf("/proc/self/fd");
    const auto threads = threadIds();
    for (int cycle = 0; cycle < 100; ++cycle)
    {
        ASSERT_TRUE(can.open()) << cycle;
        ASSERT_TRUE(can.sendMessage(frame(0x10, {std::uint8_t(cycle)}), 0));
        can.close();
    }
    EXPECT_EQ(entriesOf("/proc/self/fd"), descriptors);
    EXPECT_TRUE(waitUntilNoThreadSince(threads)) << threadsSince(threads).size();
    // The first cycle and the 100 of the loop make 101 sockets.
    EXPECT_EQ(kernel.openSockets(), 101);
}
