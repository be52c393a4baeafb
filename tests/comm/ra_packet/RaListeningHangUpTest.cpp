#include "comm/net/NoNetAdapter.h"
#include "comm/ra_packet/RaPacketAdapter.h"
#include "comm/serial_bridge/SerialBridge.h"
#include "comm/serial_bridge/support/PtySerialPort.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

// The pass-through layer listening on an RA link over a pty whose device hangs up: the waiting loader is
// told at once, every later wait too, and the link neither spins nor logs a line per turn.
namespace
{
struct Outcome
{
    int calls = 0;
    boost::system::error_code code;
};

TEST(RaListeningHangUp, DeviceHangingUpEndsListeningForGood)
{
    boost::asio::io_context owner;
    auto pty = boost::make_shared<PtySerialPort>();
    auto bridge = boost::make_shared<SerialBridge>(owner);
    bridge->setAdapter(pty);
    auto net = std::make_unique<NoNetAdapter>(boost::make_shared<RaPacketAdapter>(bridge));
    std::vector<std::string> lines;
    net->setLogHandler([&lines](std::string line) { lines.push_back(std::move(line)); }, 1, 1);

    auto waitFor = [&](unsigned int timeoutMs)
    {
        auto outcome = std::make_shared<Outcome>();
        net->asyncGetIndication(timeoutMs, [outcome](const boost::system::error_code& code,
                                                     boost::shared_ptr<NetDataUnit>)
                                {
                                    ++outcome->calls;
                                    outcome->code = code;
                                });
        return outcome;
    };

    auto pending = waitFor(0);
    // Listening has reached the port before the device goes.
    owner.run_for(std::chrono::milliseconds(30));
    EXPECT_EQ(pending->calls, 0);
    pty->hangUp();
    // Nothing but the listening holds the owner: it must run dry once the lost connection is known.
    owner.restart();
    owner.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(owner.stopped()) << "listening went on after the hang-up";
    ASSERT_EQ(pending->calls, 1);
    EXPECT_EQ(pending->code, boost::asio::error::connection_reset);

    for (unsigned int timeoutMs : {0u, 1000u})
    {
        auto later = waitFor(timeoutMs);
        owner.restart();
        owner.run_for(std::chrono::seconds(10));
        ASSERT_EQ(later->calls, 1) << "timeout " << timeoutMs;
        EXPECT_EQ(later->code, boost::asio::error::connection_reset);
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[NONET1]:packetIndicationHandler: Connection reset."), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[NONET1]:Triggered listening for indication."), 1);

    net->cancel();
    owner.restart();
    owner.run_for(std::chrono::seconds(10));
    net.reset();
}
} // namespace
