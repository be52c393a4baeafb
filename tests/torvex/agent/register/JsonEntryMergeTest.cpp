// The JSON host files: what is read as the hosts write it, the text written back, and the merge of the
// "torvex" entry with its refusals, backups and read-back check.
#include "RegisterTestSupport.h"

#include "torvex/agent/register/HostConfigFiles.h"
#include "torvex/agent/register/JsonEntryMerge.h"

#include <boost/filesystem/operations.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace registertest;
namespace fs = boost::filesystem;
namespace json = boost::json;

namespace {


json::value entryFor(const std::string& executable)
{
    return json::object{{"command", executable}, {"args", json::array{"mcp"}}};
}

// The object counts as the first level, so nested(3) gives {"a": [[]]}. levels must be at least 1,
// since levels - 1 is unsigned and would wrap at 0.
std::string nested(std::size_t levels)
{
    return "{\"a\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// The fixture only names the file and its backup; each test decides what stands there before it
// merges.
class JsonEntryMergeTest : public ::testing::Test
{
protected:
    // Declared before the two paths, whose initializers use it.
    TemporaryDirectory directory;
    const fs::path file = directory / "mcp.json";
    const fs::path backup = directory / "mcp.json.torvex.bak";

    bool merge(std::string& error, bool& changed, const std::string& key = "mcpServers")
    {
        return hostconfig::mergeJsonEntry(error, file, key, entryFor(kPlainExecutable), changed);
    }
};

} // namespace

// The text ends at the closing brace with no newline after it; whoever prints it adds one.
TEST(JsonTextTest, DefaultEntryIsEightPrettyLines)
{
    std::string text;
    hostconfig::prettyJson(json::object{{"mcpServers", json::object{{"torvex", entryFor(kPlainExecutable)}}}}, text);
    EXPECT_EQ("{\n"
              "  \"mcpServers\": {\n"
              "    \"torvex\": {\n"
              "      \"command\": \"/opt/torvex/bin/tvx-agent\",\n"
              "      \"args\": [\"mcp\"]\n"
              "    }\n"
              "  }\n"
              "}",
        text);
}

TEST(JsonTextTest, ArraysOfScalarsStayOnOneLineOthersAreIndented)
{
    std::string text;
    hostconfig::prettyJson(json::parse(R"({"e": {}, "f": [], "s": [1, "t\"\n", null, true, 2.5],
        "o": [{"k": []}, [1]], "u": "\u00e9"})"),
        text);
    EXPECT_EQ("{\n"
              "  \"e\": {},\n"
              "  \"f\": [],\n"
              "  \"s\": [1, \"t\\\"\\n\", null, true, 2.5E0],\n"
              "  \"o\": [\n"
              "    {\n"
              "      \"k\": []\n"
              "    },\n"
              "    [1]\n"
              "  ],\n"
              "  \"u\": \"\xC3\xA9\"\n"
              "}",
        text);
}

TEST(JsonTextTest, ReadsWhatHostsWrite)
{
    struct Case
    {
        // value is the serialized result: a blank text gives an empty object, and a failed parse
        // leaves null.
        const char* text;
        bool parses;
        bool neededComments;
        const char* value;
    };
    const Case cases[] = {
        {"", true, false, "{}"},
        {" \t\r\n", true, false, "{}"},
        {"\xEF\xBB\xBF{\"a\":1}", true, false, R"({"a":1})"},
        {"\xEF\xBB\xBF", true, false, "{}"},
        {"{\"a\": 1, // note\n}", true, true, R"({"a":1})"},
        {"/* c */ [1,]", true, true, "[1]"},
        {"{\"a\":}", false, false, "null"},
        {"\xFF{}", false, false, "null"},
    };
    for (const Case& c : cases)
    {
        json::value value;
        // Starts as true, so a parse that forgot to set it would be caught in the cases that
        // expect false.
        bool neededComments = true;
        EXPECT_EQ(c.parses, hostconfig::parseJsonText(c.text, value, neededComments)) << c.text;
        EXPECT_EQ(c.neededComments, neededComments) << c.text;
        EXPECT_EQ(c.value, json::serialize(value)) << c.text;
    }
    json::value value;
    bool neededComments = false;
    // 32 levels are the most the reader takes. The object and 31 arrays pass; one more array
    // fails.
    EXPECT_TRUE(hostconfig::parseJsonText(nested(32), value, neededComments));
    EXPECT_FALSE(hostconfig::parseJsonText(nested(33), value, neededComments));
}

