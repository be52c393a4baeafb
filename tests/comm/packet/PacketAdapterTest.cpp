/*
 * Checks the parts that packet adapters share: the levelled log, the adapter's display name, the
 * parsing and answering of parameter messages, and the base class defaults. A parameter message
 * runs through a list of rules, where kind is tested first and the rule's own function then
 * decides; the outcome is posted back as a confirmation. The log and name checks need no
 * io_context, while confirmations and cancel take effect only when the context is polled.
 */
#include "comm/packet/PacketAdapter.h"

#include "comm/packet/LinkLog.h"
#include "comm/packet/ParameterMessage.h"
#include "comm/support/ScriptedPacketAdapter.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

TEST(LinkLog, DeliversOnlyAdmittedLevelsBehindTheTag)
{
    // A message passes when its level is not above the owner's. In the tag, %1% takes the
    // message's level and not the owner's: owner 3 with message 1 gives [NONET1]. An empty tag
    // leaves the text as it is.
    struct Case
    {
        const char* name;
        std::string tag;
        int ownerLevel;
        int messageLevel;
        std::vector<std::string> expected;
    } cases[] = {
        {"level above the owner's", "[RA%1%]:%2%", 1, 2, {}},
        {"tagged with the message's level", "[RA%1%]:%2%", 2, 2, {"[RA2]:Canceled"}},
        {"lower level passes", "[NONET%1%]:%2%", 3, 1, {"[NONET1]:Canceled"}},
        {"untagged passes unchanged", "", 1, 1, {"Canceled"}},
        {"level 0 delivers nothing", "[RA%1%]:%2%", 0, 1, {}},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> lines;
        LinkLog log(c.tag);
        log.setLogHandler([&lines](std::string line) { lines.push_back(line); }, c.ownerLevel);
        // admits() has to agree with what log() then does, so callers can ask it first and skip
        // building a costly line.
        EXPECT_EQ(log.admits(c.messageLevel), !c.expected.empty()) << c.name;
        log.log("Canceled", c.messageLevel);
        EXPECT_EQ(lines, c.expected) << c.name;
    }
    // Without a handler even level 0 is not admitted, and logging is quietly dropped instead of
    // calling an empty sink.
    LinkLog withoutSink("[RA%1%]:%2%");
    EXPECT_FALSE(withoutSink.admits(0));
    withoutSink.log("dropped", 0);
}

TEST(PacketAdapterName, WrapsThePortNameOrTheCancellationText)
{
    EXPECT_EQ(packetAdapterName("RaPacket", std::string("/dev/ttyUSB0")), "RaPacket(/dev/ttyUSB0)");
    EXPECT_EQ(packetAdapterName("RaPacket", std::nullopt), "RaPacket(Canceled/destroyed adapter.)");
    // An empty type name drops the parentheses too, leaving the bare port name or the bare
    // cancellation text.
    EXPECT_EQ(packetAdapterName("", std::string("can0")), "can0");
    EXPECT_EQ(packetAdapterName("", std::nullopt), "Canceled/destroyed adapter.");
}

TEST(ParameterMessage, AcceptsOnlyKnownParametersOfTheRightKind)
{
    std::vector<std::string> applied;
    bool portAccepts = true;
    // Builds a rule function that notes its name and returns the current portAccepts. That flag is
    // captured by reference, so changing it later alters rules that already exist.
    auto record = [&](const char* name)
    {
        return [&applied, &portAccepts, name](const rapidjson::Value&)
        {
            applied.push_back(name);
            return portAccepts;
        };
    };
    const std::vector<ParameterRule> rules = {
        {"baudrate", ParameterKind::Integer, record("baudrate")}, {"mode", ParameterKind::String, record("mode")},
        {"buson", ParameterKind::Boolean, record("buson")},       {"buffer", ParameterKind::Array, record("buffer")},
        {"settings", ParameterKind::Object, record("settings")},
    };
    // The refused rows go through the checks in turn: text that is not JSON, a root that is not an
    // object, a missing or non-string param, a missing value, an unknown name, and a value of the
    // wrong kind. Integer admits -1 but not 1.5 or a quoted number; range is left to the rule.
    struct Case
    {
        const char* payload;
        bool accepted;
    } cases[] = {
        {R"({"param":"baudrate", "value":115200})", true},
        {R"({"param":"baudrate", "value":-1})", true},
        {R"({"param":"mode", "value":"raw"})", true},
        {R"({"param":"buson", "value":false})", true},
        {R"({"param":"buffer", "value":[1, 2]})", true},
        {R"({"param":"settings", "value":{}})", true},
        {"not json", false},
        {"", false},
        {R"(["param", "baudrate"])", false},
        {R"({"value":115200})", false},
        {R"({"param":7, "value":115200})", false},
        {R"({"param":"baudrate"})", false},
        {R"({"param":"parity", "value":1})", false},
        {R"({"param":"baudrate", "value":"115200"})", false},
        {R"({"param":"baudrate", "value":1.5})", false},
        {R"({"param":"mode", "value":1})", false},
        {R"({"param":"buson", "value":1})", false},
        {R"({"param":"buffer", "value":{}})", false},
        {R"({"param":"settings", "value":[]})", false},
    };
    for (const auto& c : cases)
    {
        applied.clear();
        EXPECT_EQ(applyParameterMessage(c.payload, rules), c.accepted) << c.payload;
        EXPECT_EQ(applied.size(), c.accepted ? 1u : 0u) << "nothing changes on a refused message: " << c.payload;
    }
    // The same message was accepted above. A known name and the right kind are not enough: the
    // rule's false becomes the result.
    portAccepts = false;
    EXPECT_FALSE(applyParameterMessage(R"({"param":"baudrate", "value":115200})", rules));
}

