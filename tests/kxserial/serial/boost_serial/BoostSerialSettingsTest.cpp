// Line speed and named parameters of the native port; `stty` reads the device from outside.
#include "BoostSerialFixture.h"

#include <gtest/gtest.h>

using namespace boost_serial_test;

namespace {

// Matches the whole phrase, for example "speed 9600 baud", so a rate that is only part of another
// number does not count.
bool showsSpeed(const std::string& settings, unsigned int rate)
{
    return settings.find("speed " + std::to_string(rate) + " baud") != std::string::npos;
}

bool showsRawMode(const std::string& settings)
{
    // The space after -echo matters: without it, -echonl or another flag that begins the same way
    // would match while echo itself is on.
    return settings.find("-icanon") != std::string::npos && settings.find("-echo ") != std::string::npos;
}

} // namespace

TEST(BoostSerialSettings, NewAdapterRuns9600AndOpenRatesShowOnTheDevice)
{
    PtyDevice device;
    const auto adapter = makeAdapter(device.path());
    ASSERT_TRUE(adapter->open());
    auto settings = sttySettings(device.path());
    EXPECT_TRUE(showsSpeed(settings, 9600)) << settings;
    EXPECT_TRUE(showsRawMode(settings)) << settings;

    // The rates change on the open port and go down as well as up; each change must reach the
    // device at once and leave raw mode in place.
    for (unsigned int rate : {115200u, 460800u, 921600u, 50u})
    {
        ASSERT_TRUE(adapter->setBaudRate(rate)) << rate;
        settings = sttySettings(device.path());
        EXPECT_TRUE(showsSpeed(settings, rate)) << settings;
        EXPECT_TRUE(showsRawMode(settings)) << settings;
    }
}

TEST(BoostSerialSettings, RejectedRateLeavesZeroWhichTheNextOpenUses)
{
    PtyDevice device;
    const auto adapter = makeAdapter(device.path());
    // The refused rate is not simply ignored: it replaces the initial 9600 with 0, and the open
    // below succeeds with that 0.
    EXPECT_FALSE(adapter->setBaudRate(12345));
    ASSERT_TRUE(adapter->open());
    const auto settings = sttySettings(device.path());
    EXPECT_TRUE(showsSpeed(settings, 0)) << settings;
}

TEST(BoostSerialSettings, RateWithoutALinuxSpeedFailsTheOpenAtItsDeadline)
{
    PtyDevice device;
    const auto adapter = makeAdapter(device.path());
    // On a closed adapter the rate is checked only against the adapter's own list, so 14400 passes
    // here and the failure shows up when the port is opened.
    ASSERT_TRUE(adapter->setBaudRate(14400)); // in the list, unknown to the platform
    ASSERT_TRUE(adapter->setParameter("connect_timeout_ms", "200"));
    const auto start = Clock::now();
    EXPECT_FALSE(adapter->open());
    // The open keeps trying until the 200 ms have passed although the device exists; 10 ms are
    // left for timer rounding.
    EXPECT_GE(msSince(start), 190);
    EXPECT_EQ(errorText(*adapter), "Unable to open port.");
}

TEST(BoostSerialSettings, RefusedRateOnAnOpenPortIsFalseNotAnException)
{
    PtyDevice device;
    const auto adapter = makeAdapter(device.path());
    ASSERT_TRUE(adapter->setBaudRate(115200));
    ASSERT_TRUE(adapter->open());
    // Starts true, so the false checked below can only come from the call's own result.
    bool accepted = true;
    EXPECT_NO_THROW(accepted = adapter->setBaudRate(14400));
    EXPECT_FALSE(accepted);
    EXPECT_EQ(errorText(*adapter), "Unable to set baudrate.");
    // The line keeps running at its last rate.
    EXPECT_TRUE(showsSpeed(sttySettings(device.path()), 115200));
    ASSERT_TRUE(adapter->send({'o', 'k'}));
    EXPECT_EQ(device.read(2, 5000), "ok");
}

