#include "SetUpFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace setup_test;

namespace {

// A loopback port that nobody listens on: bound, then released.
unsigned short closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace

// The TCP client keeps retrying a refused connection for its 15 s connect time-out; a stop from another
// thread ends the open long before that.
TEST(PortOpenCancel, AnotherThreadEndsABlockingSerialOpen)
{
    LoaderEngine engine;
    std::atomic<bool> finished{false};
    // The stop comes late enough to show that the open was still waiting for it.
    const auto holdOff = std::chrono::milliseconds(300);
    // Taken before the stopper starts its wait, so that no stop can come sooner than holdOff after it.
    const auto start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(holdOff);
        while (!finished)
        {
            engine.cancelPortOpen();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const bool prepared =
        engine.prepareJob(jobOf("serial", {"XblLoader"}), "socket:127.0.0.1:" + std::to_string(closedPort()), 0, "");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    finished = true;
    stopper.join();

    EXPECT_FALSE(prepared);
    EXPECT_EQ(engine.errorText, "Unable to open socket connection.");
    EXPECT_EQ(engine.errorClass, 1);
    EXPECT_GE(elapsed, holdOff);
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    std::lock_guard<std::mutex> lock(engine.mutex);
    EXPECT_FALSE(engine.openingPort);
}
