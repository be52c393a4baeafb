// The packet table as a debugger meets it: real packets over loopback to an open processor.
#include "GdbCommandsFixture.h"

namespace gdb_commands_test
{
namespace
{

// One exchange of the table test. The reply is compared exactly, and an empty one is the
// protocol's answer for a packet that is not supported.
struct PacketCase
{
    const char* packet;
    const char* reply;
    // The log line the packet leaves; empty: none.
    const char* logLine;
};

// The rows share one session, so each also shows that the row before it left the connection
// answering, even after D and k. An empty reply does not imply a log line: qL, qTStatus and Z5 are
// declined silently, while k and qOffsets are logged as unknown.
const PacketCase kPacketCases[] = {
    {"qSupported", "PacketSize=3f0;qXfer:features:read+;QStartNoAckMode+", ""},
    {"qSupported:multiprocess+;swbreak+", "PacketSize=3f0;qXfer:features:read+;QStartNoAckMode+", ""},
    {"vCont?", "vCont;c;s", ""},
    {"vMustReplyEmpty", "", ""},
    {"Hg0", "OK", ""},
    {"Hg-1", "OK", ""},
    {"Hg1", "OK", ""},
    {"Hc1", "OK", ""},
    {"Hg2", "E01", ""},
    {"Hg", "E01", ""},
    {"qC", "QC1", ""},
    {"qAttached", "0", ""},
    {"qfThreadInfo", "m1", ""},
    {"qsThreadInfo", "l", ""},
    {"!", "OK", ""},
    {"D", "OK", ""},
    {"D;1", "OK", ""},
    {"k", "", "Unknown command: k"},
    {"vCont;t", "", "Unknown command: vCont;t"},
    {"qOffsets", "", "Unknown command: qOffsets"},
    {"qL1160000000000000000", "", ""},
    {"qTStatus", "", ""},
    {"vCont;c:2", "E01", ""},
    {"cz", "E01", ""},
    {"C", "", "Unknown command: C"},
    {"c100", "E01", ""},
    {"Z5,100,2", "", ""},
};

class GdbPacketTableTest : public GdbOpenCommandsTest
{
};

TEST_F(GdbPacketTableTest, AnswersEveryRowAndLogsOnlyTheUnknownPackets)
{
    const auto port = boost::make_shared<ScriptedEmuPort>();
    // A description without "PC": an address on a continue cannot be honoured.
    commands.setTargetMetadata(R"(<target><feature><reg name="r0" regnum="0" bitsize="16"/></feature></target>)",
                               "", "t", "c", {}, 0);
    open(port, true);
    auto client = connect();
    client->stopAcknowledging();
    for (const auto& row : kPacketCases)
    {
        SCOPED_TRACE(row.packet);
        EXPECT_EQ(client->ask(row.packet), row.reply);
        // A marker that is logged tells that everything before it has been logged.
        EXPECT_EQ(client->ask("qMarker"), "");
        ASSERT_TRUE(waitForLogLine("Unknown command: qMarker"));
        // The wait leaves the matched line last in seen, so dropping it leaves what the row itself
        // logged.
        seen.pop_back();
        if (*row.logLine)
        {
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back(), row.logLine);
        }
        else
        {
            EXPECT_TRUE(seen.empty() || seen.back().rfind("Unknown command", 0) != 0) << seen.back();
        }
        seen.clear();
    }
    // The c100 row carries an address but is refused before anything is written to the port.
    EXPECT_EQ(port->countCalls("writeRegister"), 0);
}

TEST_F(GdbPacketTableTest, AdvertisesTheMemoryMapOnlyWhenOneIsSet)
{
    commands.setTargetMetadata("", "<memory-map/>", "t", "c", {}, 0);
    open(boost::make_shared<ScriptedEmuPort>(), true);
    auto client = connect();
    // PacketSize is hexadecimal: 0x3f0 is 1008 bytes. The description feature stays listed
    // although the description set here is empty.
    const std::string features = "PacketSize=3f0;qXfer:features:read+;QStartNoAckMode+;qXfer:memory-map:read+";
    EXPECT_EQ(client->ask("qSupported"), features);
    EXPECT_EQ(client->ask("qSupported:multiprocess+;swbreak+"), features);
}

TEST_F(GdbPacketTableTest, ResetSendsNothingAndStartsNoOtherWork)
{
    const auto port = boost::make_shared<ScriptedEmuPort>();
    open(port, true);
    auto client = connect();
    client->stopAcknowledging();
    // Sent without waiting, because R has no reply. If it produced one, the next ask would read it
    // in place of QC1.
    client->send("R00");
    EXPECT_EQ(client->ask("qC"), "QC1");
    EXPECT_EQ(port->countCalls("reset"), 1);
}

TEST_F(GdbPacketTableTest, ContinueFromAnAddressWritesTheProgramCounterFirst)
{
    const auto port = boost::make_shared<ScriptedEmuPort>();
    commands.setTargetMetadata(kSmallDescription, "", "t", "c", {}, 0);
    open(port, true);
    auto client = connect();
    // A probe that reports a breakpoint stop at once: each continue is answered by its first poll.
    port->setStates({EmuPort::StateBreakpoint});
    const std::string stopped = "T05thread:00000001;";
    EXPECT_EQ(client->ask("c100"), stopped);
    EXPECT_EQ(port->registerValue(1), 0x100u);
    EXPECT_EQ(client->ask("C05;200"), stopped);
    EXPECT_EQ(port->registerValue(1), 0x200u);
    // The signal xx is not hexadecimal, so the whole packet is refused and its address must not
    // reach PC: the last register check still finds 0x200.
    EXPECT_EQ(client->ask("Sxx;300"), "E01");
    EXPECT_EQ(client->ask("vCont;c:1"), stopped);
    EXPECT_EQ(port->registerValue(1), 0x200u);
    // A probe that places no write watchpoints.
    EXPECT_EQ(client->ask("Z2,100,2"), "");
}

TEST_F(GdbPacketTableTest, DocumentBytesThatFrameOrEscapeTravelEscapedInOneWholeFrame)
{
    commands.setTargetMetadata("<target>a*b#c}d$e</target>", "", "t", "c", {}, 0);
    open(boost::make_shared<ScriptedEmuPort>(), true, true);
    auto client = connect();
    client->stopAcknowledging();
    // The opening tag takes offsets 0 to 7, so nine bytes from offset 8 are exactly a*b#c}d$e.
    client->send("qXfer:features:read:target.xml:8,9");
    // Each special byte travels as } followed by the byte XOR 0x20: * (0x2a) becomes 0x0a, #
    // (0x23) becomes 0x03, } becomes ] and $ becomes 0x04. The literal is split because a
    // following b, c or e would be read as one more digit of the hexadecimal escape.
    const std::string payload = "ma}\x0a" "b}\x03" "c}]d}\x04" "e";
    // The four extra bytes are $, # and the two checksum digits.
    EXPECT_EQ(client->raw().read(payload.size() + 4), "$" + payload + "#" + gdbClientFrame(payload).substr(payload.size() + 2));
    EXPECT_EQ(client->ask("qC"), "QC1");
}

} // namespace
} // namespace gdb_commands_test