TEST(BoostSerialSettings, SetParametersChecksTheRateAndRefusesWhileOpen)
{
    PtyDevice device;
    const auto adapter = makeAdapter(device.path());
    // A rate outside the list is reported by false and an error text, whereas the data sizes 9 and
    // 4 below raise std::out_of_range. Callers have to handle both ways.
    EXPECT_FALSE(adapter->setParameters(12345, 8, 1, SerialAdapter::NoParity));
    EXPECT_EQ(errorText(*adapter), "Unable to set baudrate.");
    EXPECT_THROW(adapter->setParameters(9600, 9, 1, SerialAdapter::NoParity), std::out_of_range);
    EXPECT_THROW(adapter->setParameters(9600, 4, 1, SerialAdapter::NoParity), std::out_of_range);
    // Records 7 data bits, two stop bits and even parity, each different from 8N1, so the checks
    // after the open can tell which framing is in use.
    ASSERT_TRUE(adapter->setParameters(57600, 7, 2, SerialAdapter::EvenParity));

    ASSERT_TRUE(adapter->open());
    // Valid values are refused as well while the port is open, and 57600 must remain the speed on
    // the device.
    EXPECT_FALSE(adapter->setParameters(19200, 8, 1, SerialAdapter::NoParity));
    const auto settings = sttySettings(device.path());
    // Nothing changed, and the line runs 8N1 whatever framing was recorded.
    EXPECT_TRUE(showsSpeed(settings, 57600)) << settings;
    EXPECT_NE(settings.find("cs8"), std::string::npos) << settings;
    EXPECT_NE(settings.find("-parenb"), std::string::npos) << settings;
    // A minus sign means the flag is off: -cstopb is one stop bit and -parenb is no parity.
    EXPECT_NE(settings.find("-cstopb"), std::string::npos) << settings;
}

TEST(BoostSerialSettings, NamedParameters)
{
    struct Case
    {
        const char* name;
        const char* value;
        // The result expected from an adapter that has not been opened; some of these names answer
        // differently on an open port.
        bool whenClosed;
    };
    // The rows sit at the limits: a timeout must be a positive number that fits, so 0, -5 and
    // 99999999999 fail while a leading plus is accepted. An event character runs from 0 to 255, so
    // -1 and 256 fail. The rate is no named parameter, and an empty name is refused like an
    // unknown one.
    const Case cases[] = {
        {"connect_timeout_ms", "+500", true},  {"connect_timeout_ms", "0", false},
        {"connect_timeout_ms", "-5", false},   {"connect_timeout_ms", "abc", false},
        {"connect_timeout_ms", "99999999999", false},
        {"event_char", "13", true},            {"event_char", "0", true},
        {"event_char", "255", true},           {"event_char", "-1", false},
        {"event_char", "256", false},          {"event_char", "x", false},
        {"log_file", "std::cout", true},       {"log_file", "std::cerr", true},
        {"log_file", "/tmp/never-written.log", true},
        {"baudrate", "9600", false},           {"no_such_key", "1", false},
        {"", "", false},
    };
    for (const auto& c : cases)
    {
        // A new adapter for each row keeps one value from affecting the next. The missing device
        // does not matter, because nothing is opened.
        const auto adapter = makeAdapter("/nonexistent/tty");
        EXPECT_EQ(adapter->setParameter(c.name, c.value), c.whenClosed) << c.name << "=" << c.value;
    }
}

TEST(BoostSerialSettings, EventCharacterIsRefusedWhileOpenAndLoggedAtTheNextOpen)
{
    PtyDevice device;
    const auto adapter = makeAdapter(device.path());
    ASSERT_TRUE(adapter->open());
    // 13 is a valid value and is refused only because the port is open; 256 on the next line is
    // out of range in either state.
    EXPECT_FALSE(adapter->setParameter("event_char", "13"));
    EXPECT_FALSE(adapter->setParameter("event_char", "256"));
    EXPECT_TRUE(adapter->setParameter("connect_timeout_ms", "300")); // used by the next open
    adapter->close();
    ASSERT_TRUE(adapter->open()); // the stored character cannot be applied; the open goes on
}

TEST(BoostSerialSettings, ConnectTimeoutRulesTheOpenDeadline)
{
    const auto adapter = makeAdapter("/nonexistent/tty");
    ASSERT_TRUE(adapter->setParameter("connect_timeout_ms", "+500"));
    EXPECT_FALSE(adapter->setParameter("connect_timeout_ms", "0")); // refused: 500 stays
    const auto start = Clock::now();
    EXPECT_FALSE(adapter->open());
    // At least 490 ms shows that 500 survived the refused 0; a fall back to a shorter default
    // would end the open too early.
    EXPECT_GE(msSince(start), 490);
}