TEST(JsonTextTest, SameLaunchComparesCommandAndArgsOnly)
{
    // The left side plays one entry and the right side the other; the texts are parsed directly,
    // without the host-file reader.
    const auto launch = [](const char* left, const char* right) {
        return hostconfig::sameLaunch(json::parse(left), json::parse(right));
    };
    // "type" and "env" have no part in the comparison, so an entry the user has extended still
    // counts as the same launch.
    EXPECT_TRUE(launch(R"({"command":"a","args":["mcp"]})", R"({"type":"stdio","command":"a","args":["mcp"],"env":{}})"));
    // A missing "args" equals an empty one.
    EXPECT_TRUE(launch(R"({"command":"a"})", R"({"command":"a","args":[]})"));
    // Here the program and its arguments share one array, the form written for OpenCode.
    EXPECT_TRUE(launch(R"({"command":["a","mcp"]})", R"({"type":"local","command":["a","mcp"]})"));
    EXPECT_FALSE(launch(R"({"command":"a","args":["mcp"]})", R"({"command":"b","args":["mcp"]})"));
    EXPECT_FALSE(launch(R"({"command":"a","args":["mcp"]})", R"({"command":"a","args":["mcp","x"]})"));
    // Two entries without a common command don't match, and neither does a value that is no
    // object. A one-element array isn't the same as the plain string either.
    EXPECT_FALSE(launch(R"({"command":"a"})", R"({"args":[]})"));
    EXPECT_FALSE(launch(R"(["command"])", R"({"command":"a"})"));
    EXPECT_FALSE(launch(R"({"command":["a"]})", R"({"command":"a"})"));
}

TEST_F(JsonEntryMergeTest, MergesKeepingEverythingElse)
{
    // The indentation inside the raw string belongs to the expected text: six blanks for the
    // members and four before the closing brace, as the entry sits two levels deep.
    const std::string entry = R"({
      "command": "/opt/torvex/bin/tvx-agent",
      "args": ["mcp"]
    })";
    struct Case
    {
        const char* name;
        const char* old; // nullptr: no file
        std::string expected;
    };
    // The byte-order mark isn't written back. An array under the key gives way to an object in the
    // same place, ahead of "z". In the last case torvex stays between "first" and "last" but loses
    // its old "env", as the entry is replaced whole; 0.5 becomes 5E-1, and 18446744073709551615,
    // the largest unsigned 64-bit integer, keeps all its digits.
    const Case cases[] = {
        {"no file", nullptr, "{\n  \"mcpServers\": {\n    \"torvex\": " + entry + "\n  }\n}"},
        {"empty file", "", "{\n  \"mcpServers\": {\n    \"torvex\": " + entry + "\n  }\n}"},
        {"blank file", " \r\n\t", "{\n  \"mcpServers\": {\n    \"torvex\": " + entry + "\n  }\n}"},
        {"byte-order mark", "\xEF\xBB\xBF{\"theme\": \"dark\"}",
            "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"torvex\": " + entry + "\n  }\n}"},
        {"array under the key", R"({"mcpServers": [1, 2], "z": 1})",
            "{\n  \"mcpServers\": {\n    \"torvex\": " + entry + "\n  },\n  \"z\": 1\n}"},
        {"other servers and members", R"({"b": [true, {"x": null}], "mcpServers": {"first": {"command": "f"},
            "torvex": {"command": "/old/tvx-agent", "args": ["mcp"], "env": {"A": "1"}}, "last": {"command": "l"}},
            "a": {"n": -12, "f": 0.5, "big": 18446744073709551615}})",
            "{\n  \"b\": [\n    true,\n    {\n      \"x\": null\n    }\n  ],\n  \"mcpServers\": {\n    \"first\": {\n"
            "      \"command\": \"f\"\n    },\n    \"torvex\": "
                + entry
                + ",\n    \"last\": {\n      \"command\": \"l\"\n    }\n  },\n  \"a\": {\n    \"n\": -12,\n"
                  "    \"f\": 5E-1,\n    \"big\": 18446744073709551615\n  }\n}"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        startFrom(file, c.old);
        std::string error;
        bool changed = false;
        ASSERT_TRUE(merge(error, changed)) << error;
        EXPECT_TRUE(changed);
        EXPECT_EQ(c.expected, readFile(file));
        // An existing file is backed up byte for byte even when it is empty or blank; without an
        // old file no backup appears.
        if (c.old != nullptr)
            EXPECT_EQ(c.old, readFile(backup));
        else
            EXPECT_FALSE(fs::exists(backup));
        // Python's reader confirms the entry independently of the library that wrote it.
        EXPECT_EQ(canonicalJson(json::serialize(entryFor(kPlainExecutable))),
            pythonEntry(file, "mcpServers"));
    }
}

