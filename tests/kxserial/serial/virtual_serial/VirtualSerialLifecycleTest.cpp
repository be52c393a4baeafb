// Handles and the shared I/O thread of the process's virtual line.
#include "VirtualSerialFixture.h"

#include "kxserial/serial/virtual_serial/VirtualSerialLine.h"
#include "support/ThreadIds.h"

namespace virtual_serial_test {
namespace {

TEST(VirtualSerialLifecycleTest, HandlesAreReusedAndTheFreshCounterWindsBack)
{
    auto& line = VirtualSerialLine::instance();
    // Every test of this program destroys its adapters in reverse order of creation.
    ASSERT_EQ(line.nextFreshHandle(), 1u);
    ASSERT_EQ(line.recycledHandles(), 0u);

    Adapter a(new VirtualSerialAdapter("a", 0));
    Adapter b(new VirtualSerialAdapter("b", 0));
    EXPECT_EQ(a->handle(), 1u);
    EXPECT_EQ(b->handle(), 2u);
    a.reset();
    Adapter c(new VirtualSerialAdapter("c", 0));
    EXPECT_EQ(c->handle(), 1u);
    b.reset();
    EXPECT_EQ(line.nextFreshHandle(), 2u);
    EXPECT_EQ(line.recycledHandles(), 0u);
    c.reset();
    EXPECT_EQ(line.nextFreshHandle(), 1u);
}

TEST(VirtualSerialLifecycleTest, SharedThreadRunsWhileAnyAdapterIsOpen)
{
    const auto before = threadIds();
    auto& line = VirtualSerialLine::instance();
    Adapter a(new VirtualSerialAdapter("a", 0));
    Adapter b(new VirtualSerialAdapter("b", 0));
    ASSERT_TRUE(a->open());
    const auto shared = threadsSince(before);
    ASSERT_EQ(shared.size(), 1u);
    ASSERT_TRUE(b->open());
    EXPECT_EQ(threadsSince(before), shared);
    EXPECT_EQ(line.numPortsOpen(), 2);
    a->close();
    EXPECT_EQ(threadsSince(before), shared);
    b->close();
    EXPECT_EQ(line.numPortsOpen(), 0);
    // A joined thread may stay listed in /proc for a moment after the join returns.
    EXPECT_TRUE(waitUntil([&] { return threadsSince(before).empty(); })) << threadsSince(before).size();

    // A fresh thread on the next open carries bytes as the first did.
    ASSERT_TRUE(a->open());
    ASSERT_TRUE(b->open());
    const auto fresh = threadsSince(before);
    ASSERT_EQ(fresh.size(), 1u);
    ASSERT_TRUE(b->send(bytes("again")));
    EXPECT_EQ(receive(*a, 5), bytes("again"));
}

TEST(VirtualSerialLifecycleTest, HundredOpenCloseCyclesLeaveNoThreadBehind)
{
    const auto before = threadIds();
    Adapter a(new VirtualSerialAdapter("a", 0));
    Adapter b(new VirtualSerialAdapter("b", 0));
    for (int cycle = 0; cycle < 100; ++cycle)
    {
        ASSERT_TRUE(a->open());
        ASSERT_TRUE(b->open());
        ASSERT_TRUE(a->send({static_cast<char>(cycle)}));
        b->close();
        a->close();
    }
    EXPECT_TRUE(waitUntil([&] { return threadsSince(before).empty(); })) << threadsSince(before).size();
    EXPECT_EQ(VirtualSerialLine::instance().numPortsOpen(), 0);
}

} // namespace
} // namespace virtual_serial_test
