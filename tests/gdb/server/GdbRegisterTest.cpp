// The register table from the target description, single registers and the register block.
#include "GdbCommandsFixture.h"

namespace gdb_commands_test
{
namespace
{

using Registers = GdbCommandsTest;

// Returns the numbers in table order, so a comparison checks the order of the block as well as its
// members.
std::vector<std::uint32_t> regnums(const GdbServerCommands& commands)
{
    std::vector<std::uint32_t> numbers;
    for (const auto& reg : commands.registers())
        numbers.push_back(reg.regnum);
    return numbers;
}

TEST_F(Registers, BlockOrderIsAscendingRegnumAndTheFirstOfTwoEqualNumbersWins)
{
    describe(R"(<target><feature><reg name="five" regnum="5" bitsize="32"/><reg name="zero" regnum="0" bitsize="16"/>)"
             R"(</feature><feature><reg name="two" regnum="2" bitsize="16"/><reg name="again" regnum="2" bitsize="32"/>)"
             R"(</feature></target>)");
    EXPECT_EQ(regnums(commands), (std::vector<std::uint32_t>{0, 2, 5}));
    EXPECT_EQ(commands.registers()[1].name, "two");
    port->setRegister(0, 0x1234);
    port->setRegister(2, 0xABCD);
    port->setRegister(5, 1);
    // Values travel low byte first, each at its own width: 0x1234 gives 3412, 0xABCD gives cdab
    // and the 32-bit 1 gives 01000000. Had the second register 2 won, its part would be eight
    // digits long.
    EXPECT_EQ(ask("g"), "3412cdab01000000");
}

TEST_F(Registers, WidthsOtherThan16Or32StayOutOfTheBlockAndPReadsFourBytes)
{
    describe(R"(<target><feature><reg name="r0" regnum="0" bitsize="16"/><reg name="b" regnum="8" bitsize="8"/>)"
             R"(<reg name="w" regnum="40" bitsize="64"/><reg name="x" regnum="9"/><reg name="y" regnum="1x" bitsize="32"/>)"
             R"(</feature></target>)");
    // Besides the 8-bit and 64-bit registers, one without a bitsize and one whose number is not
    // wholly decimal are left out.
    EXPECT_EQ(regnums(commands), (std::vector<std::uint32_t>{0}));
    port->setRegister(8, 0x11223344);
    port->setRegister(40, 0x55667788);
    // The number in a p packet is hexadecimal, so p8 is regnum 8 and p28 is regnum 40. Both are
    // still readable although the block omits them.
    EXPECT_EQ(ask("p8"), "44332211");
    EXPECT_EQ(ask("p28"), "88776655");
}

TEST_F(Registers, PairedRegisterTravelsAsTwoPortRegistersLowHalfFirst)
{
    // 65552 is 0x10010. Its halves are the port registers 0x10 and 0x14, which the test fills
    // separately.
    describe(R"(<target><feature><reg name="r0" regnum="0" bitsize="32"/><reg name="d0" regnum="65552" bitsize="64"/>)"
             R"(</feature></target>)");
    EXPECT_EQ(regnums(commands), (std::vector<std::uint32_t>{0}));
    port->setRegister(0x10, 0x89ABCDEF);
    port->setRegister(0x14, 0x01234567);
    EXPECT_EQ(ask("p10010"), "efcdab8967452301");
    port->clearCalls();
    EXPECT_EQ(ask("P10010=1122334455667788"), "OK");
    const auto calls = port->calls();
    std::vector<std::string> writes;
    for (const auto& call : calls)
    {
        if (call.rfind("writeRegister", 0) == 0)
            writes.push_back(call);
    }
    // The first eight digits, 11223344, are the low half and become 0x44332211 in register 0x10;
    // the other eight go to 0x14.
    EXPECT_EQ(writes, (std::vector<std::string>{"writeRegister 10 44332211", "writeRegister 14 88776655"}));
    EXPECT_EQ(ask("P10010=11"), "E01");
    EXPECT_TRUE(contains(log(), "P refused: register 10010 takes 8 bytes, the value has 2 hex digits."));
}

TEST_F(Registers, OnlyPcInCapitalsIsTheProgramCounter)
{
    // The description writes regnum in decimal; -1 from pcRegister() means that the table has no
    // program counter.
    describe(R"(<target><feature><reg name="pc" regnum="3" bitsize="32"/></feature></target>)");
    EXPECT_EQ(commands.pcRegister(), -1);
    describe(kSmallDescription);
    EXPECT_EQ(commands.pcRegister(), 1);
}

TEST_F(Registers, AByteOrderMarkIsSkippedForParsingAndKeptInTheServedDocument)
{
    const std::string description = "\xEF\xBB\xBF" + kSmallDescription;
    describe(description);
    EXPECT_EQ(regnums(commands), (std::vector<std::uint32_t>{0, 1, 2}));
    // The window covers just the three bytes of the mark, and the leading m says that more of the
    // document follows.
    EXPECT_EQ(ask("qXfer:features:read:target.xml:0,3"), "m\xEF\xBB\xBF");
}

TEST_F(Registers, GOneDigitOffChangesNoRegister)
{
    describe(kSmallDescription);
    // r0 (2 bytes), PC and acc (4 bytes each): 20 digits.
    EXPECT_EQ(ask("G" + std::string(19, '1')), "E01");
    EXPECT_EQ(ask("G" + std::string(21, '1')), "E01");
    // The length is checked against the whole block before the first write, so a refused G cannot
    // leave some registers changed.
    EXPECT_EQ(port->countCalls("writeRegister"), 0);
    // The middle field 00010000 is the byte sequence 00 01 00 00, which is 0x100 with the low byte
    // first.
    EXPECT_EQ(ask("G3412" "00010000" "78563412"), "OK");
    EXPECT_EQ(port->registerValue(0), 0x1234u);
    EXPECT_EQ(port->registerValue(1), 0x100u);
    EXPECT_EQ(port->registerValue(2), 0x12345678u);
}

TEST_F(Registers, FailuresAnswerE01WithTheirLogLines)
{
    describe(kSmallDescription);
    port->failOperation("readRegister", "Target is locked.\n");
    EXPECT_EQ(ask("g"), "E01");
    EXPECT_EQ(ask("p1"), "E01");
    // The block read gives up at its first failing register, so only r0 is named. The line break
    // that ends the port's message is cut off in the log.
    EXPECT_EQ(log(), (std::vector<std::string>{"Reading register r0 failed: Target is locked.", "p command failed."}));
    port->setStates({EmuPort::StateError});
    EXPECT_EQ(ask("P1=00000000"), "E01");
    EXPECT_EQ(ask("G" + std::string(20, '0')), "E01");
    EXPECT_EQ(log(), (std::vector<std::string>{"P refused: the target is in an error state.", "P command failed.",
                                               "G refused: the target is in an error state."}));
    // Register reads still fail at this point, so the empty log shows that a malformed number is
    // refused before the port is asked.
    EXPECT_EQ(ask("pzz"), "E01");
    EXPECT_TRUE(log().empty());
}

TEST_F(Registers, WithoutADescriptionTheBlockIsUnsupported)
{
    // With no register table the block has no layout, so g and G are answered as unsupported and
    // not as failed, which would be E01.
    describe("");
    EXPECT_EQ(ask("g"), "");
    EXPECT_EQ(ask("G00"), "");
    // The elements are never closed, so this one fails in the XML parser, whereas the <other/>
    // document below parses and is turned down for its root element.
    describe("<target><feature>");
    EXPECT_EQ(ask("g"), "");
    const auto lines = log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Unable to parse the target description: ", 0), 0u) << lines.back();
    describe("<other/>");
    EXPECT_TRUE(contains(log(), "The target description has no <target> element."));
}

} // namespace
} // namespace gdb_commands_test