TEST_F(JsonEntryMergeTest, TheSameLaunchLeavesFileAndBackupAlone)
{
    // Compact and with an extra "env", so a needless rewrite would show in the bytes.
    const std::string old = "{\"mcpServers\":{\"torvex\":{\"command\":\"/opt/torvex/bin/tvx-agent\",\"args\":[\"mcp\"],"
                            "\"env\":{\"X\":\"1\"}}}}";
    writeFile(file, old);
    writeFile(backup, "an older backup");
    // A replacement by rename would change the inode, and a write in place the modification time,
    // even if the bytes came out the same.
    const struct stat before = [&] {
        struct stat status = {};
        ::stat(file.c_str(), &status);
        return status;
    }();
    std::string error;
    // Starts as true, so the merge has to clear it.
    bool changed = true;
    ASSERT_TRUE(merge(error, changed)) << error;
    EXPECT_FALSE(changed);
    EXPECT_EQ(old, readFile(file));
    EXPECT_EQ("an older backup", readFile(backup));
    struct stat after = {};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(JsonEntryMergeTest, RefusesWhatItCannotRewriteFaithfully)
{
    struct Case
    {
        const char* name;
        std::string old;
        std::string error; // after the quoted path
    };
    // Each text would lose something if rewritten, or can't be read at all. 18446744073709551616
    // is one more than the largest unsigned 64-bit integer, which the merge above accepts. A
    // trailing comma shares the message for comments, and too deep a nesting the one for invalid
    // JSON.
    const Case cases[] = {
        {"invalid JSON", "{\"mcpServers\": {", " is not valid JSON; leaving it untouched."},
        {"comment", "{\n  // mine\n  \"a\": 1\n}",
            " contains comments or trailing commas, which rewriting it would remove; leaving it untouched."},
        {"trailing comma", "{\"a\": [1, 2,],}",
            " contains comments or trailing commas, which rewriting it would remove; leaving it untouched."},
        {"top-level array", "[{\"mcpServers\": {}}]", " is not a JSON object; leaving it untouched."},
        {"top-level string", "\"mcpServers\"", " is not a JSON object; leaving it untouched."},
        {"nesting past 32", nested(33), " is not valid JSON; leaving it untouched."},
        {"integer past 64 bits", "{\"n\": [1, 18446744073709551616]}",
            " holds the number 18446744073709551616, which rewriting it would change; leaving it untouched."},
        {"number past the double range", "{\"n\": -1e400}",
            " holds the number -1e400, which rewriting it would change; leaving it untouched."},
        {"lone surrogate", "{\"s\": \"\\ud800\"}", " is not valid JSON; leaving it untouched."},
        {"invalid UTF-8", "{\"s\": \"\xC3\"}", " is not valid JSON; leaving it untouched."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The expected message is the quoted path followed directly by c.error, which is why those
        // texts begin with a blank.
        EXPECT_EQ(hostconfig::quotedPath(file) + c.error,
            refusalOf(file, c.old, [&](std::string& error, bool& changed) { return merge(error, changed); }));
    }
}

TEST_F(JsonEntryMergeTest, NumbersThatReadBackAlikeAreRewritten)
{
    // The last one the JSON library reads back one unit in the last place off from the text it writes for it;
    // a reader that rounds correctly gets the value of the old text.
    writeFile(file, R"({"n": [0.1, 1e-400, -0.0, 1E2, 9223372036854775807, -9223372036854775808, 123456789012345678,
        1.7976931348623157e302]})");
    std::string error;
    bool changed = false;
    ASSERT_TRUE(merge(error, changed)) << error;
    // repr shows the values and the type names show whether a number stayed an integer. 1e-400 is
    // accepted because it reads as 0.0 before and after, unlike 1e400, which is refused; 1E2 must
    // remain a float, and -0.0 must keep its sign.
    const std::string program = "import json\n"
                                "d = json.load(open('"
        + file.string()
        + "'))\n"
          "print(repr(d['n']), [type(x).__name__ for x in d['n']], end='')\n";
    EXPECT_EQ("[0.1, 0.0, -0.0, 100.0, 9223372036854775807, -9223372036854775808, 123456789012345678, "
              "1.797693134862316e+302] ['float', 'float', 'float', 'float', 'int', 'int', 'int', 'float']",
        runPython(program));
}