TEST(ParameterMessage, ValueReachesTheRule)
{
    unsigned int baudrate = 0;
    const std::vector<ParameterRule> rules = {{"baudrate", ParameterKind::Integer,
                                               [&](const rapidjson::Value& v)
                                               {
                                                   // The Integer kind also lets negative numbers
                                                   // through, so the rule must test IsUint() before
                                                   // GetUint(), which is only valid for an unsigned
                                                   // value. With -5 it returns false early and baudrate
                                                   // keeps 57600.
                                                   if (!v.IsUint())
                                                   {
                                                       return false;
                                                   }
                                                   baudrate = v.GetUint();
                                                   return true;
                                               }}};
    EXPECT_TRUE(applyParameterMessage(R"({"param":"baudrate","value":57600})", rules));
    EXPECT_EQ(baudrate, 57600u);
    EXPECT_FALSE(applyParameterMessage(R"({"param":"baudrate","value":-5})", rules));
    EXPECT_EQ(baudrate, 57600u);
}

TEST(ParameterMessage, AnswerIsAPostedConfirmationAddressedLikeTheRequest)
{
    boost::asio::io_context io;
    auto request = PacketDataUnit::getSharedInstance(PacketDataUnit::ChangeParameterRequest,
                                                     std::string(R"({"param":"x","value":1})"), 3, 9);
    for (bool accepted : {true, false})
    {
        int calls = 0;
        // Starts as a failure so that the clear code checked below must come from the handler.
        boost::system::error_code code = boost::asio::error::fault;
        boost::shared_ptr<PacketDataUnit> answer;
        postParameterConfirmation(io, *request, accepted,
                                  [&](const boost::system::error_code& c, boost::shared_ptr<PacketDataUnit> u)
                                  {
                                      ++calls;
                                      code = c;
                                      answer = u;
                                  });
        EXPECT_EQ(calls, 0) << "never called inside the operation";
        // A context that has run out of work is stopped, and poll() would then return without
        // running anything. The second turn of the loop needs the restart for its handler to run.
        io.restart();
        io.poll();
        ASSERT_EQ(calls, 1);
        EXPECT_FALSE(code);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->mType, PacketDataUnit::ChangeParameterConfirmation);
        // A refusal shows in the unit's result, not in the error code, which is clear both times.
        // TA 3 and SA 9 are copied from the request, not swapped.
        EXPECT_EQ(answer->mResult, accepted ? PacketDataUnit::Ok : PacketDataUnit::Error);
        EXPECT_EQ(answer->mTA, 3);
        EXPECT_EQ(answer->mSA, 9);
        EXPECT_TRUE(answer->mData.empty());
    }
}

TEST(PacketAdapter, SharedDefaultsAndCancelledName)
{
    boost::asio::io_context io;
    ScriptedPacketAdapter adapter(io, true, 2048, "ttyS7");
    // The calls go through the base class, whose defaults do nothing: out-of-band bytes are
    // dropped, console output is empty and no request appears.
    PacketAdapter& packets = adapter;
    packets.setConsoleCapture(true);
    packets.sendOutOfBand('\x03');
    EXPECT_EQ(packets.takeConsoleOutput(), "");
    EXPECT_TRUE(adapter.requests().empty());

    int first = -1;
    int second = -1;
    packets.getErrorCounters(&first, &second);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);

    EXPECT_EQ(packets.getAdapterName(), "Scripted(ttyS7)");
    packets.cancel();
    EXPECT_FALSE(packets.isCanceled()) << "cancel only posts its step";
    // Runs the posted cancel step. Only after it do isCanceled() and the name change, so a caller
    // that has just cancelled still sees the old state.
    io.poll();
    EXPECT_TRUE(packets.isCanceled());
    EXPECT_EQ(packets.getAdapterName(), "Scripted(Canceled/destroyed adapter.)");
}
