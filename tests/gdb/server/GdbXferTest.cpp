// The target description and the memory map served in qXfer windows.
#include "GdbCommandsFixture.h"

namespace gdb_commands_test
{
namespace
{

using Xfer = GdbCommandsTest;

// One row of the table: the window is "offset,length" in hexadecimal, and the expected reply
// starts with 'm' when more of the document follows, 'l' when it ends here, or is an error.
struct WindowCase
{
    std::string document;
    std::string window;
    std::string reply;
};

// Covers a window that stops short, one that fits exactly, offsets at and past the end, trimming
// of surrounding blanks, refused windows and escaping.
TEST(XferWindow, CutsTheTrimmedDocumentIntoWindows)
{
    const std::string forty(40, 'a');
    const std::string sixteen = "0123456789abcdef";
    // Window "0,10" is 16 bytes: of forty that leaves a rest ('m'), of sixteen nothing ('l').
    // Offset 0xe leaves only "ef". An escaped byte is '}' and the byte XOR 0x20, so '*' (0x2a)
    // becomes 0x0a; the literals are split because "\x0ab" would be read as one longer hexadecimal
    // escape.
    const WindowCase cases[] = {
        {forty, "0,10", "m" + std::string(16, 'a')},
        {sixteen, "0,10", "l" + sixteen},
        {sixteen, "10,10", "l"},
        {sixteen, "ff,1", "l"},
        {sixteen, "e,10", "lef"},
        {"  \n" + sixteen + "\r\n", "0,2", "m01"},
        {sixteen, "0,", "E01"},
        {sixteen, "x,1", "E01"},
        {sixteen, "100000000,1", "E01"},
        {sixteen, "0,1,2", "E01"},
        // The frame's special bytes travel escaped; offsets and lengths count document bytes.
        {"a*b#c}d$e", "0,9", "la}\x0a" "b}\x03" "c}]d}\x04" "e"},
        {"a*b#c}d$e", "1,2", "m}\x0a" "b"},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.document + " @ " + row.window);
        EXPECT_EQ(GdbServerCommands::serveXfer(row.document, row.window), row.reply);
    }
}

// The escaped reply read back as the protocol prescribes: '}' then the byte XOR 0x20.
std::string unescape(const std::string& reply)
{
    std::string bytes;
    // The index moves on past the byte after '}', so that byte is not copied twice; a '}' at the
    // very end has no partner and stays as it is.
    for (std::size_t i = 0; i < reply.size(); ++i)
        bytes.push_back(reply[i] == '}' && i + 1 < reply.size() ? static_cast<char>(reply[++i] ^ 0x20) : reply[i]);
    return bytes;
}

TEST_F(Xfer, ServesTheStoredDescriptionByteForByteWithAnnexAndWindowChecks)
{
    // The register name holds all four escaped characters, so some windows come back longer than
    // the seven document bytes they cover.
    const std::string description = "<target><feature><reg name=\"a*b#c}d$e\" regnum=\"0\" bitsize=\"16\"/>"
                                    "</feature></target>";
    describe(description);
    EXPECT_EQ(commands.registers().at(0).name, "a*b#c}d$e");
    std::string served;
    // The offset advances by document bytes, not by reply bytes; only the 'l' reply ends the loop.
    for (std::size_t offset = 0;; offset += 7)
    {
        char window[32];
        std::snprintf(window, sizeof window, "%zx,7", offset);
        const auto reply = ask(std::string("qXfer:features:read:target.xml:") + window);
        // substr(1) and reply[0] below need at least the marker byte.
        ASSERT_FALSE(reply.empty());
        served += unescape(reply.substr(1));
        if (reply[0] == 'l')
            break;
        ASSERT_EQ(reply[0], 'm');
    }
    EXPECT_EQ(served, description);
    // A foreign annex gives E00, while a missing or malformed window, or a map that was not
    // stored, gives E01.
    EXPECT_EQ(ask("qXfer:features:read:core.xml:0,10"), "E00");
    EXPECT_EQ(ask("qXfer:features:read:target.xml"), "E01");
    EXPECT_EQ(ask("qXfer:features:read:target.xml:0;10"), "E01");
    EXPECT_EQ(ask("qXfer:memory-map:read::0,10"), "E01");
}

TEST_F(Xfer, APortThatOffersADescriptionIsServedWhileRegistersComeFromTheStoredOne)
{
    describe(kSmallDescription);
    port->setInfo("target.xml", "<target/>");
    EXPECT_EQ(ask("qXfer:features:read:target.xml:0,100"), "l<target/>");
    EXPECT_EQ(commands.registers().size(), 3u);
    // An empty text from the port counts as no offer, so the stored description is served again;
    // with that emptied too, the request fails.
    port->setInfo("target.xml", "");
    EXPECT_EQ(ask("qXfer:features:read:target.xml:0,8"), "m" + kSmallDescription.substr(0, 8));
    describe("");
    EXPECT_EQ(ask("qXfer:features:read:target.xml:0,8"), "E01");
}

TEST_F(Xfer, ServesTheMemoryMapWhateverTheAnnex)
{
    describe("", "<memory-map><memory type=\"ram\" start=\"0\" length=\"0x100\"/></memory-map>");
    // 0xb is 11, the exact length of "<memory-map", and more follows, hence 'm'.
    EXPECT_EQ(ask("qXfer:memory-map:read::0,b"), "m<memory-map");
    EXPECT_EQ(ask("qXfer:memory-map:read:any:0,1000").substr(0, 2), "l<");
}

} // namespace
} // namespace gdb_commands_test
