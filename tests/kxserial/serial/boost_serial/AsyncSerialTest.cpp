// The device transport on its own: open deadline, edge operations and closing.
#include "PtyDevice.h"

#include "image/LogFile.h"
#include "kxserial/serial/boost_serial/AsyncSerial.h"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Options = boost::asio::serial_port_base;

// The constructor opens the device itself, so a device that cannot be opened ends this helper with
// an exception, not a null pointer. The line is 9600 baud, 8N1, without flow control, and
// timeoutMs is how long the opening may keep trying.
std::unique_ptr<CallbackAsyncSerial> openPort(const std::string& path, LogFile& log, int timeoutMs = 200)
{
    return std::make_unique<CallbackAsyncSerial>(path, timeoutMs, log, Options::baud_rate(9600),
                                                 Options::parity(Options::parity::none), Options::character_size(8),
                                                 Options::flow_control(Options::flow_control::none),
                                                 Options::stop_bits(Options::stop_bits::one));
}

} // namespace

TEST(AsyncSerial, MissingDeviceThrowsUnableToConnectAfterTheDeadline)
{
    LogFile log("");
    const auto start = std::chrono::steady_clock::now();
    try
    {
        openPort("/nonexistent/ttyACM0", log);
        FAIL() << "opened a missing device";
    }
    catch (const boost::system::system_error& error)
    {
        EXPECT_NE(std::string(error.what()).find("Unable to connect"), std::string::npos) << error.what();
    }
    // The default deadline is 200 ms; asking for 190 leaves 10 ms for timer rounding while still
    // failing if the constructor gave up at the first attempt.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
}

TEST(AsyncSerial, EdgeOperationsOnAConnectedPort)
{
    LogFile log("");
    PtyDevice device;
    auto port = openPort(device.path(), log);
    EXPECT_TRUE(port->write({}));
    EXPECT_FALSE(port->setEventChar('\r'));
    EXPECT_TRUE(port->clearBuffers(false, false));
    EXPECT_TRUE(port->clearBuffers(true, false));
    EXPECT_TRUE(port->clearBuffers(true, true));

    std::string received;
    std::mutex mutex;
    // The callback runs while this thread polls, so both sides touch received only under the
    // mutex.
    port->setCallback([&](const char* data, std::size_t length) {
        std::lock_guard<std::mutex> lock(mutex);
        received.append(data, length);
    });
    device.write("ping");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The lock ends with the inner block, before the sleep, so the callback can append
            // between two looks.
            if (received == "ping" || std::chrono::steady_clock::now() > end)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(received, "ping");
    }

    port->close();
    // A second close must be harmless, and the operations after it must report false instead of
    // throwing.
    port->close();
    EXPECT_FALSE(port->write({'a'}));
    EXPECT_FALSE(port->setBaudrate(9600));
    EXPECT_FALSE(port->clearBuffers(true, true));
    EXPECT_FALSE(port->setEventChar('\r'));

    port->open(); // the same object opens again
    EXPECT_TRUE(port->write({'b'}));
    EXPECT_EQ(device.read(1, 5000), "b");
}

TEST(AsyncSerial, ThrowingCallbackDoesNotStopReadingOrWriting)
{
    LogFile log("");
    PtyDevice device;
    auto port = openPort(device.path(), log);
    // Atomic because the callback increments it while the test thread reads it.
    std::atomic<int> calls{0};
    port->setCallback([&](const char*, std::size_t) {
        ++calls;
        throw std::runtime_error("receiver failed");
    });
    device.write("a");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Sent only once the first byte has been counted: two bytes written together could arrive in
    // one callback and leave the count at 1.
    device.write("b"); // reading goes on after the failure
    while (calls < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(calls, 2);
    ASSERT_TRUE(port->write({'c'}));
    EXPECT_EQ(device.read(1, 5000), "c");
    // calls is declared after port and so is destroyed before it; the callback holds a reference
    // to it and has to be gone by then.
    port->clearCallback();
}
