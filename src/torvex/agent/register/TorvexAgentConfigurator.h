#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <ostream>
#include <string>
#include <vector>

// What the registration needs to know of the installation it registers.
struct RegisterSettings
{
    // The running tvx-agent: every entry launches it with the argument "mcp".
    boost::filesystem::path executable;
    // The packaged skill tree, which holds torvex/SKILL.md.
    boost::filesystem::path skillTree;
    // The agent's version, for the status report's tool text.
    std::string agentVersion;

    // The running program's own path and the "skills" tree of the "tvx-agent-share" directory beside it;
    // an empty executable when the platform does not tell it.
    static RegisterSettings forRunningProgram(const std::string& agentVersion);
};

enum class Registration
{
    None,      // no file, or no "torvex" entry under the host's key
    Current,   // an entry that launches this executable as this host would get it
    Other,     // an entry that launches something else
    Unreadable // the file exists but cannot be read or parsed
};

// "none", "current", "other" or "unreadable".
const char* registrationName(Registration registration);

struct HostStatus
{
    std::string id;
    std::string name;
    // The host's configuration directory exists and is a directory.
    bool detected = false;
    boost::filesystem::path configFile;
    Registration registration = Registration::None;
    std::string reloadHint;
};

// The operations of the `register` command, run once on the calling thread. Results and advice go to `out`;
// a failing operation returns false with its text in `error` and leaves printing it to the caller, except
// the manual-setup instructions, whose explanations go to `err`.
class TorvexAgentConfigurator
{
public:
    TorvexAgentConfigurator(RegisterSettings settings, std::ostream& out, std::ostream& err);

    static std::vector<std::string> hostIds();

    // The "torvex" server entry of a host's configuration.
    static boost::json::value makeServerEntry(const std::string& hostId, const std::string& executable);

    // Fills `status` without writing or creating anything.
    bool getHostStatus(std::string& error, const std::string& hostId, const std::string& dir, HostStatus& status) const;

    // The "tvx-agent-hosts" report of the hosts.
    boost::json::object statusJson(const std::vector<HostStatus>& hosts, const std::string& tool) const;

    // Enters the server into the host's configuration (and installs the skill where the host reads one).
    bool registerHost(std::string& error, const std::string& hostId, const std::string& dir);

    // Entries for manual setup: only the entry on `out`, the explanation on `err`.
    bool printMcpServersInstructions(std::string& error);
    bool printVsCodeInstructions(std::string& error);

    // Links the source skill into the project and writes its .mcp.json unless it has one.
    bool devSetup(std::string& error, const std::string& project);

    // Removes the "<name>.old-<digits>" files that earlier installations left beside the executable and in
    // its "plugins" and "api" directories.
    void removeOldFileLeftovers();

private:
    bool registerJsonHost(std::string& error, const std::string& hostId, const std::string& dir);
    bool registerCodex(std::string& error, const std::string& dir);

    RegisterSettings mSettings;
    std::ostream& mOut;
    std::ostream& mErr;
};
