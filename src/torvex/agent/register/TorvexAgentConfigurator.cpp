/*
 * Enters the running executable as the MCP server "torvex" in agent hosts' configuration files and
 * reports how a host's file stands. Host facts come from the AgentHost table and paths from
 * resolveHostPaths; the file work is left to hostconfig, by TOML for Codex and by JSON for the
 * other hosts. For the JSON hosts, status and registration take their entry from makeServerEntry,
 * so what one writes is what the other looks for. Registering runs in a fixed order: install the
 * skill, note whether the config file exists, merge the entry, report; a failing step ends it.
 */
#include "torvex/agent/register/TorvexAgentConfigurator.h"

#include "torvex/agent/register/AgentHosts.h"
#include "torvex/agent/register/HostConfigFiles.h"
#include "torvex/agent/register/JsonEntryMerge.h"
#include "torvex/agent/register/SkillFiles.h"
#include "torvex/agent/register/TomlEntryMerge.h"

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>

namespace {

namespace fs = boost::filesystem;
namespace json = boost::json;

using hostconfig::quotedPath;

// The plain form, with the program apart from its arguments: "/opt/t/tvx-agent" gives
// {"command":"/opt/t/tvx-agent","args":["mcp"]}. makeServerEntry falls back on it, and the manual
// instructions and devSetup print or write it.
json::value defaultEntry(const std::string& executable)
{
    return json::object{{"command", executable}, {"args", json::array{"mcp"}}};
}

// Makes a whole document around an entry: key "servers" gives {"servers":{"torvex":entry}}, the
// same two levels that jsonRegistration descends.
json::value wrapped(const std::string& key, const json::value& entry)
{
    return json::object{{key, json::object{{"torvex", entry}}}};
}

std::string pretty(const json::value& value)
{
    std::string text;
    hostconfig::prettyJson(value, text);
    return text;
}

// A single-quoted shell word: each quote inside closes the word, adds an escaped quote and opens it again.
std::string shellQuoted(const std::string& text)
{
    // it's becomes 'it'\''s', and an empty text becomes '', which is still one word to the shell.
    std::string quoted = "'";
    for (const char c : text)
    {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

bool isLeftoverName(const std::string& name)
{
    // The last mark counts, and a name that starts with it has no <name> part. In "a.so.old-12"
    // the mark is at 4 and the digits start at 9, so it matches; ".old-1" does not.
    const std::size_t mark = name.rfind(".old-");
    if (mark == std::string::npos || mark == 0)
        return false;
    // 5 is the length of ".old-". The size test below is needed because all_of is true for an
    // empty range, which would let "a.old-" through.
    const std::size_t digits = mark + 5;
    return digits < name.size()
        && std::all_of(name.begin() + static_cast<std::ptrdiff_t>(digits), name.end(),
            [](char c) { return c >= '0' && c <= '9'; });
}

bool isDirectory(const fs::path& path)
{
    // With an error code, a missing or inaccessible path gives false instead of an exception.
    boost::system::error_code ec;
    return fs::is_directory(path, ec);
}

// Classifies the text from the outside in: a document that does not parse or is not an object is
// Unreadable, a missing or non-object table of servers is None, and only an existing "torvex"
// value is compared with `entry`.
Registration jsonRegistration(const std::string& text, const AgentHost& host, const json::value& entry)
{
    json::value document;
    // Required by parseJsonText; the status makes no use of it.
    bool neededComments = false;
    if (!hostconfig::parseJsonText(text, document, neededComments) || !document.is_object())
        return Registration::Unreadable;
    const json::value* servers = document.get_object().if_contains(host.entryKey);
    if (servers == nullptr || !servers->is_object())
        return Registration::None;
    const json::value* torvex = servers->get_object().if_contains("torvex");
    if (torvex == nullptr)
        return Registration::None;
    return hostconfig::sameLaunch(*torvex, entry) ? Registration::Current : Registration::Other;
}

// `file` only names the document in the reader's messages, and the description is dropped because
// the status has no place for it. Since tomlHasEntry accepts a value of any type, a torvex key
// that is not a table counts as Other, not None.
Registration tomlRegistration(const std::string& text, const fs::path& file, const std::string& executable)
{
    toml::value document;
    std::string description;
    if (!hostconfig::parseTomlText(text, file.string(), document, description))
        return Registration::Unreadable;
    if (hostconfig::tomlEntryIsCurrent(document, executable))
        return Registration::Current;
    return hostconfig::tomlHasEntry(document) ? Registration::Other : Registration::None;
}

std::string unresolvedText(const AgentHost& host)
{
    return (boost::format("Unable to determine the %1% configuration directory (set HOME or pass --dir).") % host.name)
        .str();
}

std::string unknownHostText(const std::string& id)
{
    return (boost::format("Unknown agent host '%1%'.") % id).str();
}

} // namespace

RegisterSettings RegisterSettings::forRunningProgram(const std::string& agentVersion)
{
    RegisterSettings settings;
    boost::system::error_code ec;
    // On Linux this link leads to the binary of the calling process, whatever name or relative
    // path it was started by.
    settings.executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        settings.executable.clear();
    // Derived from the executable, so that must be settled first: /opt/torvex/tvx-agent gives
    // /opt/torvex/tvx-agent-share/skills.
    settings.skillTree = settings.executable.parent_path() / "tvx-agent-share" / "skills";
    settings.agentVersion = agentVersion;
    return settings;
}

const char* registrationName(Registration registration)
{
    // There is no default label, so that compilers which check switches over enums can point out a
    // new enumerator without a name here. The names go into the report of statusJson, where
    // readers depend on their spelling.
    switch (registration)
    {
    case Registration::Current:
        return "current";
    case Registration::Other:
        return "other";
    case Registration::Unreadable:
        return "unreadable";
    case Registration::None:
        break;
    }
    return "none";
}

// The streams are kept as references and must outlive this object; the settings are moved in and
// owned.
TorvexAgentConfigurator::TorvexAgentConfigurator(RegisterSettings settings, std::ostream& out, std::ostream& err)
    : mSettings(std::move(settings)), mOut(out), mErr(err)
{
}

std::vector<std::string> TorvexAgentConfigurator::hostIds()
{
    std::vector<std::string> ids;
    for (const AgentHost& host : agentHosts())
        ids.emplace_back(host.id);
    return ids;
}

// The form differs by host: opencode takes program and argument as one "command" array, cursor and
// vscode add "type":"stdio", and any other id, even an unknown one, gets the default form. A
// change here alters both what registerJsonHost writes and what getHostStatus accepts as current.
json::value TorvexAgentConfigurator::makeServerEntry(const std::string& hostId, const std::string& executable)
{
    if (hostId == "opencode")
        return json::object{{"type", "local"}, {"command", json::array{json::string(executable), "mcp"}}};
    if (hostId == "cursor" || hostId == "vscode")
        return json::object{{"type", "stdio"}, {"command", executable}, {"args", json::array{"mcp"}}};
    return defaultEntry(executable);
}

// False means that the host is unknown, its directory cannot be resolved or the existence check
// failed. A config file that exists but cannot be read or parsed is a finding instead: the call
// returns true with Unreadable.
bool TorvexAgentConfigurator::getHostStatus(std::string& error, const std::string& hostId, const std::string& dir,
    HostStatus& status) const
{
    const AgentHost* host = findAgentHost(hostId);
    if (host == nullptr)
    {
        error = unknownHostText(hostId);
        return false;
    }
    HostPaths paths;
    if (!resolveHostPaths(hostId, dir, paths))
    {
        error = unresolvedText(*host);
        return false;
    }
    status.id = host->id;
    status.name = host->name;
    status.configFile = paths.configFile;
    status.reloadHint = host->reloadHint;
    status.detected = isDirectory(paths.directory);
    // Clears what a reused `status` may hold, and is already the answer when the file does not
    // exist.
    status.registration = Registration::None;

    bool exists = false;
    if (!hostconfig::fileExists(error, paths.configFile, exists))
        return false;
    if (!exists)
        return true;
    std::string text;
    std::string reason;
    if (hostconfig::readFileText(paths.configFile, text, reason) != hostconfig::ReadResult::Ok)
    {
        status.registration = Registration::Unreadable;
        return true;
    }
    const std::string executable = mSettings.executable.string();
    // The Codex check builds its comparison from the executable alone; the JSON check needs the
    // entry in the form of this host.
    status.registration = hostId == "codex"
        ? tomlRegistration(text, paths.configFile, executable)
        : jsonRegistration(text, *host, makeServerEntry(hostId, executable));
    return true;
}

// Keeps the order of `hosts`; with none given, "hosts" is an empty array. The tool text is
// supplied by the caller and not built from mSettings.agentVersion.
json::object TorvexAgentConfigurator::statusJson(const std::vector<HostStatus>& hosts, const std::string& tool) const
{
    json::array list;
    for (const HostStatus& host : hosts)
        list.push_back(json::object{{"id", host.id}, {"name", host.name}, {"detected", host.detected},
            {"config_file", host.configFile.string()}, {"registration", registrationName(host.registration)},
            {"reload_hint", host.reloadHint}});
    return json::object{{"report", "tvx-agent-hosts"}, {"report_version", 1}, {"tool", tool},
        {"executable", mSettings.executable.string()}, {"hosts", std::move(list)}};
}

bool TorvexAgentConfigurator::registerHost(std::string& error, const std::string& hostId, const std::string& dir)
{
    // Both private methods dereference the result of findAgentHost without a null test and rely on
    // this check.
    if (findAgentHost(hostId) == nullptr)
    {
        error = unknownHostText(hostId);
        return false;
    }
    return hostId == "codex" ? registerCodex(error, dir) : registerJsonHost(error, hostId, dir);
}

bool TorvexAgentConfigurator::registerJsonHost(std::string& error, const std::string& hostId, const std::string& dir)
{
    const AgentHost& host = *findAgentHost(hostId);
    HostPaths paths;
    if (!resolveHostPaths(hostId, dir, paths))
    {
        error = unresolvedText(host);
        return false;
    }
    // The skill goes in before the configuration is touched, so a failure here leaves the config
    // file as it was. Hosts without installsSkill skip the step.
    if (host.installsSkill && !hostconfig::installSkill(error, mSettings.skillTree, paths.directory, mOut))
        return false;
    // Must be asked before the merge, which may create the file; afterwards a new file could not
    // be told from one that was backed up.
    bool existed = false;
    if (!hostconfig::fileExists(error, paths.configFile, existed))
        return false;

    const std::string executable = mSettings.executable.string();
    const json::value entry = makeServerEntry(hostId, executable);
    bool changed = false;
    // A failed merge still helps the user: the way to register by hand goes to mOut, while `error`
    // keeps the merge's reason for the caller. Claude Code gets a command line, the other hosts
    // the JSON to paste.
    if (!hostconfig::mergeJsonEntry(error, paths.configFile, host.entryKey, entry, changed))
    {
        if (hostId == "claude")
        {
            mOut << "Register globally yourself with the Claude Code CLI:" << std::endl;
            mOut << "  claude mcp add --scope user --transport stdio torvex -- \"" << executable << "\" mcp"
                 << std::endl;
        }
        else
        {
            mOut << "Register it yourself by adding this to " << quotedPath(paths.configFile) << ":" << std::endl;
            mOut << std::endl;
            mOut << pretty(wrapped(host.entryKey, entry)) << std::endl;
        }
        return false;
    }
    if (changed)
    {
        mOut << boost::format("Registered MCP server 'torvex' with %1% in %2%.") % host.name
                % quotedPath(paths.configFile)
             << std::endl;
        // A file that did not exist before has no previous content, hence no backup to mention.
        if (existed)
            mOut << "A backup of the previous config is at " << paths.configFile.string() << ".torvex.bak"
                 << std::endl;
    }
    else
        mOut << boost::format("MCP server 'torvex' already registered with %1% in %2%; no change.") % host.name
                % quotedPath(paths.configFile)
             << std::endl;
    mOut << host.reloadHint << std::endl;
    return true;
}

// Follows the steps of registerJsonHost, with the TOML merge and with CODEX_HOME named in the
// message for an unresolved directory. The skill is installed without asking installsSkill.
bool TorvexAgentConfigurator::registerCodex(std::string& error, const std::string& dir)
{
    const AgentHost& host = *findAgentHost("codex");
    HostPaths paths;
    if (!resolveHostPaths("codex", dir, paths))
    {
        error = "Unable to determine the Codex home directory (set HOME/CODEX_HOME or pass --dir).";
        return false;
    }
    if (!hostconfig::installSkill(error, mSettings.skillTree, paths.directory, mOut))
        return false;
    // Taken before the merge for the same reason as in registerJsonHost: it decides whether a
    // backup is mentioned.
    bool existed = false;
    if (!hostconfig::fileExists(error, paths.configFile, existed))
        return false;

    const std::string executable = mSettings.executable.string();
    bool changed = false;
    if (!hostconfig::mergeTomlEntry(error, paths.configFile, executable, changed))
    {
        mOut << "Register it yourself by adding this to " << quotedPath(paths.configFile) << ":" << std::endl;
        mOut << std::endl;
        mOut << hostconfig::makeTomlEntry(executable) << std::flush;
        return false;
    }
    if (changed)
    {
        mOut << "Registered MCP server 'torvex' with Codex in " << quotedPath(paths.configFile) << "." << std::endl;
        if (existed)
            mOut << "A backup of the previous config is at " << paths.configFile.string() << ".torvex.bak"
                 << std::endl;
    }
    else
        mOut << "MCP server 'torvex' already registered in " << quotedPath(paths.configFile) << "; no change."
             << std::endl;
    mOut << host.reloadHint << std::endl;
    return true;
}

// Only composes text and returns true; the unnamed parameter keeps the signature in line with the
// operations that can fail. The path of SKILL.md is printed without a check that the file exists.
bool TorvexAgentConfigurator::printMcpServersInstructions(std::string&)
{
    mErr << "MCP registration (mcpServers form: Claude Code, Cursor, and similar hosts)." << std::endl;
    mErr << "Add the entry below to your host's MCP configuration:" << std::endl;
    mErr << std::endl;
    mOut << pretty(wrapped("mcpServers", defaultEntry(mSettings.executable.string()))) << std::endl;
    mErr << std::endl;
    mErr << "Canonical Torvex skill (copy into your host's skills/torvex/ directory):" << std::endl;
    mErr << "  " << (mSettings.skillTree / "torvex" / "SKILL.md").string() << std::endl;
    return true;
}

bool TorvexAgentConfigurator::printVsCodeInstructions(std::string&)
{
    const std::string executable = mSettings.executable.string();
    // The command line has no surrounding table whose key could name the server, so "name" is a
    // member here, unlike in the entry for mcp.json.
    const json::object command{{"name", "torvex"}, {"command", executable}, {"args", json::array{"mcp"}}};
    mErr << "Register torvex with VS Code (GitHub Copilot agent mode), either:" << std::endl;
    mErr << "  - one command:" << std::endl;
    // The JSON is full of double quotes and its path may hold a single one, so it must pass
    // through shellQuoted to reach `code` as one argument.
    mErr << "      code --add-mcp " << shellQuoted(json::serialize(command)) << std::endl;
    mErr << "  - or add the entry below to .vscode/mcp.json in your workspace folder" << std::endl;
    mErr << "    (VS Code uses the \"servers\" key; for all workspaces run" << std::endl;
    mErr << "    'tvx-agent register --host vscode' instead):" << std::endl;
    mErr << std::endl;
    mOut << pretty(wrapped("servers", defaultEntry(executable))) << std::endl;
    return true;
}

bool TorvexAgentConfigurator::devSetup(std::string& error, const std::string& project)
{
    fs::path directory = project;
    // An empty project stands for the current directory.
    if (directory.empty())
    {
        boost::system::error_code ec;
        directory = fs::current_path(ec);
        if (ec)
        {
            error = "Unable to read the current directory: " + ec.message();
            return false;
        }
    }
    // The link comes first; if it fails, no .mcp.json is written, whereas a later failure to write
    // that file leaves the link in place.
    const fs::path target = directory / ".claude" / "skills" / "torvex";
    if (!hostconfig::linkSkill(error, mSettings.skillTree / "torvex", target, mOut))
        return false;

    const fs::path mcpJson = directory / ".mcp.json";
    const std::string entry = json::serialize(wrapped("mcpServers", defaultEntry(mSettings.executable.string())));
    boost::system::error_code ec;
    // symlink_status does not follow links, so a dangling link at this path counts as existing and
    // is not written through. A missing file is reported as file_not_found, apart from
    // status_error, which stands for a failed query.
    const fs::file_type existing = fs::symlink_status(mcpJson, ec).type();
    if (existing == fs::status_error)
    {
        error = (boost::format("Unable to read %1%: %2%") % quotedPath(mcpJson) % ec.message()).str();
        return false;
    }
    // Anything found here, of whatever type, is left alone; the user gets the entry to merge, and
    // the setup still counts as done.
    if (existing != fs::file_not_found)
    {
        mOut << quotedPath(mcpJson) << " already exists; not overwriting." << std::endl;
        mOut << "Merge this server entry into it:" << std::endl;
        mOut << "  " << entry << std::endl;
    }
    else
    {
        if (!hostconfig::writeFile(error, mcpJson, entry))
            return false;
        mOut << "Wrote " << quotedPath(mcpJson) << std::endl;
    }
    mOut << "Linked " << quotedPath(target) << std::endl;
    mOut << std::endl;
    mOut << "Dev setup complete. Open this project in Claude Code and the build" << std::endl;
    mOut << "binary is launched automatically; rebuild then reconnect with /mcp." << std::endl;
    return true;
}

// Cleans up as far as it can and reports nothing: a directory that is missing or cannot be listed
// is passed over.
void TorvexAgentConfigurator::removeOldFileLeftovers()
{
    const fs::path home = mSettings.executable.parent_path();
    for (const fs::path& directory : {home, home / "plugins", home / "api"})
    {
        boost::system::error_code ec;
        std::vector<fs::path> leftovers;
        // Names are collected first and removed after the listing ends, so that deletions do not
        // disturb the running iteration. An error on opening or advancing ends the loop, but what
        // was collected until then is still removed.
        for (fs::directory_iterator entry(directory, ec), end; !ec && entry != end; entry.increment(ec))
            if (isLeftoverName(entry->path().filename().string()))
                leftovers.push_back(entry->path());
        // A file that cannot be removed only sets `ec`, and the next one is tried. fs::remove does
        // not recurse, so a matching directory with content stays.
        for (const fs::path& leftover : leftovers)
            fs::remove(leftover, ec);
    }
}
