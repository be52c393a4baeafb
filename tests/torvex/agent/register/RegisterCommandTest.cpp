// The whole `register` command as a user runs it: exit statuses, what goes to standard output and to
// standard error, and the files it makes, changes or leaves alone under a home directory of its own. The
// program runs from an installation of its own, with the documentation's skill tree beside it.
#include "RegisterTestSupport.h"

#include "utils/SubprocessRunner.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace registertest;
namespace fs = boost::filesystem;

namespace {

// Two minutes for one run of the program. Reaching the limit fails the test through
// result.timedOut.
constexpr int kDeadlineMs = 120000;

// The status starts at -1, which none of the tests expects, so an unfilled result can't pass for
// success.
struct CommandRun
{
    int status = -1;
    std::string out;
    std::string err;
};

// Does no escaping, so it matches the program's messages only for paths without characters that
// need it. The single quote in the installation path needs none.
std::string quoted(const fs::path& path)
{
    return "\"" + path.string() + "\"";
}

// The columns are 16 and 33 wide with a blank after each. "registered to another tvx-agent" has 31
// characters and so gets two blanks of padding before the separating one. A line over 1023
// characters would be cut.
std::string statusLine(const std::string& name, const std::string& state, const fs::path& file)
{
    char line[1024];
    std::snprintf(line, sizeof(line), "%-16s %-33s %s\n", name.c_str(), state.c_str(), file.c_str());
    return line;
}

// Empty lines in the middle are kept, but the final newline doesn't add one: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        result.push_back(line);
    return result;
}

// The installation is shared by the whole suite while each test has a home of its own. A test that
// puts files beside the program must therefore take them away again, or the next one would find
// them.
class RegisterCommandTest : public ::testing::Test
{
protected:
    // One installation for every test: the program under a directory whose name holds a single quote.
    static void SetUpTestSuite()
    {
        sInstallation = std::make_unique<TemporaryDirectory>();
        const fs::path bin = sInstallation->path() / "it's here" / "bin";
        fs::create_directories(bin / "tvx-agent-share");
        // A copy, because the registered command must be the path inside this installation, which
        // executable() returns.
        fs::copy_file(TVX_AGENT, bin / "tvx-agent");
        fs::permissions(bin / "tvx-agent", fs::owner_all | fs::group_read | fs::group_exe);
        // The skill tree is linked to the source tree, so skillText() and the installed skill can
        // be compared byte for byte.
        fs::create_directory_symlink(fs::path(TVX_SOURCE_DIR) / "docs" / "skills", bin / "tvx-agent-share" / "skills");
    }

    static void TearDownTestSuite() { sInstallation.reset(); }

    static fs::path bin() { return sInstallation->path() / "it's here" / "bin"; }
    static fs::path executable() { return bin() / "tvx-agent"; }
    static std::string skillText()
    {
        return readFile(fs::path(TVX_SOURCE_DIR) / "docs" / "skills" / "torvex" / "SKILL.md");
    }

    // The keys are in sorted order, the form the entries read back through Python are compared in.
    // The path is pasted in unescaped, which holds as long as it has no double quote or backslash.
    std::string defaultEntry() const { return R"({"args":["mcp"],"command":")" + executable().string() + R"("})"; }

    // Runs the command with HOME set to the test's home and no other host variable, plus `environment`
    // (an empty value unsets the variable).
    CommandRun run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment = {},
        const std::string& workingDirectory = std::string(), const std::vector<std::string>& prefix = {}) const
    {
        // env takes every -u before the first assignment.
        std::vector<std::string> args = prefix;
        args.insert(args.end(), {"/usr/bin/env", "-u", "XDG_CONFIG_HOME", "-u", "CODEX_HOME", "-u", "GEMINI_CLI_HOME"});
        // HOME is an ordinary default here: an entry in `environment` replaces it, and an empty
        // one turns it into "-u HOME" below.
        std::map<std::string, std::string> assignments = {{"HOME", home.path().string()}};
        for (const auto& [name, value] : environment)
            assignments[name] = value;
        // Two passes over the same map, first the variables to unset and then those to set, keep
        // every -u ahead of the assignments.
        for (const auto& [name, value] : assignments)
            if (value.empty())
                args.insert(args.end(), {"-u", name});
        for (const auto& [name, value] : assignments)
            if (!value.empty())
                args.push_back(name + "=" + value);
        args.push_back(executable().string());
        args.push_back("register");
        args.insert(args.end(), arguments.begin(), arguments.end());
        // The first word is the program to start: env, or the first word of `prefix`, which then
        // runs env as its own command.
        const std::string program = args.front();
        args.erase(args.begin());
        subprocess::SubprocessRunner::Result result;
        // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(subprocess::SubprocessRunner::run(program, args, "", kDeadlineMs, result, nullptr,
            workingDirectory));
        EXPECT_FALSE(result.timedOut);
        return CommandRun{result.exitCode, result.stdoutText, result.stderrText};
    }

    // gtest builds a new fixture object for each test, so every test starts with a fresh home.
    TemporaryDirectory home;

private:
    // Static because SetUpTestSuite runs before any fixture object exists.
    static std::unique_ptr<TemporaryDirectory> sInstallation;
};

std::unique_ptr<TemporaryDirectory> RegisterCommandTest::sInstallation;

