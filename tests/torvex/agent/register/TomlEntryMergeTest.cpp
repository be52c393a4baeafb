// The Codex host's TOML file: the entry's text, appending and replacing its table as text, and the files
// that are refused untouched.
#include "RegisterTestSupport.h"

#include "torvex/agent/register/HostConfigFiles.h"
#include "torvex/agent/register/TomlEntryMerge.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

using namespace registertest;
namespace fs = boost::filesystem;

namespace {

// Ends with one line feed and holds no blank line, so a test that expects a gap before or after
// the table adds it itself. It has to stay equal to what makeTomlEntry gives for kPlainExecutable,
// since the merge tests compare whole files with it.
const std::string kEntry = "[mcp_servers.torvex]\ncommand = \"/opt/torvex/bin/tvx-agent\"\nargs = [\"mcp\"]\n";

class TomlEntryMergeTest : public ::testing::Test
{
protected:
    // Must stay declared before the two paths: members are initialised in declaration order and
    // both are built from it.
    TemporaryDirectory directory;
    const fs::path file = directory / "config.toml";
    // Its presence after a run tells whether the merge replaced an existing file, so a test that
    // runs twice has to remove it in between.
    const fs::path backup = directory / "config.toml.torvex.bak";

    // Fixes the file and lets most tests leave out the executable; error and changed pass straight
    // through to the caller.
    bool merge(std::string& error, bool& changed, const std::string& executable = kPlainExecutable)
    {
        return hostconfig::mergeTomlEntry(error, file, executable, changed);
    }
};

} // namespace

// Without the C++ escapes the input is C:\x "y" and the line in the file reads command = "C:\\x
// \"y\"": each backslash and each quote gains one backslash.
TEST(TomlTextTest, TheEntryIsABasicStringWithBackslashesAndQuotesEscaped)
{
    EXPECT_EQ("[mcp_servers.torvex]\ncommand = \"C:\\\\x \\\"y\\\"\"\nargs = [\"mcp\"]\n",
        hostconfig::makeTomlEntry("C:\\x \"y\""));
}

// An entry can exist without being current. Being current takes exactly this command string and an
// args array of just "mcp"; a further key such as env does not matter. A torvex value that is no
// table still counts as an entry, while mcp_servers = 1 holds none and must not upset the lookup.
TEST(TomlTextTest, ReadsTheEntryAsItIs)
{
    struct Case
    {
        const char* text;
        bool hasEntry;
        bool current;
    };
    const Case cases[] = {
        {"", false, false},
        {"[mcp_servers.other]\ncommand = \"x\"\n", false, false},
        {"[mcp_servers.torvex]\ncommand = \"/opt/torvex/bin/tvx-agent\"\nargs = [\"mcp\"]\n", true, true},
        {"[mcp_servers.torvex]\ncommand = \"/opt/torvex/bin/tvx-agent\"\nargs = [\"mcp\"]\nenv = { A = \"1\" }\n", true,
            true},
        {"[mcp_servers.torvex]\ncommand = \"/opt/torvex/bin/tvx-agent\"\n", true, false},
        {"[mcp_servers.torvex]\ncommand = \"/opt/torvex/bin/tvx-agent\"\nargs = [\"mcp\", \"x\"]\n", true, false},
        {"[mcp_servers.torvex]\ncommand = \"/opt/torvex/bin/tvx-agent\"\nargs = \"mcp\"\n", true, false},
        {"[mcp_servers.torvex]\ncommand = 1\nargs = [\"mcp\"]\n", true, false},
        {"mcp_servers = { torvex = 1 }\n", true, false},
        {"mcp_servers = 1\n", false, false},
    };
    for (const Case& c : cases)
    {
        toml::value document;
        std::string description;
        ASSERT_TRUE(hostconfig::parseTomlText(c.text, "t.toml", document, description)) << c.text << description;
        EXPECT_EQ(c.hasEntry, hostconfig::tomlHasEntry(document)) << c.text;
        EXPECT_EQ(c.current, hostconfig::tomlEntryIsCurrent(document, kPlainExecutable)) << c.text;
    }
}

