// Cancelling at each kind of wait: exchanges and wake-ups end silently, plain sends report the cancel,
// and nothing follows a final report.
#include "loaders/loader/modbus_loader/ModbusDevicePeer.h"

#include <gmock/gmock.h>

#include <thread>

using namespace modbustest;
using xbltest::operator==;
using xbltest::operator<<;

namespace {

TEST(ModbusLoaderCancel, WhileThePingWaitsNothingIsReported)
{
    DevicePeer peer;
    configure(*peer.loader, kQuickSettings, defaultAccess());
    peer.start();
    // Early enough after start, because the peer serves waits only while run or runDry turns it.
    peer.holdWaits = true;
    peer.run([&] { return peer.packets->pendingIndications() > 0; });
    ASSERT_EQ(peer.commandCodes(), (std::vector<std::uint16_t>{0x3E}));
    // From another thread, as the engine does.
    std::thread([&] { peer.loader->cancel(); }).join();
    // holdWaits is still set, so the peer will not time the wait out itself; the pending count can
    // reach 0 only through the cancel.
    peer.runDry();
    EXPECT_TRUE(peer.reports.empty());
    EXPECT_EQ(peer.packets->pendingIndications(), 0u);
}

TEST(ModbusLoaderCancel, CancelledPlainSendsReportTheCancel)
{
    // Each predicate picks out one send to leave unconfirmed: the first two match parameter
    // messages by their text, the last a six-byte broadcast whose fourth byte is 0x11.
    const struct
    {
        const char* name;
        std::function<bool(const Sent&)> held;
    } cases[] = {
        {"function code", [](const Sent& u) { return u.isParameter() && u.text().find("function_code") != std::string::npos; }},
        {"baud rate", [](const Sent& u) { return u.isParameter() && u.text().find("baudrate") != std::string::npos; }},
        {"start of the application", [](const Sent& u) { return u.ta == 0 && u.pdu.size() == 6 && u.pdu[3] == 0x11; }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        DevicePeer peer;
        configure(*peer.loader, kQuickSettings, defaultAccess());
        bool held = false;
        peer.script = [&](const Sent& unit, std::size_t) -> std::optional<Answer> {
            // Only the first match is held; any later one gets the default answer.
            if (!held && c.held(unit))
            {
                held = true;
                return Answer::held();
            }
            return std::nullopt;
        };
        peer.start();
        peer.run([&] { return held; });
        // Finishes all other ready work, so the held send is the one thing outstanding when the
        // cancel arrives.
        peer.runDry();
        ASSERT_TRUE(held);
        // With no final report so far, the single one counted below must come from the cancel.
        ASSERT_EQ(peer.finalReports(), 0);
        peer.loader->cancel();
        peer.runDry();
        EXPECT_EQ(peer.finalReports(), 1);
        // The progress is copied from the report itself, so only state 2 and the empty event are
        // really compared.
        EXPECT_EQ(peer.last(), xbltest::expected(2, peer.last().progress, LoaderEvent::makeNoEvent()));
    }
}

TEST(ModbusLoaderCancel, BetweenWakeUpsNothingIsReported)
{
    DevicePeer peer;
    // A minute between wake-ups is far longer than the test runs, so the cancel lands inside the
    // pause.
    configure(*peer.loader, R"("baudrate":[9600],"ping_spacing_ms":60000)", defaultAccess());
    peer.start();
    peer.run([&] { return peer.wakeUps().size() == 1; });
    // Polls without waiting for timers, whereas run would block on the spacing timer for up to
    // five seconds a turn.
    peer.runDry();
    peer.loader->cancel();
    peer.runDry();
    EXPECT_EQ(peer.wakeUps().size(), 1u);
    EXPECT_TRUE(peer.reports.empty());
}

TEST(ModbusLoaderCancel, NothingFollowsAFinalReport)
{
    DevicePeer peer;
    configure(*peer.loader, kQuickSettings, defaultAccess());
    // The device answers the challenge twice: the second reply is left over after the failure.
    peer.script = [](const Sent& unit, std::size_t) -> std::optional<Answer> {
        // replyPdu drops the leading 0 and counts the rest, so the first reply travels as 64 00 05
        // 7F 00 04 00 12: a refusal of command 0x04 with code 0x12, the two values expected in the
        // event below.
        if (unit.ta == 1 && unit.words() == Words{0x04})
            return raw({replyPdu({0, 0x7F, 0, 0x04, 0, 0x12}), replyPdu({0, 0x44, 0, 1, 0, 2})});
        return std::nullopt;
    };
    peer.start();
    // Returns at the first final report, with the second reply still queued in the peer. A wait
    // started after that would receive it during runDry.
    peer.run();
    peer.loader->cancel();
    peer.runDry();
    EXPECT_EQ(peer.finalReports(), 1);
    EXPECT_EQ(peer.last(), xbltest::expected(3, 0, LoaderEvent::makeNegativeAcknowledge(0x04, 0x12)));
    // The challenge is still the last command, so the loader sent the device nothing more after
    // failing.
    EXPECT_EQ(peer.commandCodes().back(), 0x04);
}

TEST(ModbusLoaderCancel, StartWithoutAdapterFails)
{
    ModbusLoader loader;
    std::vector<Report> reports;
    loader.start([&](Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event) {
        reports.push_back({int(state), progress, event->type, event->data});
    });
    // No io_context is turned here, so the failure has to be reported from within start itself.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, 3);
    // Cancelling after the failed start must also return normally, although there is no adapter to
    // cancel on.
    loader.cancel();
}

} // namespace
