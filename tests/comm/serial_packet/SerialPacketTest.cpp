/*
 * Exercises SerialPacketAdapter as a plain byte pipe: requests go to the port unframed, and
 * received characters are gathered into indications of the configured burst size. Reading and
 * writing run side by side, but a second indication is refused while one is pending. Characters
 * left over from an indication that timed out stay with the adapter for the next one. The tests
 * start operations as probes or wait for their outcome, while a scripted port or a real pty plays
 * the device.
 */
#include "comm/serial_link/AdapterFixture.h"
#include "comm/serial_packet/SerialPacketAdapter.h"

#include <random>

namespace
{
using namespace linktest;
using std::chrono::milliseconds;

class SerialPacketTest : public AdapterFixture<SerialPacketAdapter>
{
public:
    // Checks the confirmation as well, so a test cannot go on with a burst size that was refused.
    void setBurst(int size) { EXPECT_EQ(putAndWait(parameter(burstJson(size))).unit->mResult, PacketDataUnit::Ok); }

    static std::string burstJson(int size)
    {
        return R"({"param":"receive_burst_size", "value":)" + std::to_string(size) + "}";
    }
};

TEST_F(SerialPacketTest, DefaultBurstMakesEveryCharacterAnIndication)
{
    // Both characters arrive in one delivery, yet each indication takes just one and leaves the
    // other for the next.
    port->deliver(bytes({'x', 'y'}));
    for (char expected : {'x', 'y'})
    {
        const Outcome outcome = indicationAndWait(0);
        ASSERT_FALSE(outcome.code);
        EXPECT_EQ(outcome.unit->mType, PacketDataUnit::Indication);
        EXPECT_EQ(outcome.unit->mData, std::vector<unsigned char>{static_cast<unsigned char>(expected)});
        EXPECT_EQ(outcome.unit->mTA, 0);
        EXPECT_EQ(outcome.unit->mSA, 0);
    }
}

TEST_F(SerialPacketTest, BurstIsCollectedAcrossSilenceWithALinePerRead)
{
    setLogLevel(1);
    setBurst(4);
    port->deliver(bytes({'A', 'B'}));
    // No deadline is given (0), so silence on the line ends single reads but not the indication.
    Probe burst = indication(0);
    // "AB" taken and two quiet reads ended, each with its line: then "CD" comes.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each read logs the total collected so far, not its own share, so a quiet read after "AB"
    // repeats the 2.
    const auto quietReads = [this]
    {
        const std::vector<std::string> lines = log();
        return std::count(lines.begin(), lines.end(), "Running receive: 2 characters.");
    };
    // Waiting for two such lines puts "CD" behind a real pause, without relying on a fixed sleep.
    while (quietReads() < 2)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the quiet reads never ended";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    port->deliver(bytes({'C', 'D'}));
    const Outcome outcome = checked(burst.await());
    ASSERT_FALSE(outcome.code);
    EXPECT_EQ(outcome.unit->getDataAsString(), "ABCD");

    // The totals expected here run 2, 2, ... and finally 4, which makes at least three lines.
    const std::vector<std::string> lines = log();
    std::vector<std::string> receiveLines;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(receiveLines),
                 [](const std::string& line) { return line.rfind("Running receive: ", 0) == 0; });
    EXPECT_TRUE(logged("Requesting 4 characters."));
    ASSERT_GE(receiveLines.size(), 3u) << "the silence should have ended several reads";
    EXPECT_GE(std::count(receiveLines.begin(), receiveLines.end(), "Running receive: 2 characters."), 1);
    EXPECT_EQ(receiveLines.back(), "Running receive: 4 characters.");
}

TEST_F(SerialPacketTest, ByteDumpsOnlyAtLevelTwo)
{
    setLogLevel(2);
    // The characters stay waiting in the port while the burst size changes, so the one indication
    // below can take both.
    port->deliver(bytes({0x41, 0x0D}));
    setBurst(2);
    ASSERT_FALSE(indicationAndWait(0).code);
    EXPECT_TRUE(logged("+41+0d"));
    ASSERT_FALSE(putAndWait(request(ubytes({0x01, 0xAB}))).code);
    EXPECT_TRUE(logged("-01-ab"));
    EXPECT_TRUE(logged("Sending 2 characters."));
}

TEST_F(SerialPacketTest, BurstZeroEndsWithItsOneSlice)
{
    // With size 0 there is no count to reach, so one read slice ends the indication. If the slice
    // was quiet, both kTimedOut and an empty unit are handed over.
    setBurst(0);
    const Outcome quiet = indicationAndWait(0);
    EXPECT_EQ(quiet.code, kTimedOut);
    ASSERT_TRUE(quiet.unit) << "a quiet slice still hands over an (empty) indication";
    EXPECT_TRUE(quiet.unit->mData.empty());

    // Each slice hands over what it collected (all three unless the machine is slow), and nothing is lost.
    port->deliver(bytes({'q', 'r', 's'}));
    std::string received;
    // How the three characters spread over the slices depends on timing, so the loop joins slices
    // until it has three. An empty slice may carry kTimedOut; the code is checked just for slices
    // with data.
    while (received.size() < 3)
    {
        const Outcome busy = indicationAndWait(0);
        ASSERT_TRUE(busy.unit);
        if (!busy.unit->mData.empty())
        {
            EXPECT_FALSE(busy.code);
        }
        received += busy.unit->getDataAsString();
    }
    EXPECT_EQ(received, "qrs");
}

