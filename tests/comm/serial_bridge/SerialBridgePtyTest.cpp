/*
 * Runs the bridge over a pseudo-terminal instead of a scripted port, with the test acting as the
 * device through the far end's file descriptor. Two tests move 64 KiB of random bytes, one in each
 * direction, with the device side on a thread of its own so that both ends work at once. The
 * device-to-host transfer goes through a chain of reads in which each completion starts the next.
 * The remaining tests cover bytes a terminal could alter and a port that has been closed.
 */
#include "BridgeFixture.h"
#include "comm/serial_bridge/support/PtySerialPort.h"

#include <random>

namespace
{
// Must stay a multiple of 4096: the write test cuts the data into 16 full blocks, and a partial
// last block would run past the end of the vector.
constexpr std::size_t kTransferSize = 64 * 1024;

// A fixed seed repeats the same data on each run, and the range 0 to 255 lets control characters
// occur as well.
std::vector<char> randomBytes(std::size_t size, unsigned int seed)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<char> out(size);
    for (char& value : out)
        value = static_cast<char>(byte(generator));
    return out;
}

// The bridge over a pty port whose far end the test drives as the device.
class SerialBridgePtyTest : public BridgeFixture
{
public:
    // The base class has built the bridge and the initializer below has built the pty before this
    // body runs.
    SerialBridgePtyTest() { bridge->setAdapter(pty); }

    boost::shared_ptr<PtySerialPort> pty = boost::make_shared<PtySerialPort>();
};

// Reads `total` bytes through a chain of exact reads of varying size, each started from the completion of
// the one before on the owner thread, as a packet adapter does.
class ChainedReader : public std::enable_shared_from_this<ChainedReader>
{
public:
    // Holds the bridge by reference, so the bridge must outlive the whole chain. The reader itself
    // must be owned by a shared_ptr before start() is called, because next() uses
    // shared_from_this().
    ChainedReader(SerialBridge& bridge, std::size_t total) : mBridge(bridge), mTotal(total) {}

    std::future<Completion> start()
    {
        next();
        return mDone.get_future();
    }

private:
    void next()
    {
        // Clipped to what is still missing, so the sum meets the total exactly: with 65000 of
        // 65536 bytes received and a draw of 2000, the read asks for 536.
        const std::size_t size = std::min<std::size_t>(mTotal - mReceived.size(), mSizes(mGenerator));
        // The handler's copy keeps the reader alive between reads, even if the test lets go of its
        // own pointer.
        auto self = shared_from_this();
        mBridge.asyncRead(size, deadlineIn(std::chrono::seconds(10)),
                          [self](const boost::system::error_code& code, std::vector<char> data)
                          {
                              // Appended before the code is looked at, so the final completion
                              // carries everything received up to an error.
                              self->mReceived.insert(self->mReceived.end(), data.begin(), data.end());
                              if (code || self->mReceived.size() == self->mTotal)
                                  self->mDone.set_value({code, self->mReceived, std::this_thread::get_id()});
                              else
                                  self->next();
                          });
    }

    SerialBridge& mBridge;
    std::size_t mTotal;
    std::vector<char> mReceived;
    std::mt19937 mGenerator{7};
    std::uniform_int_distribution<std::size_t> mSizes{1, 3000};
    std::promise<Completion> mDone;
};

TEST_F(SerialBridgePtyTest, BytesFromTheDeviceArriveCompleteAndInOrder)
{
    const std::vector<char> sent = randomBytes(kTransferSize, 1);
    auto reader = std::make_shared<ChainedReader>(*bridge, sent.size());
    auto future = reader->start();
    std::thread device([&] { EXPECT_TRUE(writeAllToFd(pty->farEnd(), sent.data(), sent.size())); });
    const Completion done = await(future);
    device.join();
    EXPECT_FALSE(done.code) << done.code.message();
    EXPECT_TRUE(done.data == sent) << "received " << done.data.size() << " bytes, not the ones sent";
}

TEST_F(SerialBridgePtyTest, BytesWrittenThroughTheBridgeArriveAtTheDevice)
{
    const std::vector<char> sent = randomBytes(kTransferSize, 2);
    std::vector<char> arrived(sent.size());
    // The reader must be running before the writes begin: a pty buffers only a limited amount, and
    // a write can block once it is full.
    std::thread device([&] { EXPECT_TRUE(readExactFromFd(pty->farEnd(), arrived.data(), arrived.size())); });
    // One write at a time, as packet adapters write.
    for (std::size_t offset = 0; offset < sent.size(); offset += 4096)
    {
        auto future = write(std::vector<char>(sent.begin() + offset, sent.begin() + offset + 4096));
        ASSERT_FALSE(await(future).code);
    }
    // The thread fills `arrived`, so it has to end before the comparison.
    device.join();
    EXPECT_TRUE(arrived == sent);
}

TEST_F(SerialBridgePtyTest, LineEndingsPassUntouchedUpToTheDelimiter)
{
    // A terminal's line discipline may translate CR and LF or swallow 0x11 and 0x13 (XON and
    // XOFF), so these bytes arrive unchanged only if the port is in raw mode.
    const std::vector<char> frame = bytes({'\r', '\n', 0x11, 0x13, '\r', 0x7E, 0x55});
    ASSERT_TRUE(writeAllToFd(pty->farEnd(), frame.data(), frame.size()));
    auto future = readUntil(0x7E, deadlineIn(std::chrono::seconds(10)));
    const Completion done = await(future);
    EXPECT_FALSE(done.code);
    EXPECT_EQ(done.data, bytes({'\r', '\n', 0x11, 0x13, '\r', 0x7E}));
    // The byte behind the delimiter must not have been lost with the first read.
    auto rest = read(1, deadlineIn(std::chrono::seconds(10)));
    EXPECT_EQ(await(rest).data, bytes({0x55}));
}

TEST_F(SerialBridgePtyTest, ClosedPortTimesOutAtTheDeadline)
{
    // A closed port does not show up as an error of its own; the read ends with its deadline.
    pty->close();
    auto future = read(1, deadlineIn(std::chrono::milliseconds(30)));
    const Completion done = await(future);
    EXPECT_EQ(done.code, boost::asio::error::timed_out);
}
} // namespace
