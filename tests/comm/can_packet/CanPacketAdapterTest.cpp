/*
 * Tests the CAN packet adapter over an in-process bus: units with a source and a target address go
 * in and come out as frames at a peer, and the peer's frames come back as indications. The fixture
 * ties endpoint, bridge and adapter to one io_context. A test starts an operation with a handler
 * that stores its outcome, then runs the context until that outcome is in. A pair of addresses has
 * to be given an identifier by a parameter request before a request for that pair can be sent.
 */
#include "comm/can_packet/CanPacketAdapter.h"
#include "comm/support/InProcessCanBus.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace
{
using Mode = InProcessCanEndpoint::SendMode;
using Unit = boost::shared_ptr<PacketDataUnit>;
using Clock = std::chrono::steady_clock;

// What one completion handler was given. Code and unit are independent: a refused request has an
// error and no unit, while a write that timed out has an error and a unit.
struct Outcome
{
    boost::system::error_code code;
    Unit unit;
    // Taken inside the handler, so measured delays leave out whatever the test does afterwards.
    Clock::time_point at;
};

// Gives 1, 2, 3 and so on, so that a lost, moved or repeated byte shows up in a comparison. The
// cast would wrap to 0 at the 256th byte.
std::vector<unsigned char> counting(std::size_t length)
{
    std::vector<unsigned char> payload(length);
    for (std::size_t i = 0; i < length; ++i)
        payload[i] = static_cast<unsigned char>(i + 1);
    return payload;
}

Unit request(unsigned char sa, unsigned char ta, std::vector<unsigned char> payload)
{
    // The target comes before the source here, the reverse of this helper's own parameters.
    return PacketDataUnit::getSharedInstance(PacketDataUnit::Request, std::move(payload), ta, sa);
}

Unit parameter(const std::string& json)
{
    // Target 14 and source 0xF1 are the addresses setParameter() expects back in the confirmation.
    return PacketDataUnit::getSharedInstance(PacketDataUnit::ChangeParameterRequest, json, 14, 0xF1);
}

std::string canId(unsigned int sa, unsigned int ta, unsigned int id, bool extended)
{
    // The addresses are unsigned int so that they are written as numbers: 'A' becomes 65. The log
    // test compares this text as a whole, so a change in spacing or key order shows there too.
    return "{\"param\":\"canid\",\"sa\":" + std::to_string(sa) + ",\"ta\":" + std::to_string(ta) +
           ",\"id\":" + std::to_string(id) + ",\"isext\":" + (extended ? "true" : "false") + "}";
}

// One CAN packet adapter on a bridge to the "host" endpoint of an in-process bus, with an "ecu" peer.
class CanPacketAdapterTest : public ::testing::Test
{
protected:
    // The defaults let the test framework build the fixture without arguments. The initializers
    // use the bus, which works because it is declared before both endpoints.
    explicit CanPacketAdapterTest(std::size_t maxPacketSize = 8, bool canFd = false)
        : host(bus.makeEndpoint("host", canFd)), ecu(bus.makeEndpoint("ecu", canFd))
    {
        // The test keeps no pointer to the bridge and reaches it through the adapter from here on.
        auto bridge = boost::make_shared<CanBridge>(io);
        bridge->setAdapter(host);
        adapter = boost::make_shared<CanPacketAdapter>(bridge, maxPacketSize);
    }

    // The handler keeps a reference to the outcome, so the outcome must live until the handler has
    // run.
    PacketHandler recordInto(std::optional<Outcome>& outcome)
    {
        return [&outcome](const boost::system::error_code& code, Unit unit)
        { outcome = Outcome{code, std::move(unit), Clock::now()}; };
    }

    // Runs the io_context until the outcome is in.
    void runUntil(const std::optional<Outcome>& outcome)
    {
        // A context that ran out of work stays stopped, and run_one() would return 0 at once
        // without this.
        io.restart();
        // Handlers run one at a time, so the loop ends as soon as the outcome is in and leaves
        // other pending operations alone. When no work is left, run_one() returns 0 and the check
        // below fails instead of the test hanging.
        while (!outcome && io.run_one() > 0)
        {
        }
        ASSERT_TRUE(outcome);
    }

    Outcome put(const Unit& unit)
    {
        std::optional<Outcome> outcome;
        adapter->asyncPutRequest(unit, recordInto(outcome));
        runUntil(outcome);
        // A failed ASSERT leaves only runUntil(), not this method, so the outcome can still be
        // empty here. The default then has no error code and a null unit.
        return outcome.value_or(Outcome{});
    }

    // Sends one parameter text and returns the result in its confirmation. The operation itself is
    // expected to succeed even when the parameter is refused: the refusal is in the unit's result,
    // not in the error code.
    PacketDataUnit::PacketDataUnitResult setParameter(const std::string& json)
    {
        const Outcome outcome = put(parameter(json));
        EXPECT_FALSE(outcome.code);
        // Covers the default outcome put() returns after a failed wait, which has no unit to read.
        if (!outcome.unit)
            return PacketDataUnit::Error;
        EXPECT_EQ(outcome.unit->mType, PacketDataUnit::ChangeParameterConfirmation);
        EXPECT_EQ(outcome.unit->mTA, 14);
        EXPECT_EQ(outcome.unit->mSA, 0xF1);
        return outcome.unit->mResult;
    }

    // Takes one frame from the peer's queue without waiting. With an empty queue the check fails
    // and the returned pointer is null.
    boost::shared_ptr<CanMessage> receivedByEcu()
    {
        boost::shared_ptr<CanMessage> frame;
        EXPECT_TRUE(ecu->getReceivedMessage(frame, 0));
        return frame;
    }

    // Cancels, then runs the handlers that are ready without blocking, so what cancel() queued on
    // the context is done before the test goes on.
    void cancelNow()
    {
        adapter->cancel();
        io.restart();
        io.poll();
    }

    // The order matters: members are destroyed from the last to the first, so the adapter goes
    // before the endpoints, the bus and finally the context it uses.
    boost::asio::io_context io;
    InProcessCanBus bus;
    boost::shared_ptr<InProcessCanEndpoint> host;
    boost::shared_ptr<InProcessCanEndpoint> ecu;
    boost::shared_ptr<CanPacketAdapter> adapter;
};

TEST_F(CanPacketAdapterTest, DescribesItself)
{
    EXPECT_EQ(adapter->getAdapterName(), "host");
    EXPECT_EQ(adapter->getMaxPacketSize(), 8u);
    EXPECT_TRUE(adapter->isFullDuplex());
    EXPECT_EQ(adapter->getIoContext(), &io);
    EXPECT_FALSE(adapter->isCanceled());
    // Starting at -1 shows that the zeros were written by the call.
    int first = -1, second = -1;
    adapter->getErrorCounters(&first, &second);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
}

TEST_F(CanPacketAdapterTest, CanIdAddsEachDirectionWhereItIsFree)
{
    // The table has two directions, pair to identifier and identifier to pair, and the answer is
    // Ok when both were free. After these three calls the pairs 1-2 and 3-4 both lead to 0x7E0,
    // but 0x7E0 leads back to 1-2 alone.
    EXPECT_EQ(setParameter(canId(1, 2, 0x7E0, false)), PacketDataUnit::Ok);
    EXPECT_EQ(setParameter(canId(1, 2, 0x7E0, false)), PacketDataUnit::Error);
    // The identifier is taken, but the pair was new: its request still goes out with 0x7E0.
    EXPECT_EQ(setParameter(canId(3, 4, 0x7E0, false)), PacketDataUnit::Error);
    const Outcome sent = put(request(3, 4, {0x11}));
    EXPECT_FALSE(sent.code);
    EXPECT_EQ(receivedByEcu()->mId, 0x7E0u);
    // Its confirmation carries the pair the identifier was first given to.
    ASSERT_TRUE(sent.unit);
    EXPECT_EQ(sent.unit->mTA, 2);
    EXPECT_EQ(sent.unit->mSA, 1);
}

TEST_F(CanPacketAdapterTest, RequestGoesOutInOneFrameAndIsConfirmedWithItsPair)
{
    ASSERT_EQ(setParameter(canId(1, 2, 0x7E0, false)), PacketDataUnit::Ok);
    // Eight bytes is exactly the packet limit the fixture sets.
    const Outcome sent = put(request(1, 2, counting(8)));
    ASSERT_FALSE(sent.code);
    ASSERT_TRUE(sent.unit);
    EXPECT_EQ(sent.unit->mType, PacketDataUnit::Confirmation);
    EXPECT_EQ(sent.unit->mResult, PacketDataUnit::Ok);
    EXPECT_EQ(sent.unit->mTA, 2);
    EXPECT_EQ(sent.unit->mSA, 1);
    // A confirmation names the pair and the result but does not repeat the payload.
    EXPECT_TRUE(sent.unit->mData.empty());

    const auto frame = receivedByEcu();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->mId, 0x7E0u);
    EXPECT_FALSE(frame->mExtended);
    EXPECT_EQ(std::vector<unsigned char>(frame->mData, frame->mData + frame->mLength), counting(8));
    // One frame was taken from the queue above, so an empty queue now means exactly one was sent.
    EXPECT_EQ(ecu->numReceivedMessagesAvailable(), 0);
}