namespace gdb_commands_test
{
namespace
{

std::string registersOf(int count)
{
    std::string regs;
    for (int i = 0; i < count; ++i)
        regs += "<reg name=\"r" + std::to_string(i) + "\" regnum=\"" + std::to_string(i) + "\" bitsize=\"32\"/>";
    return "<target><feature>" + regs + "</feature></target>";
}

TEST_F(Registers, HostileDescriptionsLeaveAnAnsweringProcessor)
{
    const std::string deep = "<target>" + std::string(200000, 'x') + "</target>";
    std::string nested;
    for (int i = 0; i < 100000; ++i)
        nested += "<feature>";
    // Each row gives a description and the number of registers that must survive it. 4294967312 is
    // 2^32 + 16, which would pass for a valid width of 16 if it were cut to 32 bits. The last row
    // passes its length, 18, because a string built from the bare literal would end at the
    // embedded zero byte.
    const struct
    {
        std::string description;
        std::size_t registers;
    } cases[] = {
        {"<target><feature><reg name=\"a\" regnum=\"0\" bitsize=\"16\"></feature></target>", 0},
        {"<target><feature><reg name=\"" + std::string(1 << 20, 'n') + "\" regnum=\"0\" bitsize=\"16\"/></feature></target>", 1},
        {"<target><feature><reg name=\"a\" regnum=\"99999999999999999999\" bitsize=\"16\"/></feature></target>", 0},
        {"<target><feature><reg name=\"a\" regnum=\"1\" bitsize=\"4294967312\"/></feature></target>", 0},
        {"<target><feature><reg name=\"a\" regnum=\" 1\" bitsize=\"16\"/></feature></target>", 0},
        {registersOf(5000), 5000},
        {"<target>" + nested, 0},
        {deep, 0},
        {"\xEF\xBB\xBF", 0},
        {std::string("<target>\0<feature>", 18), 0},
    };
    for (const auto& row : cases)
    {
        // One processor takes all the descriptions in turn, so each has to replace the table left
        // by the row before.
        describe(row.description);
        EXPECT_EQ(commands.registers().size(), row.registers) << row.description.substr(0, 80);
        // The content of the reply depends on the row; what counts here is that there is one.
        EXPECT_NE(ask("g"), "<no reply>");
        const auto window = ask("qXfer:features:read:target.xml:0,4");
        ASSERT_FALSE(window.empty());
        // A document window starts with m when more follows and with l when it is the last, even
        // for a description that did not parse.
        EXPECT_NE(std::string("ml").find(window[0]), std::string::npos) << window;
        EXPECT_EQ(ask("qC"), "QC1");
    }
}

} // namespace
} // namespace gdb_commands_test
