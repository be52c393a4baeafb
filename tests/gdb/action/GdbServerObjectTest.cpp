// The server object's parameters and start, and the probe texts with the channels they make.
#include "gdb/action/GdbProbeText.h"
#include "gdb/action/GdbServerImpl.h"
#include "image/JsonParse.h"
#include "torvex/targets/ChipDef.h"
#include "utils/SubprocessRunner.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <fstream>
#include <sstream>

namespace gdb_server_object_cases
{

// The text is read in groups of four hex digits, one 16-bit word for each: 76250001 gives 0x7625
// and 0x0001. An empty text is valid and means no words, while five digits leave an incomplete
// group and fail.
TEST(GdbServerParameters, TrapInstructionTexts)
{
    // Starts with one word, so that the empty text has something to clear.
    std::vector<unsigned short> words{1};
    EXPECT_TRUE(GdbServerImpl::parseTrapInstruction("", words));
    EXPECT_TRUE(words.empty());
    EXPECT_TRUE(GdbServerImpl::parseTrapInstruction("7625", words));
    EXPECT_EQ(words, std::vector<unsigned short>{0x7625});
    EXPECT_TRUE(GdbServerImpl::parseTrapInstruction("76250001", words));
    EXPECT_EQ(words, (std::vector<unsigned short>{0x7625, 0x0001}));
    EXPECT_FALSE(GdbServerImpl::parseTrapInstruction("76250", words));
    EXPECT_TRUE(words.empty());
    EXPECT_FALSE(GdbServerImpl::parseTrapInstruction("7625g625", words));
    EXPECT_TRUE(words.empty()) << "a bad group clears the words parsed before it";
}

TEST(GdbServerParameters, HardwareBreakpointCounts)
{
    // 7 is a value that none of these texts stands for, so a result left unwritten would show.
    int count = 7;
    EXPECT_TRUE(GdbServerImpl::parseHardwareBreakpoints("2", count));
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(GdbServerImpl::parseHardwareBreakpoints("-1", count));
    EXPECT_EQ(count, -1);
    // A word, an empty text, a trailing space and 2^32, which does not fit an int. Each must set
    // the count to 0 and not leave the 7 from before.
    for (const char* bad : {"two", "", "2 ", "4294967296"})
    {
        count = 7;
        EXPECT_FALSE(GdbServerImpl::parseHardwareBreakpoints(bad, count)) << bad;
        EXPECT_EQ(count, 0) << bad;
    }
}

// Boolean text is accepted in capitals too. A known key with a bad value and an unknown key both
// give false, and neither moves the server out of Stopped.
TEST(GdbServerParameters, KeysAndTheirResults)
{
    GdbServerImpl server;
    EXPECT_TRUE(server.setParameter("lau_is_word", "TRUE"));
    EXPECT_TRUE(server.setParameter("is_little_endian", "true"));
    EXPECT_TRUE(server.setParameter("target_description", "<target/>"));
    // Five digits, so the last group is incomplete, as in the trap instruction test above.
    EXPECT_FALSE(server.setParameter("trap_instruction", "12345"));
    EXPECT_FALSE(server.setParameter("num_hardware_breakpoints", "x"));
    EXPECT_FALSE(server.setParameter("bogus", "true"));
    EXPECT_EQ(server.getServerState(), GdbServer::Stopped);
}

TEST(GdbServerStart, WordTargetMustBeLittleEndian)
{
    GdbServerImpl server;
    // The two settings are passed one at a time, and it is startServer that refuses the pair. The
    // failure leaves its reason in the error string and the state at Stopped.
    server.setParameter("lau_is_word", "true");
    server.setParameter("is_little_endian", "false");
    EXPECT_FALSE(server.startServer(0, nullptr));
    EXPECT_EQ(server.getErrorString(), "Only LE supported for 16-bit LAU.");
    EXPECT_EQ(server.getServerState(), GdbServer::Stopped);
}

TEST(GdbServerStart, InstancesAreIndependent)
{
    // Each call makes a new object. The failed start of the first must not put its error text into
    // the second, as shared state would.
    const auto first = GdbServerImpl::getInstance();
    const auto second = GdbServerImpl::getInstance();
    EXPECT_NE(first.get(), second.get());
    first->setParameter("is_little_endian", "false");
    EXPECT_FALSE(first->startServer(0, nullptr));
    EXPECT_EQ(second->getErrorString(), "");
}

// The split is made where a colon is followed by an opening brace, so in the third row the earlier
// colon and ABC123 stay in the probe. The options are not parsed here: the unclosed object counts
// as valid and is handed on as it stands. A stray bracket or brace makes the split fail, with the
// whole text left in probe.
TEST(GdbProbeText, Split)
{
    struct Case
    {
        std::string text;
        bool valid;
        std::string probe;
        std::string options;
    };
    for (const auto& each : std::vector<Case>{
             {"xds110", true, "xds110", ""},
             {"xds110:{\"core\":3}", true, "xds110", "{\"core\":3}"},
             {"xds110:ABC123:{\"ap\":1}", true, "xds110:ABC123", "{\"ap\":1}"},
             {"xds110:{\"core\":3", true, "xds110", "{\"core\":3"},
             {"xds[110", false, "xds[110", ""},
             {"xds110}", false, "xds110}", ""},
         })
    {
        ProbeText text;
        EXPECT_EQ(ProbeText::split(each.text, text), each.valid) << each.text;
        EXPECT_EQ(text.probe, each.probe) << each.text;
        EXPECT_EQ(text.portOptions, each.options) << each.text;
        EXPECT_EQ(text.hasPortOptions, !each.options.empty()) << each.text;
    }
}

// Of the three chips here this is the one with debug_cores, which the xds channel text must carry
// as c29_cores.
const std::string kC29Chip =
    R"({"chip":{"architecture":{"type":"29h850","data_width_bytes":1,"is_little_endian":true},)"
    R"("debug_cores":[1,2,3]}})";
const std::string kC28Chip =
    R"({"chip":{"architecture":{"type":"c28x","data_width_bytes":2,"is_little_endian":true}}})";
const std::string kC240Chip =
    R"({"chip":{"architecture":{"type":"c240","data_width_bytes":2,"is_little_endian":true}}})";
// The two registers give their attributes in different orders, so a lookup that relied on name
// coming first would miss PC.
const std::string kDescription =
    R"(<target><feature name="x"><reg name="r0" regnum="0" bitsize="32"/>)"
    R"(<reg bitsize="32" name="PC" regnum="8"/></feature></target>)";

TEST(GdbProbeText, ChannelsByProbe)
{
    ChipDef c29;
    ASSERT_TRUE(c29.set("target", kC29Chip)) << c29.getLastError();
    ASSERT_EQ(c29.getDebugCores(), (std::vector<int32_t>{1, 2, 3}));

    // The probe name is matched without regard to case but written into the adapter member as
    // given, capitals and suffix included.
    EmuChannel channel = EmuChannel::compose("XDS110:L1234", c29, kDescription);
    EXPECT_EQ(channel.type, EmuAdapterFactory::TiEmu);
    EXPECT_EQ(channel.text, R"(xds:{"adapter":"XDS110:L1234","target":"29h850","c29_cores":[1,2,3]})");

    channel = EmuChannel::compose("sim:x", c29, kDescription);
    EXPECT_EQ(channel.type, EmuAdapterFactory::TiEmu) << "only the whole name selects the simulator";
    EXPECT_EQ(channel.text.rfind(R"(xds:{"adapter":"sim:x",)", 0), 0u) << channel.text;

    // A probe with this prefix is passed through unchanged: no JSON is put around it, and neither
    // chip nor cores are added.
    channel = EmuChannel::compose("Custom:my-board", c29, kDescription);
    EXPECT_EQ(channel.type, EmuAdapterFactory::TiEmu);
    EXPECT_EQ(channel.text, "Custom:my-board");

    channel = EmuChannel::compose("SIM", c29, kDescription);
    EXPECT_EQ(channel.type, EmuAdapterFactory::SimEmu);
    rapidjson::Document document;
    // Skips the four characters of sim: and parses the rest. The chip definition is itself JSON
    // held in a string member, so comparing it after parsing undoes the escaping.
    ASSERT_TRUE(parseJsonObject(document, channel.text.substr(4))) << channel.text;
    EXPECT_EQ(channel.text.rfind("sim:{\"chip\":\"", 0), 0u);
    EXPECT_EQ(document["chip"].GetString(), c29.getDefinition());
    // The regnum of PC in kDescription.
    EXPECT_EQ(document["pc_register"].GetInt(), 8);

    ChipDef c28;
    ASSERT_TRUE(c28.set("target", kC28Chip));
    channel = EmuChannel::compose("xds110", c28, "");
    EXPECT_EQ(channel.text, R"(xds:{"adapter":"xds110","target":"c28x"})") << "no cores, no member";
    // With no description there is no program counter to look up, so the member is left out and
    // not written as -1.
    channel = EmuChannel::compose("sim", c28, "");
    EXPECT_EQ(channel.text.find("pc_register"), std::string::npos);
}

// The answers follow the chip type and not the width of its unit: c28x and c240 both have two-byte
// units, yet c240 gets no description file and no trap.
TEST(GdbProbeText, DescriptionAndTrapPerChip)
{
    ChipDef c29;
    ChipDef c28;
    ChipDef c240;
    ASSERT_TRUE(c29.set("target", kC29Chip));
    ASSERT_TRUE(c28.set("target", kC28Chip));
    ASSERT_TRUE(c240.set("target", kC240Chip));
    EXPECT_EQ(gdbDescriptionFileName(c29), "c29xx.xml");
    EXPECT_FALSE(isTrapCapable(c29));
    EXPECT_EQ(gdbDescriptionFileName(c28), "c28xx.xml");
    EXPECT_TRUE(isTrapCapable(c28));
    EXPECT_EQ(gdbDescriptionFileName(c240), "");
    EXPECT_FALSE(isTrapCapable(c240));
}

TEST(GdbProbeText, ProgramCounterRegister)
{
    EXPECT_EQ(programCounterRegister(kDescription), 8);
    EXPECT_EQ(programCounterRegister(R"(<reg name="pc" regnum="3"/>)"), -1) << "the name is exact";
    EXPECT_EQ(programCounterRegister(R"(<reg name="PC" bitsize="32"/>)"), -1);
    EXPECT_EQ(programCounterRegister(R"(<reg name="PC" regnum="4294967296"/>)"), -1);
    // The largest 32-bit number is still accepted, while one more, in the line above, gives -1.
    // The result has to be wider than 32 bits, or this value would be the same as the -1 for not
    // found.
    EXPECT_EQ(programCounterRegister(R"(<reg name="PC" regnum="4294967295"/>)"), 4294967295LL);
}

} // namespace gdb_server_object_cases