struct MissingCase
{
    unsigned char sa;
    unsigned char ta;
    // The whole text expected on standard error, including the newline.
    std::string line;
};

// The parameter comes from WithParamInterface because the fixture already derives from Test, and
// TestWithParam would bring in a second Test base.
class CanPacketMissingEntry : public CanPacketAdapterTest, public ::testing::WithParamInterface<MissingCase>
{
};

TEST_P(CanPacketMissingEntry, EndsWithInvalidArgumentAndALine)
{
    // Letters are used as addresses because the line prints the address as a character.
    ASSERT_EQ(setParameter(canId('A', 'B', 0x7E0, false)), PacketDataUnit::Ok);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Capturing starts after the table is filled, so the text holds output from this request
    // alone.
    const Outcome outcome = put(request(GetParam().sa, GetParam().ta, {1, 2}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), GetParam().line);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(outcome.code, boost::asio::error::invalid_argument);
    EXPECT_FALSE(outcome.unit);
    EXPECT_EQ(host->sendCalls(), 0u);
}

// The source is looked up first: 'Z' fails there although 'B' is a known target. With 'A' the
// source is found and the search goes on to the target, where 'Q' fails.
INSTANTIATE_TEST_SUITE_P(Lookups, CanPacketMissingEntry,
                         ::testing::Values(MissingCase{'Z', 'B', "No SA in CAN lookup Z\n"},
                                           MissingCase{'A', 'Q', "No TA in CAN lookup Q\n"}));