TEST_F(JsonEntryMergeTest, ASpecialFileInTheFilesPlaceIsRefusedUnopened)
{
    ASSERT_EQ(0, ::mkfifo(file.c_str(), 0600));
    std::string error;
    bool changed = false;
    // A blocking open of the FIFO would hang here: nobody writes to it.
    EXPECT_FALSE(merge(error, changed));
    EXPECT_EQ("Unable to read " + hostconfig::quotedPath(file)
            + ": The path names a FIFO, not a regular file; it was left untouched.",
        error);
    // lstat examines the path without opening it, so this check can't block on the FIFO either.
    struct stat status = {};
    ASSERT_EQ(0, ::lstat(file.c_str(), &status));
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_FALSE(fs::exists(backup));
}

TEST_F(JsonEntryMergeTest, ASymbolicLinkBecomesARegularFileWithTheTargetsMode)
{
    const fs::path real = directory / "real.json";
    writeFile(real, "{\"a\": 1}");
    // 0640 differs from the owner-only mode, so a match below shows that the mode came from the
    // target.
    ASSERT_EQ(0, ::chmod(real.c_str(), 0640));
    // The link is relative and so resolves against its own directory.
    fs::create_symlink("real.json", file);
    std::string error;
    bool changed = false;
    ASSERT_TRUE(merge(error, changed)) << error;
    // The new file takes the place of the link. The target isn't written through it and keeps its
    // old text, which is also what the backup holds.
    EXPECT_TRUE(isRegularFile(file));
    EXPECT_EQ(0640u, modeOf(file));
    EXPECT_EQ("{\"a\": 1}", readFile(real));
    EXPECT_EQ("{\"a\": 1}", readFile(backup));
    EXPECT_EQ(canonicalJson(json::serialize(entryFor(kPlainExecutable))), pythonEntry(file, "mcpServers"));
}

TEST_F(JsonEntryMergeTest, AnotherWriterBetweenWriteAndCheckIsReported)
{
    writeFile(file, "{\"theme\": \"light\"}");
    std::string error;
    bool changed = false;
    // The last argument is a callback that runs once the new file is in place and before it is
    // read back. It plays the other program, whose version has no torvex entry.
    const bool merged = hostconfig::mergeJsonEntry(error, file, "mcpServers", entryFor(kPlainExecutable), changed,
        [&] { writeFile(file, "{\"theme\": \"light\", \"mcpServers\": {}}"); });
    // Although the merge did write the file, it reports neither success nor a change, since the
    // entry isn't there at the end.
    EXPECT_FALSE(merged);
    EXPECT_FALSE(changed);
    EXPECT_EQ(hostconfig::quotedPath(file)
            + " does not hold the torvex entry after it was written; another program rewrote the file. Close the "
              "agent host and register again.",
        error);
    // The backup still holds the text from before the merge, not the other program's.
    EXPECT_EQ("{\"theme\": \"light\"}", readFile(backup));
}