// The depth limit has to work on the raw text, because a recursive reader would use up its stack
// on inputs like these. Unclosed and closed arrays, inline tables, dotted keys and table headers
// each count as nesting.
TEST(TomlTextTest, DeepNestingIsRefusedBeforeTheReaderDescends)
{
    const std::string deep[] = {
        "a = " + std::string(100000, '['),
        "a = " + std::string(100000, '[') + std::string(100000, ']'),
        "a = " + [] {
            std::string text;
            for (int i = 0; i < 50000; ++i)
                text += "{b=";
            return text;
        }(),
        [] {
            std::string key = "a";
            for (int i = 0; i < 100000; ++i)
                key += ".a";
            return key + " = 1";
        }(),
        "[" + std::string(40, 'a') + [] {
            // The header has one bare part of 40 letters and 40 quoted parts, 41 in all and so
            // above 32; quoted parts must count like bare ones.
            std::string dots;
            for (int i = 0; i < 40; ++i)
                dots += ".\"q\"";
            return dots;
        }() + "]",
    };
    for (const std::string& text : deep)
    {
        toml::value document;
        std::string description;
        EXPECT_FALSE(hostconfig::parseTomlText(text, "t.toml", document, description));
        // The unclosed inputs are syntax errors too, so getting this very text for each of them
        // shows that the depth was judged first.
        EXPECT_EQ("the text nests deeper than 32 levels", description);
    }
    // Many values on one long line would take the reader minutes; one value per line it reads at once.
    std::string oneLine = "a = [";
    // Both arrays hold the same 10000 ones and end in a trailing comma, which TOML allows, so the
    // line layout is the only difference between the refused and the accepted text.
    std::string perLine = "a = [\n";
    for (int i = 0; i < 10000; ++i)
    {
        oneLine += "1, ";
        perLine += "1,\n";
    }
    toml::value values;
    std::string why;
    EXPECT_FALSE(hostconfig::parseTomlText(oneLine + "]\n", "t.toml", values, why));
    EXPECT_EQ("a line holds too many values to read in reasonable time; give long arrays one value per line", why);
    EXPECT_TRUE(hostconfig::parseTomlText(perLine + "]\n", "t.toml", values, why)) << why;
    // One string of 65536 characters on a single line is accepted: the limit counts values, not
    // characters.
    EXPECT_TRUE(hostconfig::parseTomlText("s = \"" + std::string(1 << 16, 'x') + "\"\n", "t.toml", values, why)) << why;

    // Brackets, quotes and dots inside strings and comments are no nesting.
    toml::value document;
    // Each run is 100 characters long, well above 32, so counting any one of them would refuse the
    // text. The escaped quote after the dots must not end its string early, and the dot in 1.5
    // separates no keys.
    std::string description;
    EXPECT_TRUE(hostconfig::parseTomlText("# " + std::string(100, '[') + "\na = \"" + std::string(100, '[')
            + "\"\nb = '''\n" + std::string(100, '{') + "'''\nc = \"" + std::string(100, '.') + "\\\"\"\nd = 1.5\n",
        "t.toml", document, description))
        << description;
}

// The old text is kept and one blank line set before the table: a text that ends in a line feed
// gains one more, a text without gains two. A missing or empty file gets the table alone, with no
// blank line on top.
TEST_F(TomlEntryMergeTest, AppendsTheTableAfterOneOrTwoLineFeeds)
{
    struct Case
    {
        const char* old; // nullptr: no file
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, kEntry},
        {"", kEntry},
        {"model = \"m\"\n", "model = \"m\"\n\n" + kEntry},
        {"model = \"m\"", "model = \"m\"\n\n" + kEntry},
        {"# just a comment\n[mcp_servers.other]\ncommand = \"o\"\n",
            "# just a comment\n[mcp_servers.other]\ncommand = \"o\"\n\n" + kEntry},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.old != nullptr ? c.old : "no file");
        // Also removes the backup of the previous row, which the check for a backup below relies
        // on.
        startFrom(file, c.old);
        std::string error;
        bool changed = false;
        ASSERT_TRUE(merge(error, changed)) << error;
        EXPECT_TRUE(changed);
        EXPECT_EQ(c.expected, readFile(file));
        // An empty file is still a file and gets a backup; only the row without a file expects
        // none.
        EXPECT_EQ(c.old != nullptr, fs::exists(backup));
        EXPECT_EQ(R"({"args":["mcp"],"command":"/opt/torvex/bin/tvx-agent"})", pythonEntry(file, "mcp_servers"));
    }
}