TEST_F(CanPacketAdapterTest, PayloadAboveTheFrameLimitIsRefusedAndNothingIsSent)
{
    ASSERT_EQ(setParameter(canId(1, 2, 0x7E0, false)), PacketDataUnit::Ok);
    // One byte above the limit of 8. The pair is known, so the length is what gets the request
    // refused.
    const Outcome outcome = put(request(1, 2, counting(9)));
    EXPECT_EQ(outcome.code, boost::asio::error::invalid_argument);
    EXPECT_FALSE(outcome.unit);
    EXPECT_EQ(host->sendCalls(), 0u);
}

TEST_F(CanPacketAdapterTest, FrameWithUnknownIdentifierBecomesIndicationFromNobody)
{
    ASSERT_EQ(setParameter(canId(2, 1, 0x7E8, false)), PacketDataUnit::Ok);
    std::optional<Outcome> known;
    std::optional<Outcome> unknown;
    adapter->asyncGetIndication(0, recordInto(unknown));
    auto stranger = CanMessage::getSharedInstance(0x123, 3, false);
    // Only the first of the three bytes is set. The expected 0xFF in the other two is what a new
    // message is filled with.
    stranger->mData[0] = 9;
    ASSERT_TRUE(ecu->sendMessage(stranger, 10));
    runUntil(unknown);
    EXPECT_FALSE(unknown->code);
    ASSERT_TRUE(unknown->unit);
    EXPECT_EQ(unknown->unit->mType, PacketDataUnit::Indication);
    EXPECT_EQ(unknown->unit->mTA, 0);
    EXPECT_EQ(unknown->unit->mSA, 0);
    EXPECT_EQ(unknown->unit->mData, (std::vector<unsigned char>{9, 0xFF, 0xFF}));

    // A read ends with one frame, so the second frame needs a new one.
    adapter->asyncGetIndication(0, recordInto(known));
    ASSERT_TRUE(ecu->sendMessage(CanMessage::getSharedInstance(0x7E8, 1, false), 10));
    runUntil(known);
    ASSERT_TRUE(known->unit);
    // 0x7E8 was registered for source 2 and target 1, and the indication carries the pair in that
    // same direction.
    EXPECT_EQ(known->unit->mTA, 1);
    EXPECT_EQ(known->unit->mSA, 2);
}