struct HostCase
{
    const char* id;
    const char* name;
    const char* file;      // below HOME
    // The member of the configuration that holds the servers; it differs between hosts.
    const char* key;
    const char* skillsDir; // below HOME; nullptr: no skill
    const char* reloadHint;
};

// The order matters: it is the order in which the status reports list the hosts, and the tests
// pick Claude Code, Codex and Cursor by the positions 0, 1 and 4.
const HostCase kHosts[] = {
    {"claude", "Claude Code", ".claude.json", "mcpServers", ".claude/skills",
        "Start a new Claude Code session, or reconnect the server with /mcp, to load it."},
    {"codex", "Codex", ".codex/config.toml", "mcp_servers", ".codex/skills",
        "Start a new Codex task, or restart Codex, to load it."},
    {"opencode", "OpenCode", ".config/opencode/opencode.json", "mcp", ".config/opencode/skills",
        "Start a new OpenCode session, or restart OpenCode, to load it."},
    {"claude-desktop", "Claude Desktop", ".config/Claude/claude_desktop_config.json", "mcpServers", nullptr,
        "Quit Claude Desktop completely and start it again to load it."},
    {"cursor", "Cursor", ".cursor/mcp.json", "mcpServers", nullptr,
        "Restart Cursor, or turn the server off and on in its MCP settings, to load it."},
    {"vscode", "VS Code", ".config/Code/User/mcp.json", "servers", nullptr,
        "VS Code restarts a server whose configuration changed; confirm its trust prompt, or restart torvex from "
        "'MCP: List Servers'."},
    {"gemini", "Gemini CLI", ".gemini/settings.json", "mcpServers", nullptr,
        "Run /mcp reload in Gemini CLI, or restart it, to load it."},
};

} // namespace

TEST_F(RegisterCommandTest, EachHostGetsItsEntryInItsFileAndTheSkillWhereItReadsOne)
{
    const std::string exe = executable().string();
    // Only the hosts whose entry differs from the default. OpenCode takes one array for program
    // and arguments; Cursor and VS Code want a "type".
    const std::map<std::string, std::string> entries = {
        {"opencode", R"({"command":[")" + exe + R"(","mcp"],"type":"local"})"},
        {"cursor", R"({"args":["mcp"],"command":")" + exe + R"(","type":"stdio"})"},
        {"vscode", R"({"args":["mcp"],"command":")" + exe + R"(","type":"stdio"})"},
    };
    for (const HostCase& host : kHosts)
    {
        SCOPED_TRACE(host.id);
        // A home for each host keeps the files and skills of one from being counted for another.
        const fs::path own = home / host.id;
        fs::create_directory(own);
        const CommandRun result = run({"--host", host.id}, {{"HOME", own.string()}});
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ("", result.err);
        const fs::path file = own / host.file;
        const auto entry = entries.find(host.id);
        EXPECT_EQ(entry != entries.end() ? entry->second : defaultEntry(), pythonEntry(file, host.key));

        std::string expected;
        if (host.skillsDir != nullptr)
        {
            const fs::path skill = own / host.skillsDir / "torvex" / "SKILL.md";
            // The skill is installed before the entry is registered, so its line comes first in
            // the output.
            expected += "Installed torvex skill: " + quoted(skill) + "\n";
            EXPECT_EQ(skillText(), readFile(skill));
        }
        expected += std::string("Registered MCP server 'torvex' with ") + host.name + " in " + quoted(file) + ".\n";
        expected += std::string(host.reloadHint) + "\n";
        EXPECT_EQ(expected, result.out);
        // No skill anywhere for the hosts that read none.
        size_t skills = 0;
        // Counts everything named "skills" below this home, wherever it lies, so a skill put in
        // the wrong directory shows up as well.
        for (fs::recursive_directory_iterator it(own), end; it != end; ++it)
            skills += it->path().filename() == "skills";
        EXPECT_EQ(host.skillsDir != nullptr ? 1u : 0u, skills);
        // There was no earlier file, hence nothing to back up.
        EXPECT_FALSE(fs::exists(fs::path(file.string() + ".torvex.bak")));
    }
}

TEST_F(RegisterCommandTest, TheHostVariablesMoveTheDirectories)
{
    const fs::path xdg = home / "xdg";
    const fs::path codex = home / "codex-home";
    const fs::path gemini = home / "gemini-home";
    // XDG_CONFIG_HOME moves OpenCode, VS Code and Claude Desktop together. CODEX_HOME is the Codex
    // directory itself, while GEMINI_CLI_HOME stands in for the home, so .gemini still follows
    // below it.
    const CommandRun result = run({"--host", "opencode", "--host", "codex", "--host", "gemini", "--host", "vscode", "--host",
                               "claude-desktop"},
        {{"XDG_CONFIG_HOME", xdg.string()}, {"CODEX_HOME", codex.string()}, {"GEMINI_CLI_HOME", gemini.string()}});
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_NE("missing", pythonEntry(xdg / "opencode" / "opencode.json", "mcp"));
    EXPECT_EQ(defaultEntry(), pythonEntry(codex / "config.toml", "mcp_servers"));
    EXPECT_EQ(skillText(), readFile(codex / "skills" / "torvex" / "SKILL.md"));
    EXPECT_EQ(defaultEntry(), pythonEntry(gemini / ".gemini" / "settings.json", "mcpServers"));
    EXPECT_NE("missing", pythonEntry(xdg / "Code" / "User" / "mcp.json", "servers"));
    EXPECT_EQ(defaultEntry(), pythonEntry(xdg / "Claude" / "claude_desktop_config.json", "mcpServers"));
    // The hosts run in the order named, an empty line between two.
    std::vector<std::string> registered;
    size_t empty = 0;
    for (const std::string& line : lines(result.out))
    {
        // rfind with position 0 tests only the start of the line. That prefix has 36 characters,
        // so the name runs from there to " in ".
        if (line.rfind("Registered MCP server 'torvex' with ", 0) == 0)
            registered.push_back(line.substr(36, line.find(" in ") - 36));
        // The comparison result counts as 0 or 1. Five hosts leave four gaps.
        empty += line.empty();
    }
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((std::vector<std::string>{"OpenCode", "Codex", "Gemini CLI", "VS Code", "Claude Desktop"}), registered);
    EXPECT_EQ(4u, empty);
}