TEST_F(SerialPacketTest, BurstZeroEndsOnALineThatNeverRunsDry)
{
    // A flooded line never goes quiet, so an indication that waited for silence would not come
    // back.
    setBurst(0);
    port->flood('z');
    const Outcome flooded = indicationAndWait(100);
    EXPECT_FALSE(flooded.code);
    ASSERT_TRUE(flooded.unit);
    EXPECT_FALSE(flooded.unit->mData.empty());
}

TEST_F(SerialPacketTest, IndicationDeadlineEndsItAndKeepsTheCharacters)
{
    // One character of three is not enough, so the 40 ms deadline strikes. No unit is handed over,
    // in contrast to burst size 0.
    setBurst(3);
    port->deliver(bytes({'a'}));
    const Outcome early = indicationAndWait(40);
    EXPECT_EQ(early.code, kTimedOut);
    EXPECT_FALSE(early.unit);

    // The 'a' taken by the timed-out indication comes first: "a" + "bc" fills the burst of 3.
    port->deliver(bytes({'b', 'c'}));
    const Outcome later = indicationAndWait(0);
    ASSERT_FALSE(later.code);
    EXPECT_EQ(later.unit->getDataAsString(), "abc");
}

TEST_F(SerialPacketTest, SecondIndicationIsRefusedWhileWritesGoOn)
{
    // The port is silent and the burst is 2, so the first indication stays pending until "ok" is
    // delivered at the end.
    setBurst(2);
    Probe first = indication(0);
    const Outcome second = indicationAndWait(0);
    EXPECT_EQ(second.code, kTryAgain);
    EXPECT_FALSE(second.unit);

    // The confirmation repeats the 5 in mTA but not the 9: its mSA is 0.
    const Outcome written = putAndWait(request(ubytes({1, 2, 3}), 5, 9));
    ASSERT_FALSE(written.code);
    EXPECT_EQ(written.unit->mType, PacketDataUnit::Confirmation);
    EXPECT_EQ(written.unit->mResult, PacketDataUnit::Ok);
    EXPECT_EQ(written.unit->mTA, 5);
    EXPECT_EQ(written.unit->mSA, 0);
    EXPECT_EQ(this->written(), bytes({1, 2, 3}));

    // Neither the refused indication nor the finished write may have ended the first one.
    EXPECT_TRUE(first.isPending());
    port->deliver(bytes({'o', 'k'}));
    const Outcome done = checked(first.await());
    ASSERT_FALSE(done.code);
    EXPECT_EQ(done.unit->getDataAsString(), "ok");
}

TEST_F(SerialPacketTest, BurstSizeParameter)
{
    setLogLevel(1);
    // The size must be a JSON number that is not negative and fits: 4294967296 is 2^32, which a
    // 32-bit cast would turn into 0. An unknown parameter name and text that is not JSON also give
    // Error, not an error code.
    struct Case
    {
        std::string json;
        PacketDataUnit::PacketDataUnitResult result;
    } cases[] = {
        {burstJson(16), PacketDataUnit::Ok},
        {R"({"param":"receive_burst_size", "value":"16"})", PacketDataUnit::Error},
        {burstJson(-1), PacketDataUnit::Error},
        {R"({"param":"receive_burst_size", "value":4294967296})", PacketDataUnit::Error},
        {R"({"param":"rx_delay_ms", "value":1})", PacketDataUnit::Error},
        {"no json", PacketDataUnit::Error},
    };
    // The accepted 16 comes first, so that each later refusal could be seen to change it. Here,
    // unlike with data requests, both address values, 3 and 4, come back.
    for (const Case& c : cases)
    {
        const Outcome outcome = putAndWait(parameter(c.json, 3, 4));
        ASSERT_FALSE(outcome.code) << c.json;
        EXPECT_EQ(outcome.unit->mType, PacketDataUnit::ChangeParameterConfirmation) << c.json;
        EXPECT_EQ(outcome.unit->mResult, c.result) << c.json;
        EXPECT_EQ(outcome.unit->mTA, 3);
        EXPECT_EQ(outcome.unit->mSA, 4);
        EXPECT_TRUE(logged("Parameter change requests: " + c.json));
    }
    EXPECT_TRUE(written().empty()) << "parameter messages never reach the wire";
    // Sixteen characters fill exactly one burst, which would come out in another size if a refused
    // value had been stored.
    port->deliver(std::vector<char>(16, 'z'));
    const Outcome outcome = indicationAndWait(0);
    EXPECT_TRUE(logged("Requesting 16 characters.")) << "the refused values left the size at 16";
    ASSERT_FALSE(outcome.code);
    EXPECT_EQ(outcome.unit->mData.size(), 16u);
}

