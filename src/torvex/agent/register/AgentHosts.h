#pragma once

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

// The assistant hosts the agent registers with, in the fixed order of every listing, detection and report.
struct AgentHost
{
    const char* id;
    const char* name;
    // The top-level member of the host's JSON file that holds its servers; for Codex the TOML table.
    const char* entryKey;
    // Whether the packaged skill is copied into the host's configuration directory on registration.
    bool installsSkill;
    const char* reloadHint;
};

const std::vector<AgentHost>& agentHosts();

// The row of `id`, or nullptr for an id that is not in the table.
const AgentHost* findAgentHost(const std::string& id);

struct HostPaths
{
    boost::filesystem::path directory;
    boost::filesystem::path configFile;
};

// The host's configuration directory (the `--dir` value when not empty, else from the environment) and its
// configuration file. False when the environment variables the host needs are all missing or empty, or the
// id is unknown.
bool resolveHostPaths(const std::string& id, const std::string& dirOption, HostPaths& paths);