TEST_F(RegisterCommandTest, WithoutHomeOnlyHostsWithTheirOwnVariableAreResolved)
{
    const fs::path codex = home / "codex-home";
    // With HOME unset Codex can still be placed through CODEX_HOME. Cursor's error comes before
    // Claude Code's because the --host values are handled ahead of the shorthand switches.
    const CommandRun result = run({"--claude", "--codex", "--host", "cursor"}, {{"HOME", ""}, {"CODEX_HOME", codex.string()}});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("Unable to determine the Cursor configuration directory (set HOME or pass --dir).\n"
              "Unable to determine the Claude Code configuration directory (set HOME or pass --dir).\n",
        result.err);
    // One host's failure sets the exit status to 1 but doesn't keep the others from being
    // registered.
    EXPECT_EQ(defaultEntry(), pythonEntry(codex / "config.toml", "mcp_servers"));

    // Without either variable Codex fails too, with a message of its own that names both.
    const CommandRun codexAlone = run({"--codex"}, {{"HOME", ""}});
    EXPECT_EQ(1, codexAlone.status);
    EXPECT_EQ("Unable to determine the Codex home directory (set HOME/CODEX_HOME or pass --dir).\n", codexAlone.err);
}

TEST_F(RegisterCommandTest, ClaudeCodesFileLiesBesideItsDirectory)
{
    // The trailing slash must not change the result: taking the parent of "x/y/" naively gives
    // "x/y" and would put the file inside the directory. The second round finds the entry of the
    // first and succeeds without a change.
    for (const std::string& dir : {(home / "x" / "y").string(), (home / "x" / "y").string() + "/"})
    {
        const CommandRun result = run({"--claude", "--dir", dir});
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ(defaultEntry(), pythonEntry(home / "x" / ".claude.json", "mcpServers"));
        EXPECT_EQ(skillText(), readFile(home / "x" / "y" / "skills" / "torvex" / "SKILL.md"));
        // Neither inside the given directory nor in the real place below HOME, which --dir
        // overrides.
        EXPECT_FALSE(fs::exists(home / "x" / "y" / ".claude.json"));
        EXPECT_FALSE(fs::exists(home / ".claude.json"));
    }
}

TEST_F(RegisterCommandTest, TheDefaultEntryIsEightPrettyLines)
{
    ASSERT_EQ(0, run({"--claude"}).status);
    EXPECT_EQ("{\n"
              "  \"mcpServers\": {\n"
              "    \"torvex\": {\n"
              "      \"command\": \""
            + executable().string()
            + "\",\n"
              "      \"args\": [\"mcp\"]\n"
              "    }\n"
              "  }\n"
              "}",
        readFile(home / ".claude.json"));
}

TEST_F(RegisterCommandTest, ASecondRunPrintsTheRegistrationAndLeavesFileAndBackupAlone)
{
    writeFile(home / ".claude.json", "{\"numStartups\": 3}");
    fs::create_directories(home / ".codex");
    writeFile(home / ".codex" / "config.toml", "model = \"m\"\n");
    const CommandRun first = run({"--claude", "--codex"});
    ASSERT_EQ(0, first.status) << first.err;
    // In this message the backup path stands without quotes, unlike the paths in the other lines.
    EXPECT_NE(std::string::npos,
        first.out.find("A backup of the previous config is at " + (home / ".claude.json").string() + ".torvex.bak\n"));
    EXPECT_EQ("{\"numStartups\": 3}", readFile(home / ".claude.json.torvex.bak"));
    EXPECT_EQ("model = \"m\"\n", readFile(home / ".codex" / "config.toml.torvex.bak"));

    // Covers both files and both backups, since a second run that rewrote a backup would lose the
    // text from before the first registration.
    const auto snapshot = [&] {
        return treeSnapshot(home / ".claude.json") + treeSnapshot(home / ".claude.json.torvex.bak")
            + treeSnapshot(home / ".codex" / "config.toml") + treeSnapshot(home / ".codex" / "config.toml.torvex.bak");
    };
    const std::string before = snapshot();
    const CommandRun second = run({"--claude", "--codex"});
    EXPECT_EQ(0, second.status) << second.err;
    // The skill is reported as installed again on every run; only the registration is skipped. The
    // Claude Code line names the host, the Codex line doesn't.
    EXPECT_EQ("Installed torvex skill: " + quoted(home / ".claude" / "skills" / "torvex" / "SKILL.md")
            + "\nMCP server 'torvex' already registered with Claude Code in " + quoted(home / ".claude.json")
            + "; no change.\n"
              "Start a new Claude Code session, or reconnect the server with /mcp, to load it.\n"
              "\n"
              "Installed torvex skill: "
            + quoted(home / ".codex" / "skills" / "torvex" / "SKILL.md")
            + "\nMCP server 'torvex' already registered in " + quoted(home / ".codex" / "config.toml")
            + "; no change.\n"
              "Start a new Codex task, or restart Codex, to load it.\n",
        second.out);
    EXPECT_EQ(before, snapshot());
}

