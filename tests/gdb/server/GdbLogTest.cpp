// The processor's log and the wording of emulator failures.
#include "GdbCommandsFixture.h"

#include <sstream>

namespace gdb_commands_test
{
namespace
{

using ProcessorLog = GdbCommandsTest;

// The first table half covers how the port's text is cleaned up, and the end shows that logging
// uses the same wording.
TEST_F(ProcessorLog, DescribesEmulatorErrorsInOneWording)
{
    // Each carriage return or newline inside the text becomes one space, so "Target\r\nis" keeps
    // two. Blanks and dots at the end shrink to a single full stop, which is added when absent; a
    // text of nothing else counts as no reason.
    const struct
    {
        const char* portText;
        const char* description;
    } cases[] = {
        {"Timeout.\r\n", "Failed to halt target: Timeout."},
        {"", "Failed to halt target: no reason given."},
        {"  ...\n", "Failed to halt target: no reason given."},
        {"Target\r\nis locked...", "Failed to halt target: Target  is locked."},
        {"Line one.\nLine two", "Failed to halt target: Line one. Line two."},
    };
    for (const auto& row : cases)
    {
        port->failOperation("halt", row.portText);
        port->halt();
        EXPECT_EQ(commands.describeEmulatorError("Failed to halt target"), row.description) << row.portText;
    }
    // No new failure is scripted here, so the reason is still the one left by the last row.
    commands.logEmulatorError("Resume failed");
    EXPECT_EQ(log(), (std::vector<std::string>{"Resume failed: Line one. Line two."}));
}

TEST_F(ProcessorLog, KeepsTheOldestLinesWhenFull)
{
    // The last line kept is number 1023, so 1024 fit and the final six of the 1030 are dropped.
    for (int i = 0; i < 1030; ++i)
        commands.log("line " + std::to_string(i));
    const auto lines = log();
    ASSERT_EQ(lines.size(), GdbServerCommands::kLogCapacity);
    EXPECT_EQ(lines.front(), "line 0");
    EXPECT_EQ(lines.back(), "line 1023");
    std::string untouched = "untouched";
    // Fetching the lines above has emptied the log, and a poll that finds nothing must not touch
    // the caller's string.
    EXPECT_FALSE(commands.pollLogEntry(untouched, 0));
    EXPECT_EQ(untouched, "untouched");
}

TEST(ProcessorText, ParsesAndFormatsHexadecimal)
{
    std::uint32_t value = 7;
    EXPECT_TRUE(GdbServerCommands::parseHex("1f", value));
    EXPECT_EQ(value, 31u);
    // "100000000" is all digits but needs 33 bits, so it is refused as an overflow.
    for (const char* bad : {"", "1fz", "x1", "100000000", "1 "})
        EXPECT_FALSE(GdbServerCommands::parseHex(bad, value)) << bad;
    std::string bytes;
    EXPECT_TRUE(GdbServerCommands::hexDecode("4a6b", bytes));
    EXPECT_EQ(bytes, "Jk");
    EXPECT_FALSE(GdbServerCommands::hexDecode("4a6", bytes));
    EXPECT_FALSE(GdbServerCommands::hexDecode("4g", bytes));
    // A refused text leaves the output empty; neither the "Jk" from before nor a half-decoded "J"
    // survives.
    EXPECT_EQ(bytes, "");
    EXPECT_EQ(GdbServerCommands::formatThreadId(1), "00000001");
    std::string text;
    GdbServerCommands::appendByte(text, 0x0a);
    EXPECT_EQ(text, "0a");
}

// Digits alone and every other text read as one formatted stream extraction of an unsigned hexadecimal
// number reads them, whole texts only.
TEST(ProcessorText, ParsesHexadecimalAsAStreamExtractionDoes)
{
    for (const char* text : {"0", "1F", "1f", "ffffffff", "100000000", "000000001f", " 1f", "+1f", "-1", "0x1f",
                             "1f ", "\t7", "g", "1fz", "++1", "fffffffff"})
    {
        std::istringstream stream(text);
        std::uint32_t expected = 0;
        stream >> std::hex >> expected;
        // The order matters: peeking at a stream already at its end may itself set the fail bit.
        // In "1f " the blank is left over, so the text is not whole.
        const bool whole = !stream.fail() && stream.peek() == std::char_traits<char>::eof();
        std::uint32_t value = 12345;
        EXPECT_EQ(GdbServerCommands::parseHex(text, value), whole) << text;
        EXPECT_EQ(value, whole ? expected : 12345u) << text;
    }
}

TEST(ProcessorText, HexBytesAreLowerCasePairsAppended)
{
    std::string bytes;
    ASSERT_TRUE(GdbServerCommands::hexDecode("00FFa5Ab7e", bytes));
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once.
    EXPECT_EQ(bytes, std::string("\x00\xff\xa5\xab\x7e", 5));
    std::string text = "O";
    GdbServerCommands::appendHexBytes(text, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(text, "O00ffa5ab7e");
    GdbServerCommands::appendByte(text, 0xc3);
    EXPECT_EQ(text, "O00ffa5ab7ec3");
}

} // namespace
} // namespace gdb_commands_test
