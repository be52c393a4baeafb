// Opening, losing and finding the device again, closing, and the I/O thread's life.
#include "BoostSerialFixture.h"
#include "support/ThreadIds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

using namespace boost_serial_test;

namespace {

// Whether the thread is asleep (state S in /proc), as one blocked in a wait is.
bool threadSleeps(pid_t thread)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

} // namespace

TEST(BoostSerialLifecycle, MissingDeviceFailsAtTheDeadline)
{
    const auto threadsBefore = threadIds();
    const auto adapter = makeAdapter("/nonexistent/ttyUSB0");
    const auto start = Clock::now();
    EXPECT_FALSE(adapter->open());
    const auto elapsed = msSince(start);
    EXPECT_GE(elapsed, 190);
    EXPECT_LT(elapsed, 5000);
    EXPECT_EQ(errorText(*adapter), "Unable to open port.");
    EXPECT_TRUE(threadsSince(threadsBefore).empty());
    adapter->close(); // on a failed open: nothing to do
    adapter->close();
}

TEST(BoostSerialLifecycle, DeviceThatAppearsDuringTheWindowIsOpened)
{
    LinkDirectory links;
    PtyDevice device;
    const auto adapter = makeAdapter(links.path("late"));
    ASSERT_TRUE(adapter->setParameter("connect_timeout_ms", "5000"));
    auto plugIn = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Read before linking: a clock read after it races with the opening thread's.
        const auto linking = Clock::now();
        links.link("late", device.path());
        return linking;
    });
    const auto start = Clock::now();
    ASSERT_TRUE(adapter->open()) << errorText(*adapter);
    const auto opened = Clock::now();
    const auto linking = plugIn.get();
    EXPECT_LT(opened - start, std::chrono::milliseconds(4000));
    EXPECT_GE(opened, linking);
    EXPECT_FALSE(adapter->open()); // already open
    ASSERT_TRUE(adapter->send({'!'}));
    EXPECT_EQ(device.read(1, 5000), "!");
}

TEST(BoostSerialLifecycle, UnplugAndReplugResumeWithoutTheOwner)
{
    LinkDirectory links;
    auto first = std::make_unique<PtyDevice>();
    links.link("port", first->path());
    const auto adapter = makeAdapter(links.path("port"));
    ASSERT_TRUE(adapter->open());

    // A large write stalls in flight (nobody reads the device); "tail" waits queued behind it.
    ASSERT_TRUE(adapter->send(std::vector<char>(256 * 1024, 'x')));
    ASSERT_EQ(first->read(16, 5000), std::string(16, 'x')); // the write has started
    ASSERT_TRUE(adapter->send({'t', 'a', 'i', 'l'}));

    // The stable name leads nowhere while unplugged, so no other pty can take the freed number meanwhile.
    links.link("port", "/nonexistent/tty");
    EXPECT_NO_THROW(first->unplug());
    // An empty send answers whether the device is connected and queues nothing.
    EXPECT_TRUE(eventually([&] { return !adapter->send({}); }));
    EXPECT_FALSE(adapter->send({'-'}));

    PtyDevice second;
    links.link("port", second.path());
    // Bytes queued behind the failed write go out on the new device; the failed write's bytes are gone.
    EXPECT_EQ(second.read(4, 10000), "tail");
    EXPECT_EQ(second.read(1, 100), "");

    second.write("back");
    std::vector<char> received;
    ASSERT_TRUE(adapter->getReceived(received, 4, 10000));
    EXPECT_EQ(toString(received), "back");
    ASSERT_TRUE(adapter->send({'o', 'k'}));
    EXPECT_EQ(second.read(2, 5000), "ok");
}

TEST(BoostSerialLifecycle, CloseWaitsForAPendingGetReceived)
{
    PtyDevice device;
    const auto adapter = makeAdapter(device.path());
    ASSERT_TRUE(adapter->open());
    std::atomic<pid_t> readerThread{0};
    auto reader = std::async(std::launch::async, [&] {
        readerThread = static_cast<pid_t>(::syscall(SYS_gettid));
        std::vector<char> received;
        const auto started = Clock::now();
        const bool got = adapter->getReceived(received, 10, 600);
        return std::make_pair(got, started);
    });
    // The close must meet a read that waits: on a busy machine the reader may not have reached
    // getReceived after any fixed pause, so wait until its thread sleeps there.
    ASSERT_TRUE(eventually([&] { return readerThread != 0 && threadSleeps(readerThread); }));
    adapter->close();
    const auto closed = Clock::now();
    const auto [got, started] = reader.get();
    EXPECT_FALSE(got);
    // Clocks read after the read and the close returned race on two threads; the read's own deadline,
    // taken before it began, does not: a close that waited for the read returns past that deadline.
    EXPECT_GE(closed - started, std::chrono::milliseconds(600));
}

TEST(BoostSerialLifecycle, DestroyClosesAnOpenAdapterAndCyclesLeaveNoThread)
{
    const auto threadsBefore = threadIds();
    PtyDevice device;
    {
        auto adapter = makeAdapter(device.path());
        ASSERT_TRUE(adapter->open());
        EXPECT_EQ(threadsSince(threadsBefore).size(), 1u);
        adapter.reset(); // destroy() on an open adapter
    }
    EXPECT_TRUE(waitUntilNoThreadSince(threadsBefore));

    const auto adapter = makeAdapter(device.path());
    for (int cycle = 0; cycle < 100; ++cycle)
    {
        ASSERT_TRUE(adapter->open()) << cycle;
        adapter->close();
    }
    EXPECT_TRUE(waitUntilNoThreadSince(threadsBefore)) << threadsSince(threadsBefore).size();
    ASSERT_TRUE(adapter->open());
    ASSERT_TRUE(adapter->send({'z'}));
    EXPECT_EQ(device.read(1, 5000), "z");
}

TEST(BoostSerialLifecycle, PathsThatAreNoTerminalFailCleanly)
{
    LinkDirectory scratch;
    const std::string regularFile = scratch.path("plain.txt");
    std::ofstream(regularFile) << "not a tty";
    const std::string directory = scratch.path("");
    const std::string longPath = "/dev/" + std::string(5000, 'p');

    const auto threadsBefore = threadIds();
    for (const auto& path : {regularFile, directory, longPath, std::string()})
    {
        const auto adapter = makeAdapter(path);
        const auto start = Clock::now();
        EXPECT_FALSE(adapter->open()) << path.substr(0, 40);
        EXPECT_GE(msSince(start), 190) << path.substr(0, 40);
        EXPECT_EQ(errorText(*adapter), "Unable to open port.");
        EXPECT_FALSE(adapter->send({'a'}));
        EXPECT_TRUE(threadsSince(threadsBefore).empty());
    }
    std::ifstream check(regularFile);
    std::string content;
    std::getline(check, content);
    EXPECT_EQ(content, "not a tty"); // the failed attempts wrote nothing into it
}