// The old header is indented, quotes its last key and ends in blanks and CR LF, yet it names the
// same table and must be found. The comment inside the table goes with it; the blank line before
// the next header, that header's tab and its comment stay byte for byte.
TEST_F(TomlEntryMergeTest, ReplacesExactlyTheTableBetweenTwoOthers)
{
    const std::string old = "# my settings\n"
                            "model = \"m\" # the default\n"
                            "\n"
                            "[mcp_servers.before]\n"
                            "command = \"b\"\n"
                            "\n"
                            "  [mcp_servers.\"torvex\"]  \r\n"
                            "# the old one\n"
                            "command = \"/old/tvx-agent\"\n"
                            "args = [\"mcp\"]\n"
                            "\n"
                            "\t[mcp_servers.after] # keep\n"
                            "command = \"a\"\n";
    writeFile(file, old);
    std::string error;
    bool changed = false;
    ASSERT_TRUE(merge(error, changed)) << error;
    EXPECT_TRUE(changed);
    EXPECT_EQ("# my settings\n"
              "model = \"m\" # the default\n"
              "\n"
              "[mcp_servers.before]\n"
              "command = \"b\"\n"
              "\n"
            + kEntry
            + "\n"
              "\t[mcp_servers.after] # keep\n"
              "command = \"a\"\n",
        readFile(file));
    EXPECT_EQ(old, readFile(backup));
    EXPECT_EQ(R"({"args":["mcp"],"command":"/opt/torvex/bin/tvx-agent"})", pythonEntry(file, "mcp_servers"));

    // Registered now: a second run changes nothing.
    const std::string merged = readFile(file);
    // Removed so that a backup found after the second run could only come from that run.
    fs::remove(backup);
    ASSERT_TRUE(merge(error, changed)) << error;
    // The flag still holds true from the first run, so the merge has to clear it itself.
    EXPECT_FALSE(changed);
    EXPECT_EQ(merged, readFile(file));
    EXPECT_FALSE(fs::exists(backup));
}

// The path holds an apostrophe, double quotes and backslashes, which rules out a TOML literal
// string in single quotes. Python's reader undoes the escapes, so the check does not depend on the
// parser the merge uses.
TEST_F(TomlEntryMergeTest, APathWithBackslashesAndQuotesReadsBackUnchanged)
{
    const std::string executable = "/opt/it's \"odd\"\\dir\\tvx-agent";
    writeFile(file, "[other]\nx = 1");
    std::string error;
    bool changed = false;
    ASSERT_TRUE(merge(error, changed, executable)) << error;
    EXPECT_EQ(R"({"args":["mcp"],"command":"/opt/it's \"odd\"\\dir\\tvx-agent"})", pythonEntry(file, "mcp_servers"));
}

TEST_F(TomlEntryMergeTest, RefusesWhatItCannotRewrite)
{
    // Starts with a blank because it follows the quoted path directly.
    const std::string cannot = " defines mcp_servers.torvex in a form this tool cannot rewrite; edit it by hand.";
    struct Case
    {
        const char* name;
        std::string old;
        std::string error; // after the quoted path; empty: starts with the invalid-TOML text
    };
    // The first four rows are valid TOML that defines the entry in some other way than a header
    // alone on its line. In the row "table end in a string" a cut at [zz] would leave b =
    // '''...''' behind, which still parses, so checking that the result is valid TOML is not
    // enough to catch it.
    const Case cases[] = {
        {"inline table", "[mcp_servers]\ntorvex = { command = \"x\" }\n", cannot},
        {"dotted keys", "[mcp_servers]\ntorvex.command = \"x\"\n", cannot},
        {"top-level dotted keys", "mcp_servers.torvex.command = \"x\"\n", cannot},
        {"header with a comment", "[mcp_servers.torvex] # mine\ncommand = \"x\"\n", cannot},
        // Appending the table to an inline mcp_servers gives a text no reader takes.
        {"inline servers", "mcp_servers = { other = { command = \"y\" } }\n", cannot},
        // The header inside a string is no header; the text replaced from there would not parse.
        {"header in a string", "s = \"\"\"\n[mcp_servers.torvex]\n\"\"\"\n[mcp_servers.torvex]\ncommand = \"x\"\n",
            cannot},
        // Replacing up to the first '[' line, which is inside a string here, would add a table [zz].
        {"table end in a string", "[mcp_servers.torvex]\ncommand = \"old\"\na = '''\n[zz]\nb = '''\n# '''\n", cannot},
        {"invalid TOML", "[mcp_servers.torvex\n", ""},
        {"nesting", "a = " + std::string(5000, '['), ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string error =
            refusalOf(file, c.old, [&](std::string& text, bool& changed) { return merge(text, changed); });
        // The detail in the brackets comes from the reader or the nesting check, so only the start
        // of the message is compared; position 0 means that it begins with this text.
        if (c.error.empty())
            EXPECT_EQ(0u, error.find(hostconfig::quotedPath(file) + " is not valid TOML; leaving it untouched. ("))
                << error;
        else
            EXPECT_EQ(hostconfig::quotedPath(file) + c.error, error);
    }
}