TEST_F(RegisterCommandTest, AnEntryLaunchingSomethingElseIsReplacedAfterABackup)
{
    const fs::path file = home / ".cursor" / "mcp.json";
    fs::create_directories(file.parent_path());
    // The torvex entry stands between two others, so the checks at the end can tell a replacement
    // in place from one appended at the end.
    const std::string old = R"({"mcpServers": {"a": {"command": "a"}, "torvex": {"command": "/old/tvx-agent",)"
                            R"( "args": ["mcp"]}, "z": {"command": "z"}}})";
    writeFile(file, old);
    // Asked before and after the registration, the status goes from "another tvx-agent" to
    // "registered" for the same file.
    EXPECT_EQ(statusLine("Cursor", "registered to another tvx-agent", file), run({"--status", "--host", "cursor"}).out);

    const CommandRun result = run({"--host", "cursor"});
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ("Registered MCP server 'torvex' with Cursor in " + quoted(file)
            + ".\nA backup of the previous config is at " + file.string()
            + ".torvex.bak\nRestart Cursor, or turn the server off and on in its MCP settings, to load it.\n",
        result.out);
    EXPECT_EQ(old, readFile(file.string() + ".torvex.bak"));
    EXPECT_EQ(statusLine("Cursor", "registered", file), run({"--status", "--host", "cursor"}).out);
    const std::string text = readFile(file);
    // The order of the servers survives the rewrite: a, torvex, z.
    EXPECT_LT(text.find("\"a\""), text.find("\"torvex\""));
    EXPECT_LT(text.find("\"torvex\""), text.find("\"z\""));
}

TEST_F(RegisterCommandTest, ARefusedFileGetsTheManualEntryAndTheOtherHostsGoOn)
{
    writeFile(home / ".claude.json", "{ // mine\n}");
    fs::create_directories(home / ".codex");
    // The entry is an inline table under [mcp_servers], a form the TOML merge refuses. The other
    // two files fail for a comment and for a top-level array.
    writeFile(home / ".codex" / "config.toml", "[mcp_servers]\ntorvex = { command = \"x\" }\n");
    const fs::path cursor = home / ".cursor" / "mcp.json";
    fs::create_directories(cursor.parent_path());
    writeFile(cursor, "[]");
    // The directory alone, without a file, gives Gemini CLI a registration that succeeds among the
    // refusals.
    fs::create_directories(home / ".gemini");
    const std::string before = treeSnapshot(home / ".claude.json") + treeSnapshot(home / ".codex" / "config.toml")
        + treeSnapshot(cursor);

    // The --host values first, then the shorthand switches.
    const CommandRun result = run({"--claude", "--codex", "--host", "cursor", "--host", "gemini"});
    // One refusal is enough for status 1, even though Gemini CLI was registered.
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(quoted(cursor) + " is not a JSON object; leaving it untouched.\n" + quoted(home / ".claude.json")
            + " contains comments or trailing commas, which rewriting it would remove; leaving it untouched.\n"
            + quoted(home / ".codex" / "config.toml")
            + " defines mcp_servers.torvex in a form this tool cannot rewrite; edit it by hand.\n",
        result.err);
    const std::string exe = executable().string();
    // Each refused host gets advice in its own form: Cursor the JSON with its "type", Claude Code
    // a command line, and Codex a TOML table. Claude Code and Codex still receive their skill,
    // because that doesn't depend on the configuration file.
    EXPECT_EQ("Register it yourself by adding this to " + quoted(cursor)
            + ":\n\n{\n  \"mcpServers\": {\n    \"torvex\": {\n      \"type\": \"stdio\",\n      \"command\": \"" + exe
            + "\",\n      \"args\": [\"mcp\"]\n    }\n  }\n}\n\nRegistered MCP server 'torvex' with Gemini CLI in "
            + quoted(home / ".gemini" / "settings.json")
            + ".\nRun /mcp reload in Gemini CLI, or restart it, to load it.\n\nInstalled torvex skill: "
            + quoted(home / ".claude" / "skills" / "torvex" / "SKILL.md")
            + "\nRegister globally yourself with the Claude Code CLI:\n"
              "  claude mcp add --scope user --transport stdio torvex -- \""
            + exe
            + "\" mcp\n"
              "\n"
              "Installed torvex skill: "
            + quoted(home / ".codex" / "skills" / "torvex" / "SKILL.md") + "\nRegister it yourself by adding this to "
            + quoted(home / ".codex" / "config.toml") + ":\n\n[mcp_servers.torvex]\ncommand = \"" + exe
            + "\"\nargs = [\"mcp\"]\n",
        result.out);
    EXPECT_EQ(before,
        treeSnapshot(home / ".claude.json") + treeSnapshot(home / ".codex" / "config.toml") + treeSnapshot(cursor));
    // A refusal comes before the backup is made, so none is left behind.
    EXPECT_FALSE(fs::exists(home / ".claude.json.torvex.bak"));
    EXPECT_FALSE(fs::exists(cursor.string() + ".torvex.bak"));
}