namespace gdb_server_object_cases
{

// The shipped descriptions: well-formed to xmllint, naming the architecture from which a client takes the
// unit, and what the command processor makes of them.
TEST(GdbShippedDescriptions, WellFormedWithAProgramCounter)
{
    // The register count and the architecture are pinned for each file, so a change to a shipped
    // description has to be matched here.
    struct Case
    {
        const char* file;
        std::size_t blockRegisters;
        const char* architecture;
    };
    for (const Case& each : {Case{"c28xx.xml", 30, "tms320c28xx"}, Case{"c29xx.xml", 68, "tms320c29xx"}})
    {
        const std::string path = std::string(TVX_SOURCE_DIR) + "/targets/gdb/" + each.file;
        // A true result from run() says no more than that xmllint was run; its verdict on the file
        // is the exit code checked below. With --nonet it fetches nothing over the network.
        subprocess::SubprocessRunner::Result result;
        ASSERT_TRUE(subprocess::SubprocessRunner::run("/usr/bin/xmllint", {"--noout", "--nonet", path}, "", 60000,
                                                      result, nullptr, ""));
        EXPECT_EQ(result.exitCode, 0) << result.stderrText;

        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // Compared as raw text, line break and two-space indent included, so even reformatting the
        // head of the file fails here.
        EXPECT_NE(text.str().find(std::string("<target version=\"1.0\">\n  <architecture>") + each.architecture +
                                  "</architecture>\n"),
                  std::string::npos)
            << each.file;
        GdbServerCommands commands;
        commands.setTargetMetadata(text.str(), "", "", "", {}, 0);
        EXPECT_EQ(commands.registers().size(), each.blockRegisters) << each.file;
        EXPECT_GE(commands.pcRegister(), 0) << each.file;
        // These characters have a meaning of their own in the GDB remote protocol: # and $ frame a
        // packet, } escapes and * marks a run length.
        for (const auto& reg : commands.registers())
            EXPECT_EQ(reg.name.find_first_of("#$}*"), std::string::npos) << reg.name;
        // Two separate readers, the probe text's lookup and the command processor, must find the
        // same program counter.
        EXPECT_EQ(programCounterRegister(text.str()), commands.pcRegister());
    }
    // The C29 pairs: XA2 is A2 (regnum 8) and A3 (12).
    std::ifstream in(std::string(TVX_SOURCE_DIR) + "/targets/gdb/c29xx.xml", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // 65544 is 65536 + 8, so the low 16 bits hold the regnum of A2, the first register of the
    // pair.
    EXPECT_NE(text.str().find(R"(<reg name="XA2" bitsize="64" regnum="65544"/>)"), std::string::npos);
    EXPECT_NE(text.str().find(R"(<reg name="A3" bitsize="32" regnum="12"/>)"), std::string::npos);
}

} // namespace gdb_server_object_cases
