/*
 * Holds the fixed table of assistant hosts and works out where a host keeps its configuration. An
 * id is checked against the table first; the directory then comes from the caller's option or from
 * environment variables, and the file name is joined on last. The same ids appear in the table, in
 * the default directories and in the choice of file name, so a new host has to be considered in
 * all three. The paths are only computed: the disk is not consulted, and they need not exist.
 */
#include "torvex/agent/register/AgentHosts.h"

#include <cstdlib>

namespace {

namespace fs = boost::filesystem;

// A variable counts only when it is set and not empty.
bool environmentPath(const char* name, fs::path& value)
{
    // `value` is written only on success, so callers can chain attempts with || and pass the same
    // path to each.
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return false;
    value = text;
    return true;
}

bool homeBased(const char* relative, fs::path& directory)
{
    fs::path home;
    if (!environmentPath("HOME", home))
        return false;
    directory = home / relative;
    return true;
}

// XDG_CONFIG_HOME, else HOME/.config.
bool configurationBase(fs::path& base)
{
    return environmentPath("XDG_CONFIG_HOME", base) || homeBased(".config", base);
}

// False for an unknown id as well as for missing variables, and `directory` is then left alone.
bool defaultDirectory(const std::string& id, fs::path& directory)
{
    fs::path base;
    if (id == "claude")
        return homeBased(".claude", directory);
    // CODEX_HOME names the directory itself, with nothing appended: /a gives /a, while HOME=/a
    // gives /a/.codex.
    if (id == "codex")
        return environmentPath("CODEX_HOME", directory) || homeBased(".codex", directory);
    if (id == "opencode")
    {
        if (!configurationBase(base))
            return false;
        directory = base / "opencode";
        return true;
    }
    if (id == "claude-desktop")
    {
        if (!configurationBase(base))
            return false;
        directory = base / "Claude";
        return true;
    }
    if (id == "cursor")
        return homeBased(".cursor", directory);
    if (id == "vscode")
    {
        if (!configurationBase(base))
            return false;
        directory = base / "Code" / "User";
        return true;
    }
    if (id == "gemini")
    {
        // Unlike CODEX_HOME, this variable stands in for HOME, so .gemini is still appended: /a
        // gives /a/.gemini.
        if (!environmentPath("GEMINI_CLI_HOME", base) && !environmentPath("HOME", base))
            return false;
        directory = base / ".gemini";
        return true;
    }
    return false;
}

// A directory given as "/x/y/" names the same directory as "/x/y"; its parent is /x all the same.
fs::path withoutTrailingSeparators(std::string text)
{
    // Stops at one character, so "/" remains the root and does not become an empty path.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

} // namespace

const std::vector<AgentHost>& agentHosts()
{
    // Built on the first call and constant from then on, so the row pointers that findAgentHost
    // hands out stay good until the program ends.
    static const std::vector<AgentHost> hosts = {
        {"claude", "Claude Code", "mcpServers", true,
            "Start a new Claude Code session, or reconnect the server with /mcp, to load it."},
        {"codex", "Codex", "mcp_servers", true, "Start a new Codex task, or restart Codex, to load it."},
        {"opencode", "OpenCode", "mcp", true, "Start a new OpenCode session, or restart OpenCode, to load it."},
        {"claude-desktop", "Claude Desktop", "mcpServers", false,
            "Quit Claude Desktop completely and start it again to load it."},
        {"cursor", "Cursor", "mcpServers", false,
            "Restart Cursor, or turn the server off and on in its MCP settings, to load it."},
        {"vscode", "VS Code", "servers", false,
            "VS Code restarts a server whose configuration changed; confirm its trust prompt, or restart torvex from "
            "'MCP: List Servers'."},
        {"gemini", "Gemini CLI", "mcpServers", false, "Run /mcp reload in Gemini CLI, or restart it, to load it."},
    };
    return hosts;
}

const AgentHost* findAgentHost(const std::string& id)
{
    for (const AgentHost& host : agentHosts())
        if (id == host.id)
            return &host;
    return nullptr;
}

// On false, `paths` is unchanged. The id is checked first, so an unknown one fails even with a
// directory given.
bool resolveHostPaths(const std::string& id, const std::string& dirOption, HostPaths& paths)
{
    if (findAgentHost(id) == nullptr)
        return false;
    if (!dirOption.empty())
        paths.directory = withoutTrailingSeparators(dirOption);
    else if (!defaultDirectory(id, paths.directory))
        return false;

    // This file lies beside the directory, not in it: /home/u/.claude gives /home/u/.claude.json.
    // That is why trailing separators are removed above; the parent of "/home/u/.claude/" would be
    // the directory itself. The last branch serves cursor and vscode.
    if (id == "claude")
        paths.configFile = paths.directory.parent_path() / ".claude.json";
    else if (id == "codex")
        paths.configFile = paths.directory / "config.toml";
    else if (id == "opencode")
        paths.configFile = paths.directory / "opencode.json";
    else if (id == "claude-desktop")
        paths.configFile = paths.directory / "claude_desktop_config.json";
    else if (id == "gemini")
        paths.configFile = paths.directory / "settings.json";
    else
        paths.configFile = paths.directory / "mcp.json";
    return true;
}