// An identifier that does not fit in 11 bits is extended with or without its flag (the parameter), both
// ways: its requests go out in extended frames and are confirmed with their pair, and its extended frames are
// indications of its pair.
class CanPacketHighIdentifier : public CanPacketAdapterTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(CanPacketHighIdentifier, IsExtendedBothWays)
{
    // 0x800 is the first value above the 11-bit maximum of 0x7FF, and 0x18DAF110 needs 29 bits.
    ASSERT_EQ(setParameter(canId(1, 2, 0x800, GetParam())), PacketDataUnit::Ok);
    ASSERT_EQ(setParameter(canId(2, 1, 0x18DAF110, GetParam())), PacketDataUnit::Ok);
    const Outcome sent = put(request(1, 2, {7}));
    ASSERT_FALSE(sent.code);
    ASSERT_TRUE(sent.unit);
    EXPECT_EQ(sent.unit->mResult, PacketDataUnit::Ok);
    EXPECT_EQ(sent.unit->mTA, 2);
    EXPECT_EQ(sent.unit->mSA, 1);
    const auto frame = receivedByEcu();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->mExtended);
    EXPECT_EQ(frame->mId, 0x800u);

    std::optional<Outcome> answer;
    adapter->asyncGetIndication(0, recordInto(answer));
    // The peer sends an extended frame for both parameter values, so with the flag off the adapter
    // must have made the entry extended by itself.
    ASSERT_TRUE(ecu->sendMessage(CanMessage::getSharedInstance(0x18DAF110, 1, true), 10));
    runUntil(answer);
    ASSERT_TRUE(answer->unit);
    EXPECT_EQ(answer->unit->mTA, 1);
    EXPECT_EQ(answer->unit->mSA, 2);
}

INSTANTIATE_TEST_SUITE_P(Flags, CanPacketHighIdentifier, ::testing::Bool());

TEST_F(CanPacketAdapterTest, IndicationWithTimeoutEndsOnASilentBus)
{
    std::optional<Outcome> outcome;
    const auto start = Clock::now();
    adapter->asyncGetIndication(100, recordInto(outcome));
    runUntil(outcome);
    EXPECT_EQ(outcome->code, boost::asio::error::timed_out);
    EXPECT_FALSE(outcome->unit);
    // The final slice is rounded down to whole milliseconds, so the read may end just under 1 ms
    // early: with 999999 ns left the slice is already 0.
    EXPECT_GE(outcome->at - start, std::chrono::milliseconds(99));
}

struct ParameterCase
{
    std::string json;
    PacketDataUnit::PacketDataUnitResult expected;
};

class CanPacketParameters : public CanPacketAdapterTest, public ::testing::WithParamInterface<ParameterCase>
{
};

TEST_P(CanPacketParameters, AnswersOkOrError)
{
    EXPECT_EQ(setParameter(GetParam().json), GetParam().expected);
}

// The numbers sit at the edges of their types: 4294967296 is one more than 32 unsigned bits hold,
// and 3000000000 would fit there but is above the signed maximum of 2147483647, so it is refused
// as a delay. The 5000 nested brackets must give an Error rather than use up the stack. The last
// text is built with an explicit length, because a plain C string would end at the zero byte in
// its middle.
INSTANTIATE_TEST_SUITE_P(
    Texts, CanPacketParameters,
    ::testing::Values(ParameterCase{R"({"param":"baudrate","value":500000})", PacketDataUnit::Ok},
                      ParameterCase{R"({"param":"baudrate","value":-1})", PacketDataUnit::Error},
                      ParameterCase{R"({"param":"baudrate","value":1.5})", PacketDataUnit::Error},
                      ParameterCase{R"({"param":"baudrate","value":4294967296})", PacketDataUnit::Error},
                      ParameterCase{R"({"param":"baudrate","value":"500000"})", PacketDataUnit::Error},
                      ParameterCase{R"({"param":"buson","value":true})", PacketDataUnit::Ok},
                      ParameterCase{R"({"param":"buson","value":1})", PacketDataUnit::Error},
                      ParameterCase{R"({"param":"tx_delay_ms","value":20})", PacketDataUnit::Ok},
                      ParameterCase{R"({"param":"tx_delay_ms","value":3000000000})", PacketDataUnit::Error},
                      ParameterCase{R"({"param":"tx_delay_ms","value":-5})", PacketDataUnit::Error},
                      ParameterCase{R"({"param":"rx_delay_ms","value":-1})", PacketDataUnit::Error},
                      ParameterCase{R"(  {"param":"rx_delay_ms","value":0}  )", PacketDataUnit::Ok},
                      ParameterCase{R"({"param":"canid","sa":1,"ta":2,"id":2015,"isext":false})", PacketDataUnit::Ok},
                      ParameterCase{R"({"param":"canid","sa":1,"ta":2,"id":2015})", PacketDataUnit::Error},
                      ParameterCase{R"({"param":"canid","sa":1,"ta":2,"id":-1,"isext":false})", PacketDataUnit::Error},
                      ParameterCase{R"({"param":"canid","sa":1,"ta":2,"id":5,"isext":"no"})", PacketDataUnit::Error},
                      ParameterCase{R"({"param":"canid","sa":"1","ta":2,"id":5,"isext":true})", PacketDataUnit::Error},
                      ParameterCase{R"({"param":"mode","value":1})", PacketDataUnit::Error},
                      ParameterCase{R"({"param":5,"value":1})", PacketDataUnit::Error},
                      ParameterCase{R"({"value":1})", PacketDataUnit::Error},
                      ParameterCase{R"(["param","baudrate"])", PacketDataUnit::Error},
                      ParameterCase{"null", PacketDataUnit::Error}, ParameterCase{"", PacketDataUnit::Error},
                      ParameterCase{"{\"param\":\"baudrate\",", PacketDataUnit::Error},
                      ParameterCase{std::string(5000, '[') + std::string(5000, ']'), PacketDataUnit::Error},
                      ParameterCase{std::string("{\"param\":\"buson\"\0,\"value\":true}", 32), PacketDataUnit::Error}));