TEST_F(RegisterCommandTest, StatusReportsEveryHostAndWritesNothing)
{
    writeFile(home / ".claude.json",
        R"({"mcpServers": {"torvex": {"command": ")" + executable().string() + R"(", "args": ["mcp"]}}})");
    // The directories make a host count as detected. OpenCode has one but no file and shows "not
    // registered"; Claude Desktop and VS Code have neither and show "not installed".
    fs::create_directories(home / ".claude");
    fs::create_directories(home / ".codex");
    writeFile(home / ".codex" / "config.toml", "[mcp_servers.torvex]\ncommand = \"/elsewhere\"\n");
    fs::create_directories(home / ".config" / "opencode");
    fs::create_directories(home / ".cursor");
    // Cut off in the middle, so it can't be read even with comments allowed.
    writeFile(home / ".cursor" / "mcp.json", "{\"mcpServers\": ");
    // Comments are read for the report, though a merge would refuse them.
    fs::create_directories(home / ".gemini");
    writeFile(home / ".gemini" / "settings.json", "{ /* c */ \"mcpServers\": {\"other\": {},},}");
    // A registration would remove this leftover. The snapshot includes the program's directory, so
    // the test fails if a status run cleans up.
    writeFile(bin() / "tvx-agent.old-12", "left over");
    const std::string before = treeSnapshot(home.path()) + treeSnapshot(bin());

    const CommandRun table = run({"--status"});
    EXPECT_EQ(0, table.status) << table.err;
    EXPECT_EQ(statusLine("Claude Code", "registered", home / ".claude.json")
            + statusLine("Codex", "registered to another tvx-agent", home / ".codex" / "config.toml")
            + statusLine("OpenCode", "not registered", home / ".config" / "opencode" / "opencode.json")
            + statusLine("Claude Desktop", "not installed", home / ".config" / "Claude" / "claude_desktop_config.json")
            + statusLine("Cursor", "configuration unreadable", home / ".cursor" / "mcp.json")
            + statusLine("VS Code", "not installed", home / ".config" / "Code" / "User" / "mcp.json")
            + statusLine("Gemini CLI", "not registered", home / ".gemini" / "settings.json"),
        table.out);
    EXPECT_EQ("", table.err);

    // Builds one host object with the members in the order the program writes them, as the report
    // is compared as text.
    const auto host = [](const char* id, const char* name, bool detected, const fs::path& file, const char* state,
                          const char* hint) {
        return std::string("{\"id\":\"") + id + "\",\"name\":\"" + name + "\",\"detected\":"
            + (detected ? "true" : "false") + ",\"config_file\":\"" + file.string() + "\",\"registration\":\"" + state
            + "\",\"reload_hint\":\"" + hint + "\"}";
    };
    // The JSON report uses words of its own for the states: "current", "other" and "unreadable"
    // stand for the table's "registered", "registered to another tvx-agent" and "configuration
    // unreadable".
    const std::string claude = host("claude", "Claude Code", true, home / ".claude.json", "current", kHosts[0].reloadHint);
    const std::string codex = host("codex", "Codex", true, home / ".codex" / "config.toml", "other", kHosts[1].reloadHint);
    const std::string cursor =
        host("cursor", "Cursor", true, home / ".cursor" / "mcp.json", "unreadable", kHosts[4].reloadHint);
    // The tool's version is part of the expected text, so it has to follow the program's.
    const std::string head = "{\"report\":\"tvx-agent-hosts\",\"report_version\":1,\"tool\":\"tvx-agent 2.5.1-1\","
                             "\"executable\":\""
        + executable().string() + "\",\"hosts\":[";
    const CommandRun json = run({"--status-json", "--host", "claude", "--host", "codex", "--host", "cursor"});
    EXPECT_EQ(0, json.status) << json.err;
    EXPECT_EQ(head + claude + "," + codex + "," + cursor + "]}\n", json.out);
    // The shorthand switches come after the --host values; the JSON report wins over the table.
    const CommandRun both = run({"--status", "--status-json", "--codex", "--host", "claude", "--host", "cursor"});
    EXPECT_EQ(0, both.status) << both.err;
    EXPECT_EQ(head + claude + "," + cursor + "," + codex + "]}\n", both.out);
    // Without a host named, every host in the table's order.
    const std::string all = run({"--status-json"}).out;
    // Zero is a valid lower bound because the report's head comes before the first host.
    size_t previous = 0;
    for (const HostCase& each : kHosts)
    {
        const size_t at = all.find(std::string("{\"id\":\"") + each.id + "\"");
        EXPECT_LT(previous, at) << each.id;
        previous = at;
    }
    EXPECT_EQ(before, treeSnapshot(home.path()) + treeSnapshot(bin()));
    // The installation outlives this test, so the leftover is taken away by hand.
    fs::remove(bin() / "tvx-agent.old-12");
}

