// Bytes through the native port over a pseudo-terminal: receive ring, waiting rules, ordered writes.
#include "BoostSerialFixture.h"

#include <gtest/gtest.h>

#include <random>

using namespace boost_serial_test;

namespace {

// Gives each test its own pseudo-terminal and an adapter already open on it. Tests play the device
// through the master side and the host through the adapter.
class BoostSerialTransfer : public testing::Test
{
protected:
    // A fatal failure here makes the framework skip the test body, so no test runs on a closed
    // adapter.
    void SetUp() override { ASSERT_TRUE(adapter->open()) << errorText(*adapter); }

    // Waits until the adapter holds `count` bytes.
    bool holds(unsigned int count)
    {
        return eventually([&] { return adapter->numReceivedCharsAvailable() >= count; });
    }

    PtyDevice device;
    // Must stay below device: members are built in order, and this one needs the device's path. It
    // is also destroyed first, while the pseudo-terminal still exists.
    boost::shared_ptr<SerialAdapter> adapter = makeAdapter(device.path());
};

} // namespace

TEST_F(BoostSerialTransfer, BytesTravelBothWays)
{
    // The length is given because the text holds a zero byte, where a plain literal would stop:
    // five letters, 0, 0xff, CR and LF make 9.
    const std::string out("hello\0\xff\r\n", 9);
    ASSERT_TRUE(adapter->send(std::vector<char>(out.begin(), out.end())));
    EXPECT_EQ(device.read(out.size(), 5000), out);

    const std::string in("world\0\x80\n", 8);
    device.write(in);
    std::vector<char> received{'>'};
    ASSERT_TRUE(adapter->getReceived(received, 8, 5000));
    EXPECT_EQ(toString(received), ">" + in); // appended, never cleared
}

TEST_F(BoostSerialTransfer, GetReceivedReturnsWhatCameOnceTheTimeoutPasses)
{
    device.write("abc");
    ASSERT_TRUE(holds(3));
    std::vector<char> received;
    const auto start = Clock::now();
    // Three of the ten bytes are there, so the call waits out its 300 ms and still returns true
    // with the part it has.
    ASSERT_TRUE(adapter->getReceived(received, 10, 300));
    EXPECT_GE(msSince(start), 290);
    EXPECT_EQ(toString(received), "abc");
    EXPECT_EQ(adapter->numReceivedCharsAvailable(), 0u);
}

TEST_F(BoostSerialTransfer, SilentTimeoutIsFalseAndCountZeroMovesNothing)
{
    std::vector<char> received;
    const auto start = Clock::now();
    EXPECT_FALSE(adapter->getReceived(received, 1, 200));
    EXPECT_GE(msSince(start), 190);
    EXPECT_TRUE(received.empty());

    device.write("xy");
    ASSERT_TRUE(holds(2));
    // A count of zero succeeds without taking anything, and the two waiting bytes stay for the
    // next calls.
    EXPECT_TRUE(adapter->getReceived(received, 0, 1000));
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(adapter->numReceivedCharsAvailable(), 2u);
    ASSERT_TRUE(adapter->getReceived(received, 1, 1000));
    EXPECT_EQ(toString(received), "x");
    ASSERT_TRUE(adapter->getReceived(received, 1, 1000));
    EXPECT_EQ(toString(received), "xy");
}

TEST_F(BoostSerialTransfer, RingKeeps4096BytesAndLosesTheRest)
{
    std::string burst(5000, '\0');
    // Steps of 7 give neighbouring bytes different values, so a byte lost or swapped inside the
    // kept part shows in the comparison.
    for (std::size_t i = 0; i < burst.size(); ++i)
        burst[i] = char(i * 7);
    device.write(burst);
    ASSERT_TRUE(holds(4096));
    // Whatever else was still in flight is dropped, never counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(adapter->numReceivedCharsAvailable(), 4096u);

    std::vector<char> received;
    // Asks for more than the ring can hold: after 100 ms it delivers the first 4096 bytes of the
    // burst, and the later 904 are the ones lost.
    ASSERT_TRUE(adapter->getReceived(received, 5000, 100));
    EXPECT_EQ(toString(received), burst.substr(0, 4096));

    // Room again: new bytes are taken.
    device.write("z");
    ASSERT_TRUE(adapter->getReceived(received, 1, 5000));
    EXPECT_EQ(received.back(), 'z');
}

TEST_F(BoostSerialTransfer, ManySmallSendsArriveCompleteAndInOrder)
{
    // A fixed seed gives the same chunks in each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string expected;
    for (int i = 0; i < 400; ++i)
    {
        // Between 1 and 40 bytes, so 400 sends queue at most 16000. Nothing reads the device until
        // the last send has returned, which means sends may not wait for the device.
        std::vector<char> chunk(1 + random() % 40);
        for (auto& byte : chunk)
            byte = char(random());
        expected.append(chunk.begin(), chunk.end());
        ASSERT_TRUE(adapter->send(chunk));
    }
    EXPECT_TRUE(adapter->send({})); // nothing to send is no failure
    EXPECT_EQ(device.read(expected.size(), 10000), expected);
    // Nothing may follow the expected bytes, as it would if a chunk were written twice.
    EXPECT_EQ(device.read(1, 100), "");
}

TEST_F(BoostSerialTransfer, ReopeningStartsWithAnEmptyRing)
{
    device.write("old");
    ASSERT_TRUE(holds(3));
    adapter->close();
    EXPECT_EQ(adapter->numReceivedCharsAvailable(), 0u);
    std::vector<char> received;
    // Fails at once or after 10 ms, but must leave received empty, since the last check compares
    // the whole vector with "new".
    EXPECT_FALSE(adapter->getReceived(received, 1, 10));
    ASSERT_TRUE(adapter->open());
    EXPECT_EQ(adapter->numReceivedCharsAvailable(), 0u);
    device.write("new");
    ASSERT_TRUE(adapter->getReceived(received, 3, 5000));
    EXPECT_EQ(toString(received), "new");
}
