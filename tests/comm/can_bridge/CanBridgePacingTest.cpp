#include "comm/can_bridge/CanBridge.h"
#include "comm/support/InProcessCanBus.h"
#include "CanDeadlineIn.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>

// A closed channel answers every call at once with false; the bridge then asks once per slice rather than
// in a busy loop. Counts, not times, are checked: on a loaded machine passes only get fewer.
namespace
{
class CanBridgePacingTest : public ::testing::Test
{
protected:
    CanBridgePacingTest() : host(bus.makeEndpoint("host")), bridge(boost::make_shared<CanBridge>(owner))
    {
        bridge->setAdapter(host);
        host->close();
    }

    boost::asio::io_context owner;
    InProcessCanBus bus;
    boost::shared_ptr<InProcessCanEndpoint> host;
    boost::shared_ptr<CanBridge> bridge;
};

TEST_F(CanBridgePacingTest, ReadOnAClosedChannelAsksOncePerSliceUntilItsDeadline)
{
    std::optional<boost::system::error_code> code;
    bridge->asyncRead(deadlineIn(std::chrono::milliseconds(200)),
                      [&](const boost::system::error_code& c, boost::shared_ptr<CanMessage> frame)
                      {
                          code = c;
                          EXPECT_FALSE(frame);
                      });
    owner.run();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, boost::asio::error::timed_out);
    // About 20 slices of 10 ms; unpaced, the same read makes millions of calls.
    const std::size_t calls = host->receiveTimeouts().size();
    EXPECT_GE(calls, 1u);
    EXPECT_LE(calls, 40u);
}

TEST_F(CanBridgePacingTest, WriteOnAClosedChannelOffersOncePerSliceUntilItsDeadline)
{
    std::optional<boost::system::error_code> code;
    bridge->asyncWrite(CanMessage::getSharedInstance(0x7E0, 8, false), deadlineIn(std::chrono::milliseconds(1000)),
                       [&](const boost::system::error_code& c) { code = c; });
    owner.run();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, boost::asio::error::timed_out);
    // About 100 slices of 10 ms.
    EXPECT_GE(host->sendCalls(), 1u);
    EXPECT_LE(host->sendCalls(), 150u);
    EXPECT_TRUE(host->sentTimeouts().empty());
}

TEST_F(CanBridgePacingTest, FramesOnAnOpenChannelAreTakenAtOnce)
{
    // 200 frames read one call each: paced by slices they would need 2 s, beyond the deadline; unpaced, each
    // costs two thread hand-offs, which a busy machine may stretch to milliseconds.
    host->open();
    auto peer = bus.makeEndpoint("peer");
    constexpr int kFrames = 200;
    for (int i = 0; i < kFrames; ++i)
        ASSERT_TRUE(peer->sendMessage(CanMessage::getSharedInstance(static_cast<unsigned int>(i), 1, false), 10));
    const CanDeadline deadline = deadlineIn(std::chrono::milliseconds(1900));
    int received = 0;
    std::function<void(const boost::system::error_code&, boost::shared_ptr<CanMessage>)> next;
    next = [&](const boost::system::error_code& c, boost::shared_ptr<CanMessage> frame)
    {
        ASSERT_FALSE(c) << "after " << received << " frames";
        EXPECT_EQ(frame->mId, static_cast<unsigned int>(received));
        if (++received < kFrames)
            bridge->asyncRead(deadline, next);
    };
    bridge->asyncRead(deadline, next);
    owner.run();
    EXPECT_EQ(received, kFrames);
}
} // namespace