TEST_F(RegisterCommandTest, AHostNotDetectedWhoseFileHoldsTheEntryShowsRegistered)
{
    ASSERT_EQ(0, run({"--claude"}).status);
    // Registering had created this directory for the skill. With it gone only .claude.json
    // remains, and the entry found there outweighs the missing directory.
    fs::remove_all(home / ".claude");
    EXPECT_EQ(statusLine("Claude Code", "registered", home / ".claude.json"), run({"--status", "--claude"}).out);
}

TEST_F(RegisterCommandTest, UsageErrorsStopBeforeAnythingIsWrittenOrRemoved)
{
    writeFile(bin() / "tvx-agent.old-12", "left over");
    fs::create_directories(home / ".codex");
    const std::string before = treeSnapshot(home.path()) + treeSnapshot(bin());
    struct Case
    {
        std::vector<std::string> arguments;
        std::string err;
    };
    // The first unknown host in the order given is the one reported. --dir is refused for two
    // hosts and also for none, because one directory can't be matched to a host in either case.
    const Case cases[] = {
        {{"--claude", "--host", "bogus"}, "Unknown agent host 'bogus'. Run 'tvx-agent --help' for the list.\n"},
        {{"--status", "--host", "nope", "--host", "bogus"},
            "Unknown agent host 'nope'. Run 'tvx-agent --help' for the list.\n"},
        {{"--claude", "--codex", "--dir", (home / "x").string()},
            "--dir requires exactly one host (--host, --claude, --codex, or --opencode).\n"},
        {{"--dir", (home / "x").string()}, "--dir requires exactly one host (--host, --claude, --codex, or --opencode).\n"},
    };
    for (const Case& c : cases)
    {
        const CommandRun result = run(c.arguments);
        // Status 2 marks a wrong command line, apart from the 1 for a host that couldn't be
        // registered.
        EXPECT_EQ(2, result.status);
        EXPECT_EQ(c.err, result.err);
        EXPECT_EQ("", result.out);
    }
    // The leftover beside the program must still be there too: the arguments are checked before
    // the cleanup.
    EXPECT_EQ(before, treeSnapshot(home.path()) + treeSnapshot(bin()));
    fs::remove(bin() / "tvx-agent.old-12");

    // The same host named twice is registered once.
    const CommandRun twice = run({"--host", "codex", "--codex", "--host", "codex"});
    EXPECT_EQ(0, twice.status) << twice.err;
    size_t registrations = 0;
    // Searching on from at + 1 finds the next occurrence without meeting the same one again.
    for (size_t at = twice.out.find("Registered MCP server"); at != std::string::npos;
         at = twice.out.find("Registered MCP server", at + 1))
        ++registrations;
    EXPECT_EQ(1u, registrations);
}

TEST_F(RegisterCommandTest, WithoutAnyHostDirectoryNothingIsRegistered)
{
    writeFile(bin() / "tvx-agent.old-12", "left over");
    // Only the home is compared here, since the program's directory is expected to lose its
    // leftover.
    const std::string before = treeSnapshot(home.path());
    const CommandRun result = run({});
    // Finding no host isn't an error when none was named.
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("No supported agent host was found; nothing was registered.\n"
              "Name a host with --host to register with it anyway.\n",
        result.out);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(before, treeSnapshot(home.path()));
    // The leftovers of earlier installations went all the same.
    EXPECT_FALSE(fs::exists(bin() / "tvx-agent.old-12"));

    // Only Codex installed: Codex alone is registered.
    fs::create_directories(home / ".codex");
    // Without a --host the directories found in the home decide, and .codex is now the only one.
    const CommandRun codex = run({});
    EXPECT_EQ(0, codex.status) << codex.err;
    EXPECT_EQ(defaultEntry(), pythonEntry(home / ".codex" / "config.toml", "mcp_servers"));
    EXPECT_EQ(std::string::npos, codex.out.find("Claude"));
    EXPECT_FALSE(fs::exists(home / ".claude.json"));
}

TEST_F(RegisterCommandTest, CleanupRemovesOnlyNumberedLeftovers)
{
    // The cleanup covers the program's directory and these two below it, so each gets the same set
    // of files.
    const std::vector<fs::path> directories = {bin(), bin() / "plugins", bin() / "api"};
    // A leftover is a name followed by ".old-" and digits up to the end. In
    // "libKxA.so.old-3.old-4" the last suffix decides, and an earlier one does no harm.
    const std::vector<std::string> removed = {"x.old-12", "libKxA.so.old-3.old-4"};
    // Each breaks the pattern in one way: no name in front, no digits, a letter after the digits,
    // and more text after the number.
    const std::vector<std::string> kept = {".old-1", "x.old-", "x.old-1a", "x.old-2.bak"};
    for (const fs::path& directory : directories)
    {
        fs::create_directories(directory);
        for (const auto& name : removed)
            writeFile(directory / name, "old");
        for (const auto& name : kept)
            writeFile(directory / name, "keep");
    }
    const CommandRun result = run({"--host", "cursor"});
    EXPECT_EQ(0, result.status) << result.err;
    for (const fs::path& directory : directories)
    {
        for (const auto& name : removed)
            EXPECT_FALSE(fs::exists(directory / name)) << directory / name;
        for (const auto& name : kept)
        {
            EXPECT_TRUE(fs::exists(directory / name)) << directory / name;
            // The kept files are deleted once checked, because later tests share the installation.
            fs::remove(directory / name);
        }
    }
    // remove takes a directory only when it is empty and throws otherwise, so an unexpected file
    // left in it would show here.
    fs::remove(bin() / "plugins");
    fs::remove(bin() / "api");
}