TEST_F(CanPacketAdapterTest, PortSettingsReachThePortAndItsAnswerCounts)
{
    EXPECT_EQ(setParameter(R"({"param":"baudrate","value":250000})"), PacketDataUnit::Ok);
    EXPECT_EQ(setParameter(R"({"param":"buson","value":false})"), PacketDataUnit::Ok);
    // From here the port refuses. Both values still show up in its records below, so the Error
    // comes from the port's answer and not from an earlier check of the text.
    host->setControlResult(false);
    EXPECT_EQ(setParameter(R"({"param":"baudrate","value":500000})"), PacketDataUnit::Error);
    EXPECT_EQ(setParameter(R"({"param":"buson","value":true})"), PacketDataUnit::Error);
    EXPECT_EQ(host->baudRates(), (std::vector<unsigned int>{250000, 500000}));
    EXPECT_EQ(host->busSwitches(), (std::vector<bool>{false, true}));
}

TEST_F(CanPacketAdapterTest, AfterCancelPortWorkIsRefusedButTheTableStillFills)
{
    // Entered before the cancel, so that the later request finds its pair and can fail only
    // because of the cancel, not in the lookup.
    ASSERT_EQ(setParameter(canId(1, 2, 0x7E0, false)), PacketDataUnit::Ok);
    cancelNow();
    EXPECT_TRUE(adapter->isCanceled());
    EXPECT_EQ(adapter->getAdapterName(), "Canceled/destroyed adapter.");
    EXPECT_EQ(setParameter(R"({"param":"baudrate","value":500000})"), PacketDataUnit::Error);
    EXPECT_EQ(setParameter(R"({"param":"buson","value":true})"), PacketDataUnit::Error);
    // This changes the table without using the port, so it still works.
    EXPECT_EQ(setParameter(canId(5, 6, 0x100, false)), PacketDataUnit::Ok);
    const Outcome sent = put(request(1, 2, {1}));
    EXPECT_EQ(sent.code, boost::asio::error::operation_aborted);
    EXPECT_FALSE(sent.unit);
    std::optional<Outcome> read;
    adapter->asyncGetIndication(0, recordInto(read));
    runUntil(read);
    EXPECT_EQ(read->code, boost::asio::error::operation_aborted);
    // The baud rate sent after the cancel did not get as far as the port.
    EXPECT_TRUE(host->baudRates().empty());
}

TEST_F(CanPacketAdapterTest, CancelEndsAWaitingIndication)
{
    std::optional<Outcome> read;
    adapter->asyncGetIndication(0, recordInto(read));
    // The context has not run since the read was started, so the cancel must also reach a read
    // that has had no chance to handle anything yet.
    adapter->cancel();
    runUntil(read);
    EXPECT_EQ(read->code, boost::asio::error::operation_aborted);
}

class CanPacketStuckFrame : public CanPacketAdapterTest, public ::testing::WithParamInterface<Mode>
{
};

