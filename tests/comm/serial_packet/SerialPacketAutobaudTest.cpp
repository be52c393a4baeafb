/*
 * Drives a SerialPacketAdapter over a scripted port through its auto-baud exchange. Two parameter
 * messages work together: "auto_baud" stores the timing and the characters without sending, and
 * "baudrate" then runs the exchange with what was stored and reports Ok or Error. The number of
 * attempts follows from timeout_ms divided by spacing_ms, and a matching echo ends the exchange
 * early. The tests judge it by the bytes written to the port and by the adapter's log lines.
 */
#include "comm/serial_link/AdapterFixture.h"
#include "comm/serial_packet/SerialPacketAdapter.h"

namespace
{
using namespace linktest;
using std::chrono::milliseconds;

const std::string kBaudrate = R"({"param":"baudrate", "value":115200})";

std::string autobaudJson(int timeoutMs, int spacingMs, int txCode = 65, int rxCode = 65)
{
    return R"({"param":"auto_baud", "value":{"timeout_ms":)" + std::to_string(timeoutMs) + R"(, "spacing_ms":)" +
           std::to_string(spacingMs) + R"(, "tx_code":)" + std::to_string(txCode) + R"(, "rx_code":)" +
           std::to_string(rxCode) + "}}";
}

class SerialPacketAutobaudTest : public AdapterFixture<SerialPacketAdapter>
{
public:
    // The lines that logged() and countLogged() look for need log level 1.
    SerialPacketAutobaudTest() { setLogLevel(1); }

    // A refused parameter still completes without an error code, so the verdict has to be read
    // from mResult.
    PacketDataUnit::PacketDataUnitResult parameterResult(const std::string& json)
    {
        const Outcome outcome = putAndWait(parameter(json));
        EXPECT_FALSE(outcome.code);
        EXPECT_EQ(outcome.unit->mType, PacketDataUnit::ChangeParameterConfirmation);
        return outcome.unit->mResult;
    }

    // The device echoes each sync character with `answer`.
    void echoWith(std::vector<char> answer)
    {
        port->setDevice([this, answer](const std::vector<char>&) { port->deliver(answer); });
    }
};

TEST_F(SerialPacketAutobaudTest, SilentDeviceGetsEveryAttemptThenError)
{
    EXPECT_EQ(parameterResult(autobaudJson(1000, 100)), PacketDataUnit::Ok);
    EXPECT_TRUE(written().empty()) << "storing the settings sends nothing";

    EXPECT_EQ(parameterResult(kBaudrate), PacketDataUnit::Error);
    // 1000 / 100 gives ten attempts with one 'A' each, so the log counts down from 9 remaining.
    EXPECT_EQ(written(), std::vector<char>(10, 'A'));
    for (int remaining = 9; remaining >= 1; --remaining)
        EXPECT_EQ(countLogged("No response to autobaud> Remaining attempts: " + std::to_string(remaining) + "."), 1u);
    EXPECT_EQ(countLogged("Sent autobaud character."), 10u);
    EXPECT_EQ(countLogged("Waiting for autobaud echo."), 10u);
}

TEST_F(SerialPacketAutobaudTest, EchoAtTheFirstAttemptAnswersOk)
{
    // 0x180 does not fit in a byte: its low 8 bits, 0x80, go out. The echo is compared with
    // rx_code, so 'A' (0x41) matches although another byte was sent.
    ASSERT_EQ(parameterResult(autobaudJson(1000, 500, 0x180, 0x41)), PacketDataUnit::Ok);
    echoWith(bytes({'A'}));
    EXPECT_EQ(parameterResult(kBaudrate), PacketDataUnit::Ok);
    EXPECT_EQ(written(), bytes({0x80})) << "only the low 8 bits of the code are sent";
    EXPECT_TRUE(logged("Correct autobaud echo received"));
}

TEST_F(SerialPacketAutobaudTest, WrongCharacterDoesNotUseUpTheAttempt)
{
    // 2000 / 2000 leaves a single attempt, so Ok proves that 'X' and 0xF0 were skipped within it.
    ASSERT_EQ(parameterResult(autobaudJson(2000, 2000)), PacketDataUnit::Ok);
    echoWith(bytes({'X', 0xF0, 'A'}));
    EXPECT_EQ(parameterResult(kBaudrate), PacketDataUnit::Ok);
    EXPECT_EQ(written(), bytes({'A'}));
    EXPECT_TRUE(logged("Invalid autobaud echo: 88."));
    EXPECT_TRUE(logged("Invalid autobaud echo: 240.")) << "the byte prints as a number, not a character";
}

TEST_F(SerialPacketAutobaudTest, BadSettingsAreRefusedAndKeepTheOldOnes)
{
    // These settings differ from the refused ones in both timing and character. Had a refused 1000
    // / 100 message taken hold, ten bytes of 65 would follow instead of one 66.
    ASSERT_EQ(parameterResult(autobaudJson(100, 100, 66, 66)), PacketDataUnit::Ok);
    const std::string refused[] = {
        R"({"param":"auto_baud", "value":{"timeout_ms":1000, "spacing_ms":100, "tx_code":65}})",
        R"({"param":"auto_baud", "value":{"timeout_ms":1000, "spacing_ms":"100", "tx_code":65, "rx_code":65}})",
        R"({"param":"auto_baud", "value":{"timeout_ms":1000.5, "spacing_ms":100, "tx_code":65, "rx_code":65}})",
        R"({"param":"auto_baud", "value":"fast"})",
        autobaudJson(-1000, 100),
        autobaudJson(1000, -100),
        R"({"param":"baudrate", "value":"115200"})",
    };
    for (const std::string& json : refused)
        EXPECT_EQ(parameterResult(json), PacketDataUnit::Error) << json;
    EXPECT_TRUE(written().empty());

    // One attempt of 100 ms with the sync character 66: the settings from before.
    EXPECT_EQ(parameterResult(kBaudrate), PacketDataUnit::Error);
    EXPECT_EQ(written(), bytes({66}));
}

TEST_F(SerialPacketAutobaudTest, ZeroSpacingMakesOneAttemptOfNoTime)
{
    // With spacing 0 there is no quotient to count attempts by; one character still goes out.
    ASSERT_EQ(parameterResult(autobaudJson(1000, 0)), PacketDataUnit::Ok);
    EXPECT_EQ(parameterResult(kBaudrate), PacketDataUnit::Error);
    EXPECT_EQ(written(), bytes({'A'}));
    EXPECT_TRUE(logged("Autobaud transmission timeout."));
}

TEST_F(SerialPacketAutobaudTest, WithoutSettingsOneSyncCharacterIsSent)
{
    EXPECT_EQ(parameterResult(kBaudrate), PacketDataUnit::Error);
    EXPECT_EQ(written(), bytes({0}));
}

TEST_F(SerialPacketAutobaudTest, CancelDuringAutobaudAborts)
{
    // A spacing of 30 s keeps the echo wait from ending by itself before the cancel.
    ASSERT_EQ(parameterResult(autobaudJson(60000, 30000)), PacketDataUnit::Ok);
    Probe baud = put(parameter(kBaudrate));
    // Once the port has been asked to receive, the cancel meets a running exchange. It then ends
    // with kAborted and no unit, unlike a failed exchange, which yields an Error confirmation.
    ASSERT_TRUE(port->waitForReceiveCalls(1));
    adapter->cancel();
    const Outcome outcome = checked(baud.await());
    EXPECT_EQ(outcome.code, kAborted);
    EXPECT_FALSE(outcome.unit);
}
} // namespace
