// The command line of tvx-agent: every option in one pass whatever the command, at most one command.
#include "torvex/agent/AgentOptions.h"

#include <gtest/gtest.h>

#include <sstream>

namespace agent_test {

namespace {

// Takes the words after the program name. The vector comes by value because the helper adds to it.
agent::AgentCommandLine parse(std::vector<const char*> words)
{
    // The parser gets the shape of argv, program name first, so parse({}) becomes argc 1 and not
    // 0.
    words.insert(words.begin(), "tvx-agent");
    return agent::parseAgentCommandLine(int(words.size()), words.data());
}

} // namespace

TEST(AgentOptions, EveryOptionIsTakenWhateverTheCommand)
{
    // Both spellings of --host, with a space and with an equals sign, add to the list in the order
    // given. --claude and --codex set flags of their own and add nothing, so exactly two hosts are
    // expected.
    const agent::AgentCommandLine parsed = parse({"register", "--host", "claude", "--host=codex", "--claude",
        "--codex", "--opencode", "--dir", "/d", "--status", "--status-json", "--print", "--vscode", "--dev",
        "--project=/p"});
    EXPECT_FALSE(parsed.help);
    EXPECT_EQ(parsed.command, "register");
    const agent::RegisterOptions& options = parsed.registration;
    EXPECT_EQ(options.hosts, (std::vector<std::string>{"claude", "codex"}));
    EXPECT_TRUE(options.claude && options.codex && options.opencode && options.status && options.statusJson &&
                options.print && options.vscode && options.dev);
    EXPECT_EQ(options.dir, "/d");
    EXPECT_EQ(options.project, "/p");

    // A register option beside mcp is accepted. hosts stays empty because --claude only sets its
    // flag.
    const agent::AgentCommandLine plain = parse({"mcp", "--claude"});
    EXPECT_EQ(plain.command, "mcp");
    EXPECT_TRUE(plain.registration.hosts.empty());
    EXPECT_FALSE(plain.registration.status);
    // An unknown command is not the parser's to refuse: it passes here, and
    // AgentProcess.CommandLine shows the program rejecting it.
    EXPECT_TRUE(parse({"--help", "frobnicate"}).help);
    EXPECT_EQ(parse({}).command, "");
}

TEST(AgentOptions, WhatTheParserCannotTakeIsRefused)
{
    // Each row breaks one rule: a second positional word, an unknown option, a missing value, a
    // value given to a flag, an abbreviated option name, and a short form of --help.
    const std::vector<std::vector<const char*>> refused = {
        {"mcp", "extra"},
        {"--bogus", "mcp"},
        {"register", "--dir"},
        {"register", "--status=yes"},
        {"register", "--stat"},
        {"-h"},
    };
    for (const auto& words : refused)
        EXPECT_THROW(parse(words), std::exception) << words.front();
}

TEST(AgentOptions, TheUsageText)
{
    std::ostringstream out;
    agent::printUsage(out);
    const std::string text = out.str();
    const std::string banner = text.substr(0, text.find('\n'));
    EXPECT_EQ(banner.rfind("Torvex Agent v2.5.1-1 (", 0), 0u) << banner;
    // The build time changes, so only the banner's prefix and length are checked; the placeholder
    // is as wide as a real time stamp.
    EXPECT_EQ(banner.size(), std::string("Torvex Agent v2.5.1-1 (yyyy-Mmm-dd hh:mm:ss).").size()) << banner;
    // The rest starts at the line feed that ends the banner and is compared exactly, so a change
    // to the usage text must be made here too.
    EXPECT_EQ(text.substr(banner.size()),
        "\n"
        "\n"
        "Usage: tvx-agent <command> [options]\n"
        "\n"
        "register              Register the MCP server and install the Torvex skill.\n"
        "                      With no option, registers with every supported agent host\n"
        "                      whose configuration directory exists. Options narrow or redirect it:\n"
        "    --host <id>         register with this host; repeatable. <id> is one of:\n"
        "                        claude (Claude Code), codex, opencode, claude-desktop,\n"
        "                        cursor, vscode (user profile), gemini (Gemini CLI)\n"
        "    --claude            same as --host claude\n"
        "    --codex             same as --host codex\n"
        "    --opencode          same as --host opencode\n"
        "    --dir <dir>         configuration directory for the selected host; requires\n"
        "                        exactly one host\n"
        "    --status            list the hosts, whether each is installed, and what its\n"
        "                        torvex entry launches; writes nothing\n"
        "    --status-json       the same as one JSON document on stdout\n"
        "    --vscode            print the VS Code .vscode/mcp.json entry (+ code --add-mcp)\n"
        "    --print             print a generic mcpServers entry and the skill file path\n"
        "\n"
        "mcp                   Run the MCP server over stdio. Takes no options.\n"
        "\n"
        "--help                Show this message.\n");
}

} // namespace agent_test