TEST_F(SerialPacketTest, InterfaceValues)
{
    EXPECT_EQ(adapter->getAdapterName(), "SerialPacket(scripted-serial)");
    EXPECT_TRUE(adapter->isFullDuplex());
    EXPECT_EQ(adapter->getMaxPacketSize(), 2048u);
    EXPECT_EQ(adapter->getIoContext(), &owner);
    // Starting from -1 shows that the call really writes both counters.
    int first = -1, second = -1;
    adapter->getErrorCounters(&first, &second);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(adapter->takeConsoleOutput(), "");
    adapter->sendOutOfBand('x');
    EXPECT_TRUE(written().empty());
}

TEST_F(SerialPacketTest, CancelEndsPendingAndNewOperations)
{
    Probe pending = indication(0);
    // The indication has reached the port before the cancel, so this covers an operation under
    // way; the ones below start after it.
    ASSERT_TRUE(port->waitForReceiveCalls(1));
    adapter->cancel();
    EXPECT_EQ(checked(pending.await()).code, kAborted);
    EXPECT_TRUE(adapter->isCanceled());
    EXPECT_EQ(adapter->getAdapterName(), "SerialPacket(Canceled/destroyed adapter.)");

    EXPECT_EQ(indicationAndWait(0).code, kAborted);
    const Outcome write = putAndWait(request(ubytes({1})));
    EXPECT_EQ(write.code, kAborted);
    EXPECT_FALSE(write.unit);
    // A parameter message still gets its confirmation after the cancel, with Error in mResult,
    // whereas the write above ends with kAborted and no unit.
    const Outcome baud = putAndWait(parameter(R"({"param":"baudrate", "value":115200})"));
    ASSERT_FALSE(baud.code);
    EXPECT_EQ(baud.unit->mResult, PacketDataUnit::Error);
}

TEST_F(SerialPacketTest, RandomInputAlwaysEndsEachWaitOnce)
{
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 generator(17);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<char> sent(300);
    for (char& value : sent)
        value = static_cast<char>(byte(generator));
    setBurst(7);
    port->deliver(sent);
    std::vector<char> received;
    // 300 % 7 is 6, so the loop stops after 294 characters, or 42 bursts. The last 6 cannot fill a
    // burst, and an indication without a deadline would wait for more.
    while (received.size() < sent.size() - sent.size() % 7)
    {
        const Outcome outcome = indicationAndWait(0);
        ASSERT_FALSE(outcome.code);
        ASSERT_EQ(outcome.unit->mData.size(), 7u);
        received.insert(received.end(), outcome.unit->mData.begin(), outcome.unit->mData.end());
    }
    // Compares the 294 received characters with the start of what was sent, so order counts as
    // well.
    EXPECT_TRUE(std::equal(received.begin(), received.end(), sent.begin()));
}

// Over a real pty: a bit rate set through "baudrate" with its auto-baud echo, a write, and characters from
// the device as indications.
TEST_F(SerialPacketTest, TalksToADeviceOverAPty)
{
    auto pty = boost::make_shared<PtySerialPort>();
    attach(pty);
    // The device side needs its own thread because its reads block while the test waits for the
    // adapter. A failed ASSERT in the lambda ends just this thread's work.
    std::thread device(
        [fd = pty->farEnd()]
        {
            std::vector<char> in;
            ASSERT_TRUE(deviceRead(fd, in, 1));
            EXPECT_EQ(in, bytes({'A'}));
            ASSERT_TRUE(deviceWrite(fd, in)); // the autobaud echo
            ASSERT_TRUE(deviceRead(fd, in, 3));
            EXPECT_EQ(in, bytes({'c', 'm', 'd'}));
            ASSERT_TRUE(deviceWrite(fd, bytes({'r', 'e', 'p', 'l', 'y'})));
        });
    // 5000 / 5000 means one attempt, so the device sees a single 'A' before the command.
    ASSERT_EQ(putAndWait(parameter(R"({"param":"auto_baud", "value":{"timeout_ms":5000, "spacing_ms":5000,
                                   "tx_code":65, "rx_code":65}})"))
                  .unit->mResult,
              PacketDataUnit::Ok);
    ASSERT_EQ(putAndWait(parameter(R"({"param":"baudrate", "value":115200})")).unit->mResult, PacketDataUnit::Ok);
    setBurst(5);
    // The indication is started before the write, so the answer is awaited while the command goes
    // out.
    Probe reply = indication(0);
    const Outcome write = putAndWait(request(ubytes({'c', 'm', 'd'})));
    EXPECT_EQ(write.unit->mResult, PacketDataUnit::Ok);
    const Outcome answer = checked(reply.await());
    device.join();
    ASSERT_FALSE(answer.code);
    EXPECT_EQ(answer.unit->getDataAsString(), "reply");
}
} // namespace