TEST_F(RegisterCommandTest, PrintPutsOnlyTheEntryOnStandardOutput)
{
    const std::string before = treeSnapshot(home.path());
    // The host options are ignored here.
    const CommandRun result = run({"--print", "--host", "bogus", "--dir", "x"});
    EXPECT_EQ(0, result.status);
    // Standard output holds the JSON and a closing newline and nothing else, so it can be piped
    // into a file. The explanations go to standard error.
    EXPECT_EQ("{\n  \"mcpServers\": {\n    \"torvex\": {\n      \"command\": \"" + executable().string()
            + "\",\n      \"args\": [\"mcp\"]\n    }\n  }\n}\n",
        result.out);
    EXPECT_EQ("MCP registration (mcpServers form: Claude Code, Cursor, and similar hosts).\n"
              "Add the entry below to your host's MCP configuration:\n"
              "\n"
              "\n"
              "Canonical Torvex skill (copy into your host's skills/torvex/ directory):\n"
              "  "
            + (bin() / "tvx-agent-share" / "skills" / "torvex" / "SKILL.md").string() + "\n",
        result.err);
    EXPECT_EQ(before, treeSnapshot(home.path()));
}

TEST_F(RegisterCommandTest, VsCodeGetsACommandWhoseQuotesTheShellReadsBack)
{
    const CommandRun result = run({"--vscode", "--print"});
    EXPECT_EQ(0, result.status);
    const std::string exe = executable().string();
    EXPECT_EQ("{\n  \"servers\": {\n    \"torvex\": {\n      \"command\": \"" + exe
            + "\",\n      \"args\": [\"mcp\"]\n    }\n  }\n}\n",
        result.out);
    const std::vector<std::string> err = lines(result.err);
    // Six lines of text and an empty one. Checked as fatal, because the indexes below rely on it.
    ASSERT_EQ(7u, err.size()) << result.err;
    EXPECT_EQ("Register torvex with VS Code (GitHub Copilot agent mode), either:", err[0]);
    EXPECT_EQ("  - one command:", err[1]);
    // The argument is compact JSON with the name inside, unlike the entry on standard output,
    // where the name is the key.
    const std::string json = R"({"name":"torvex","command":")" + exe + R"(","args":["mcp"]})";
    std::string quotedJson = json;
    // Inside single quotes the shell has no escape, so the quote is written by closing the string,
    // adding an escaped quote and opening it again: it's becomes it'\''s. The path holds one such
    // quote, from the directory "it's here".
    quotedJson.replace(quotedJson.find('\''), 1, "'\\''");
    EXPECT_EQ("      code --add-mcp '" + quotedJson + "'", err[2]);
    EXPECT_EQ("  - or add the entry below to .vscode/mcp.json in your workspace folder", err[3]);
    EXPECT_EQ("    (VS Code uses the \"servers\" key; for all workspaces run", err[4]);
    EXPECT_EQ("    'tvx-agent register --host vscode' instead):", err[5]);
    EXPECT_EQ("", err[6]);
    // A shell given the line hands the JSON text over unchanged.
    const std::string argument = err[2].substr(std::string("      code --add-mcp ").size());
    TemporaryDirectory scratch;
    // The line goes into a script file, so that it isn't quoted a second time on the way to the
    // shell. printf '%s' prints the argument as it is, with no newline and no escapes interpreted.
    writeFile(scratch / "line.sh", "printf '%s' " + argument);
    EXPECT_EQ(json, hextest::runCommand("/bin/sh '" + (scratch / "line.sh").string() + "'"));
}

TEST_F(RegisterCommandTest, DevLinksTheSkillAndLeavesAnExistingMcpJsonAlone)
{
    const fs::path project = home / "project";
    fs::create_directories(project / ".claude" / "skills" / "torvex");
    // A real directory with an old file stands where the link belongs, so the command has to
    // replace a whole tree and not just a link.
    writeFile(project / ".claude" / "skills" / "torvex" / "stale.md", "an old copy");
    // .mcp.json is written compact and without a final newline; the same text is printed as the
    // entry to merge when the file already exists.
    const std::string entry = R"({"mcpServers":{"torvex":{"command":")" + executable().string() + R"(","args":["mcp"]}}})";
    const fs::path link = project / ".claude" / "skills" / "torvex";
    const std::string tail = "Linked " + quoted(link)
        + "\n\nDev setup complete. Open this project in Claude Code and the build\n"
          "binary is launched automatically; rebuild then reconnect with /mcp.\n";

    const CommandRun first = run({"--dev", "--project", project.string()});
    EXPECT_EQ(0, first.status) << first.err;
    EXPECT_EQ("Wrote " + quoted(project / ".mcp.json") + "\n" + tail, first.out);
    EXPECT_EQ(entry, readFile(project / ".mcp.json"));
    // The link points into the installation's skill directory and not at the source tree behind
    // it.
    EXPECT_EQ(bin() / "tvx-agent-share" / "skills" / "torvex", fs::read_symlink(link));
    EXPECT_EQ(skillText(), readFile(link / "SKILL.md"));
    EXPECT_FALSE(fs::exists(link / "stale.md"));

    // Again, from inside the project: the link is made anew, .mcp.json stays as it is.
    const std::string mcpJson = treeSnapshot(project / ".mcp.json");
    fs::remove(link);
    // The target doesn't exist, and a check that follows links would take the path for free. The
    // old link must be noticed and replaced all the same.
    fs::create_symlink("/nonexistent", link);
    // Without --project the working directory is the project.
    const CommandRun second = run({"--dev"}, {}, project.string());
    EXPECT_EQ(0, second.status) << second.err;
    EXPECT_EQ(quoted(project / ".mcp.json") + " already exists; not overwriting.\nMerge this server entry into it:\n  "
            + entry + "\n" + tail,
        second.out);
    EXPECT_EQ(bin() / "tvx-agent-share" / "skills" / "torvex", fs::read_symlink(link));
    EXPECT_EQ(mcpJson, treeSnapshot(project / ".mcp.json"));
}