// Runs once with a port that refuses the frame and once with one that takes it but gives no echo.
// Both must end in the same way.
TEST_P(CanPacketStuckFrame, EndsAfterTheWriteTimeoutAndTheNextWriteGoesOut)
{
    ASSERT_EQ(setParameter(canId(1, 2, 0x7E0, false)), PacketDataUnit::Ok);
    host->setSendMode(GetParam());
    const auto start = Clock::now();
    const Outcome stuck = put(request(1, 2, {1}));
    EXPECT_EQ(stuck.code, boost::asio::error::timed_out);
    // The last slice is cut to whole milliseconds, so the write may end up to 1 ms before its deadline.
    EXPECT_GE(stuck.at - start, std::chrono::milliseconds(CanPacketAdapter::kWriteTimeoutMs - 1));
    // Unlike a refused request, a write that timed out still gives its confirmation, marked as an
    // Error, so the caller can tell which pair it belonged to.
    ASSERT_TRUE(stuck.unit);
    EXPECT_EQ(stuck.unit->mType, PacketDataUnit::Confirmation);
    EXPECT_EQ(stuck.unit->mResult, PacketDataUnit::Error);
    EXPECT_EQ(stuck.unit->mTA, 2);
    EXPECT_EQ(stuck.unit->mSA, 1);

    host->setSendMode(Mode::Confirm);
    const Outcome next = put(request(1, 2, {2}));
    EXPECT_FALSE(next.code);
    ASSERT_TRUE(next.unit);
    EXPECT_EQ(next.unit->mResult, PacketDataUnit::Ok);
    // This is the first frame in the peer's queue. Finding 2 and not 1 shows that the stuck frame
    // did not reach the peer in either mode.
    EXPECT_EQ(receivedByEcu()->mData[0], 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, CanPacketStuckFrame, ::testing::Values(Mode::NeverTake, Mode::TakeNeverConfirm));

TEST_F(CanPacketAdapterTest, ConfirmationWithAnotherIdentifierIsAnError)
{
    ASSERT_EQ(setParameter(canId(1, 2, 0x7E0, false)), PacketDataUnit::Ok);
    host->setSendMode(Mode::ConfirmWithOtherId);
    // The request goes out on 0x7E0, so an echo with 0x7E1 cannot be its confirmation.
    host->setEchoIdentifier(0x7E1);
    const Outcome sent = put(request(1, 2, {1}));
    EXPECT_EQ(sent.code, boost::asio::error::fault);
    ASSERT_TRUE(sent.unit);
    EXPECT_EQ(sent.unit->mResult, PacketDataUnit::Error);
}

TEST_F(CanPacketAdapterTest, DelayedConfirmationAndIndicationEachArriveAfterTheirOwnDelay)
{
    ASSERT_EQ(setParameter(canId(1, 2, 0x7E0, false)), PacketDataUnit::Ok);
    ASSERT_EQ(setParameter(R"({"param":"tx_delay_ms","value":50})"), PacketDataUnit::Ok);
    ASSERT_EQ(setParameter(R"({"param":"rx_delay_ms","value":20})"), PacketDataUnit::Ok);

    std::optional<Outcome> confirmation;
    std::optional<Outcome> indication;
    std::optional<Clock::time_point> echoed;
    std::optional<Clock::time_point> arrived;
    // The confirmation line is written when the echo is in, just before the delay starts; the peer then
    // answers, so the indication arrives while the confirmation is still held back.
    adapter->setLogHandler(
        [&](const std::string& line)
        {
            // Level 1 is enough to receive both lines. Their text is the test's way to see when
            // the echo and the frame came in, before the delays are added.
            if (line.find("Confirmation: ") != std::string::npos)
            {
                echoed = Clock::now();
                ecu->sendMessage(CanMessage::getSharedInstance(0x7E8, 1, false), 10);
            }
            if (line.find("Indication: ") != std::string::npos)
                arrived = Clock::now();
        },
        1);
    // The read is pending before the write starts, so the peer's answer finds it waiting.
    adapter->asyncGetIndication(0, recordInto(indication));
    adapter->asyncPutRequest(request(1, 2, {1}), recordInto(confirmation));
    runUntil(confirmation);
    // Returns at once if the indication was already stored while the loop above waited for the
    // confirmation, which is likely with 20 ms against 50 ms.
    runUntil(indication);

    EXPECT_FALSE(confirmation->code);
    ASSERT_TRUE(confirmation->unit);
    EXPECT_EQ(confirmation->unit->mResult, PacketDataUnit::Ok);
    EXPECT_FALSE(indication->code);
    ASSERT_TRUE(indication->unit);
    // Both times are read below, so this also guards against a log line that did not appear.
    ASSERT_TRUE(echoed && arrived);
    // Measured from the echo, not from the request, so that time spent on the write cannot hide a
    // delay that is too short.
    EXPECT_GE(confirmation->at - *echoed, std::chrono::milliseconds(50));
    EXPECT_GE(indication->at - *arrived, std::chrono::milliseconds(20));
}

TEST_F(CanPacketAdapterTest, CancelCutsADelayedConfirmationShortWithItsUnit)
{
    ASSERT_EQ(setParameter(canId(1, 2, 0x7E0, false)), PacketDataUnit::Ok);
    // 100 seconds, so the test ends soon only if the cancel really cuts the delay short.
    ASSERT_EQ(setParameter(R"({"param":"tx_delay_ms","value":100000})"), PacketDataUnit::Ok);
    adapter->setLogHandler(
        [&](const std::string& line)
        {
            // The line is logged just before the delay starts, so the cancel comes first and the
            // delay must notice it rather than begin a full wait.
            if (line.find("Confirmation: ") != std::string::npos)
                adapter->cancel();
        },
        1);
    const Outcome sent = put(request(1, 2, {1}));
    EXPECT_EQ(sent.code, boost::asio::error::operation_aborted);
    // The frame was already sent and echoed, so its confirmation is handed over along with the
    // abort. A request started after a cancel gets no unit.
    ASSERT_TRUE(sent.unit);
    EXPECT_EQ(sent.unit->mType, PacketDataUnit::Confirmation);
}

TEST_F(CanPacketAdapterTest, DestroyingTheAdapterCutsADelayedIndicationShort)
{
    ASSERT_EQ(setParameter(R"({"param":"rx_delay_ms","value":100000})"), PacketDataUnit::Ok);
    std::optional<Outcome> indication;
    adapter->setLogHandler(
        [&](const std::string& line)
        {
            // Posted, not done here, because the adapter is still in the middle of its own call to
            // this log handler. Resetting the pointer directly could destroy both while they run.
            if (line.find("Indication: ") != std::string::npos)
                boost::asio::post(io, [&] { adapter.reset(); });
        },
        1);
    adapter->asyncGetIndication(0, recordInto(indication));
    // No identifier was registered, but a frame from an unknown sender still becomes an
    // indication, so a unit is expected.
    ASSERT_TRUE(ecu->sendMessage(CanMessage::getSharedInstance(0x7E8, 1, false), 10));
    // This uses the context and not the adapter, so it can go on after the adapter is gone.
    runUntil(indication);
    EXPECT_EQ(indication->code, boost::asio::error::operation_aborted);
    ASSERT_TRUE(indication->unit);
    EXPECT_EQ(indication->unit->mType, PacketDataUnit::Indication);
}

TEST_F(CanPacketAdapterTest, LogLinesCarryTheirLevel)
{
    std::vector<std::string> lines;
    // Level 3 lets through the lines marked 1 as well as those marked 3.
    adapter->setLogHandler([&](const std::string& line) { lines.push_back(line); }, 3);
    ASSERT_EQ(setParameter(canId(1, 2, 0x7E0, false)), PacketDataUnit::Ok);
    put(request(1, 2, {0x2, 0x10}));
    // The order is part of the check: the parameter text, the request, the start and end of the
    // write, then the confirmation. Bytes are printed in hex without padding, so 2 becomes 0x2 and
    // 16 becomes 0x10.
    const std::vector<std::string> expected = {
        std::string("[CAN-1]:Parameter change requests: ") + canId(1, 2, 0x7E0, false),
        "[CAN-1]:Request: Msg ID: 0x7e0, len: 2, data {0x2, 0x10}",
        "[CAN-3]:Calling CAN async write.",
        "[CAN-3]:CAN async send end.",
        "[CAN-1]:Confirmation: Msg ID: 0x7e0, len: 2, data {0x2, 0x10}",
    };
    EXPECT_EQ(lines, expected);
}

struct PairCase
{
    bool canFd;
    // Each length is one its channel can send, since the bus refuses others, such as 9 on CAN FD.
    std::size_t length;
};

// Two adapters on one bus, each keeping a read pending, trade frames both ways.
class CanPacketPair : public ::testing::TestWithParam<PairCase>
{
};

TEST_P(CanPacketPair, ExchangeFramesBothWays)
{
    boost::asio::io_context io;
    InProcessCanBus bus;
    auto testerBridge = boost::make_shared<CanBridge>(io);
    auto deviceBridge = boost::make_shared<CanBridge>(io);
    const bool canFd = GetParam().canFd;
    testerBridge->setAdapter(bus.makeEndpoint("tester", canFd));
    deviceBridge->setAdapter(bus.makeEndpoint("device", canFd));
    // The packet limit has to follow the channel: with 8, the CAN FD cases of 12 and 64 bytes
    // would be refused before reaching the bus.
    auto tester = boost::make_shared<CanPacketAdapter>(testerBridge, canFd ? 64 : 8);
    auto device = boost::make_shared<CanPacketAdapter>(deviceBridge, canFd ? 64 : 8);

    std::vector<Outcome> outcomes;
    const auto record = [&](const boost::system::error_code& code, Unit unit)
    { outcomes.push_back(Outcome{code, std::move(unit), Clock::now()}); };
    // Both ends know the same two directions: tester 0xF1 to device 0x10 on 0x7E0, and back on 0x7E8.
    for (const auto& adapter : {tester, device})
    {
        adapter->asyncPutRequest(parameter(canId(0xF1, 0x10, 0x7E0, false)), record);
        adapter->asyncPutRequest(parameter(canId(0x10, 0xF1, 0x7E8, false)), record);
    }
    // Returns when no work is left, so all parameter requests are answered by then: two adapters
    // with two entries each make 4 outcomes.
    io.run();
    ASSERT_EQ(outcomes.size(), 4u);
    for (const Outcome& outcome : outcomes)
        EXPECT_EQ(outcome.unit->mResult, PacketDataUnit::Ok);

    const std::size_t length = GetParam().length;
    std::optional<Outcome> atDevice, atTester, testerSent, deviceSent;
    const auto into = [&](std::optional<Outcome>& slot)
    {
        // Each handler refers to its own slot, so results can come in any order without being
        // mixed up. The slots must outlive the run below.
        return PacketHandler([&slot](const boost::system::error_code& code, Unit unit)
                             { slot = Outcome{code, std::move(unit), Clock::now()}; });
    };
    // Both reads are started before the writes, so each adapter writes while its own read is
    // pending.
    device->asyncGetIndication(0, into(atDevice));
    tester->asyncGetIndication(0, into(atTester));
    tester->asyncPutRequest(request(0xF1, 0x10, counting(length)), into(testerSent));
    // A constant fill, unlike the counting bytes going the other way, so a frame delivered to the
    // wrong side would show in the data.
    device->asyncPutRequest(request(0x10, 0xF1, std::vector<unsigned char>(length, 0xA5)), into(deviceSent));
    // The first run() ended because the work ran out, and without a restart the second would
    // return at once. It ends by itself because no handler starts a new read.
    io.restart();
    io.run();

    // Pointers are used so that the loop looks at the slots themselves and not at copies. The
    // checks stop the test before the code below reads an empty slot or a null unit.
    for (const auto* slot : {&atDevice, &atTester, &testerSent, &deviceSent})
    {
        ASSERT_TRUE(*slot);
        EXPECT_FALSE((*slot)->code);
        ASSERT_TRUE((*slot)->unit);
    }
    EXPECT_EQ(atDevice->unit->mData, counting(length));
    EXPECT_EQ(atDevice->unit->mSA, 0xF1);
    // Addresses keep the sender's direction: the device sees source 0xF1 and target 0x10 for
    // 0x7E0, and the tester sees the reverse for 0x7E8.
    EXPECT_EQ(atDevice->unit->mTA, 0x10);
    EXPECT_EQ(atTester->unit->mData, std::vector<unsigned char>(length, 0xA5));
    EXPECT_EQ(atTester->unit->mSA, 0x10);
    EXPECT_EQ(atTester->unit->mTA, 0xF1);
    EXPECT_EQ(testerSent->unit->mResult, PacketDataUnit::Ok);
    EXPECT_EQ(testerSent->unit->mSA, 0xF1);
    EXPECT_EQ(deviceSent->unit->mResult, PacketDataUnit::Ok);
}

// Covers the shortest frame, the full classic frame, and on CAN FD a length that classic channels
// share, the next one up and the longest.
INSTANTIATE_TEST_SUITE_P(Lengths, CanPacketPair,
                         ::testing::Values(PairCase{false, 1}, PairCase{false, 8}, PairCase{true, 8},
                                           PairCase{true, 12}, PairCase{true, 64}));
} // namespace