TEST_F(RegisterCommandTest, TheTemporaryFileAndTheBackupArePrivateBeforeAnyByteIsWritten)
{
    const fs::path file = home / ".cursor" / "mcp.json";
    fs::create_directories(file.parent_path());
    writeFile(file, "{\"token\": \"secret\"}");
    // 0644 on the original makes two rules visible: the new file takes over that mode, while the
    // backup stays at 0600.
    ASSERT_EQ(0, ::chmod(file.c_str(), 0644));
    const fs::path log = home / "trace";
    // The leak checker cannot run under a tracer.
    const CommandRun result = run({"--host", "cursor"}, {{"ASAN_OPTIONS", "detect_leaks=0"}}, std::string(),
        {"/usr/bin/strace", "-f", "-qq", "-s", "64", "-e", "trace=openat,write,close,fchmod,rename", "-o", log.string()});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ(0644u, modeOf(file));
    EXPECT_EQ(0600u, modeOf(file.string() + ".torvex.bak"));

    const std::vector<std::string> calls = lines(readFile(log));
    // Returns the index of the first matching call at or after `from`, or calls.size() when there
    // is none. A missing call thus ranks after every real one, which the comparisons below make
    // use of.
    const auto position = [&](const std::regex& pattern, size_t from = 0) {
        for (size_t i = from; i < calls.size(); ++i)
            if (std::regex_search(calls[i], pattern))
                return i;
        return calls.size();
    };
    for (const std::string suffix : {".torvex.bak", ".torvex.tmp"})
    {
        SCOPED_TRACE(suffix);
        const std::string path = file.string() + suffix;
        // The three groups capture the flags, the mode and the returned descriptor. The number
        // after the equals sign must be plain digits, so a failed open, which returns -1, doesn't
        // match.
        const size_t open = position(std::regex("openat\\(AT_FDCWD, \"" + path + "\", ([A-Z_|]+), (0[0-7]+)\\) = (\\d+)"));
        ASSERT_LT(open, calls.size());
        std::smatch match;
        // position() gives only the index, so the search is repeated on that line to get the
        // groups. They refer to the string in `calls`, which must stay as it is while `match` is
        // used.
        std::regex_search(calls[open],
            match, std::regex("openat\\(AT_FDCWD, \"" + path + "\", ([A-Z_|]+), (0[0-7]+)\\) = (\\d+)"));
        EXPECT_NE(std::string::npos, match[1].str().find("O_CREAT"));
        // With O_CREAT and O_EXCL together the open fails if anything stands at the path, a link
        // included, so the mode below applies to a file this call has created.
        EXPECT_NE(std::string::npos, match[1].str().find("O_EXCL"));
        EXPECT_NE(std::string::npos, match[1].str().find("O_NOFOLLOW"));
        EXPECT_EQ("0600", match[2].str());
        const std::string fd = match[3].str();
        // Nothing reached the file before it was created owner-only; its mode widens only after the last
        // write, before the rename.
        const size_t firstWrite = position(std::regex("write\\(" + fd + ", "), open);
        const size_t closed = position(std::regex("close\\(" + fd + "\\)"), open);
        ASSERT_LT(firstWrite, closed);
        size_t lastWrite = firstWrite;
        // Walks to the close, so that the last write is the one compared and not just the first.
        for (size_t i = firstWrite; i < closed; ++i)
            if (std::regex_search(calls[i], std::regex("write\\(" + fd + ", ")))
                lastWrite = i;
        const size_t chmod = position(std::regex("fchmod\\(" + fd + ", "), open);
        // The temporary file must be widened to 0644 after its last write and before its close,
        // and on the descriptor, not the path. For the backup no fchmod may come before the close;
        // when there is none at all, position() returns calls.size() and the check holds.
        if (suffix == ".torvex.tmp")
        {
            EXPECT_LT(lastWrite, chmod);
            EXPECT_LT(chmod, closed);
            EXPECT_NE(std::string::npos, calls[chmod].find("fchmod(" + fd + ", 0644)"));
            EXPECT_LT(closed, position(std::regex("rename\\(\"" + path + "\", \"" + file.string() + "\"\\) = 0")));
        }
        else
            EXPECT_GT(chmod, closed);
    }
    // The backup is opened first, so the old text is being saved before the new one is even begun.
    EXPECT_LT(position(std::regex("openat\\(AT_FDCWD, \"" + file.string() + ".torvex.bak\"")),
        position(std::regex("openat\\(AT_FDCWD, \"" + file.string() + ".torvex.tmp\"")));
}
