/*
 * Turns the parsed options of the register command into one action and an exit status. After a
 * check that the executable is known, the run either performs a single setup or printing action,
 * or chooses hosts and then reports on them or registers with them. One configurator, built on the
 * same two streams, serves whichever action is taken. Host choice comes before any status query or
 * registration, so a usage error ends the run ahead of both.
 */
#include "torvex/agent/register/RegisterRun.h"

#include "torvex/agent/RegisterCommand.h"
#include "torvex/agent/register/AgentHosts.h"
#include "torvex/host/ToolVersion.h"
#include "utils/ReservedStdout.h"

#include <boost/format.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <iostream>

namespace {

constexpr int kFailed = 1;
constexpr int kUsageError = 2;

const char* stateText(const HostStatus& status)
{
    // The registration decides first; detection only matters when there is none. A host that has
    // an entry but was not detected therefore still shows as registered.
    switch (status.registration)
    {
    case Registration::Current:
        return "registered";
    case Registration::Other:
        return "registered to another tvx-agent";
    case Registration::Unreadable:
        return "configuration unreadable";
    case Registration::None:
        break;
    }
    return status.detected ? "not registered" : "not installed";
}

// The chosen hosts in order, each once; false after printing the usage error.
bool chooseHosts(const agent::RegisterOptions& options, std::vector<std::string>& chosen, std::ostream& err)
{
    // Listed ids come before the shortcut flags, whatever their order on the command line: a list
    // of "codex" with both `claude` and `codex` set yields codex, then claude.
    std::vector<std::string> named = options.hosts;
    if (options.claude)
        named.emplace_back("claude");
    if (options.codex)
        named.emplace_back("codex");
    if (options.opencode)
        named.emplace_back("opencode");
    for (const std::string& id : named)
    {
        if (findAgentHost(id) == nullptr)
        {
            err << boost::format("Unknown agent host '%1%'. Run 'tvx-agent --help' for the list.") % id << std::endl;
            return false;
        }
        if (std::find(chosen.begin(), chosen.end(), id) == chosen.end())
            chosen.push_back(id);
    }
    // Counted after duplicates are dropped, so the same host named twice still passes. No host at
    // all is refused too, since one directory cannot serve the default of several hosts.
    if (!options.dir.empty() && chosen.size() != 1)
    {
        err << "--dir requires exactly one host (--host, --claude, --codex, or --opencode)." << std::endl;
        return false;
    }
    return true;
}

int reportStatus(TorvexAgentConfigurator& configurator, const agent::RegisterOptions& options,
    const RegisterSettings& settings, std::vector<std::string> hosts, std::ostream& out, std::ostream& err)
{
    // An empty choice means every known host here, detected or not, unlike in registerHosts.
    if (hosts.empty())
        hosts = TorvexAgentConfigurator::hostIds();
    // All statuses are collected before anything is printed, so a failing host leaves only its
    // error text and no partial table or JSON.
    std::vector<HostStatus> statuses;
    for (const std::string& id : hosts)
    {
        HostStatus status;
        std::string error;
        if (!configurator.getHostStatus(error, id, options.dir, status))
        {
            err << error << std::endl;
            return kFailed;
        }
        statuses.push_back(status);
    }
    if (options.statusJson)
    {
        out << boost::json::serialize(configurator.statusJson(statuses, "tvx-agent " + settings.agentVersion))
            << std::endl;
        return 0;
    }
    // The widths pad and never cut: the longest state text has 31 characters and fits its 33,
    // while a longer name would shift its row.
    for (const HostStatus& status : statuses)
        out << boost::format("%-16s %-33s %s") % status.name % stateText(status) % status.configFile.string()
            << std::endl;
    return 0;
}

int registerHosts(TorvexAgentConfigurator& configurator, const agent::RegisterOptions& options,
    std::vector<std::string> hosts, std::ostream& out, std::ostream& err)
{
    configurator.removeOldFileLeftovers();
    if (hosts.empty())
    {
        for (const std::string& id : TorvexAgentConfigurator::hostIds())
        {
            HostStatus status;
            std::string error;
            // No directory is passed because chooseHosts accepts one only together with exactly
            // one named host. A host whose status cannot be told is not selected.
            if (configurator.getHostStatus(error, id, std::string(), status) && status.detected)
                hosts.push_back(id);
        }
        if (hosts.empty())
        {
            out << "No supported agent host was found; nothing was registered." << std::endl;
            out << "Name a host with --host to register with it anyway." << std::endl;
            return 0;
        }
    }
    // One failure does not stop the rest: if the second of three hosts fails, the third is still
    // tried and the result is 1.
    int result = 0;
    for (std::size_t i = 0; i < hosts.size(); ++i)
    {
        if (i > 0)
            out << std::endl;
        std::string error;
        if (!configurator.registerHost(error, hosts[i], options.dir))
        {
            err << error << std::endl;
            result = kFailed;
        }
    }
    return result;
}

} // namespace

int runRegisterCommand(const agent::RegisterOptions& options, const RegisterSettings& settings, std::ostream& out,
    std::ostream& err)
{
    if (settings.executable.empty())
    {
        err << "Unable to determine the path of the running tvx-agent." << std::endl;
        return kFailed;
    }
    TorvexAgentConfigurator configurator(settings, out, err);
    std::string error;
    bool done = true;
    // The first option set wins, in the order dev, vscode, print, and these three ignore any
    // chosen hosts. They share the error report below, while the host branch returns directly
    // because its helpers print their own errors.
    if (options.dev)
        done = configurator.devSetup(error, options.project);
    else if (options.vscode)
        done = configurator.printVsCodeInstructions(error);
    else if (options.print)
        done = configurator.printMcpServersInstructions(error);
    else
    {
        std::vector<std::string> hosts;
        if (!chooseHosts(options, hosts, err))
            return kUsageError;
        if (options.status || options.statusJson)
            return reportStatus(configurator, options, settings, hosts, out, err);
        return registerHosts(configurator, options, hosts, out, err);
    }
    if (!done)
    {
        err << error << std::endl;
        return kFailed;
    }
    return 0;
}

namespace agent {

int runRegister(const RegisterOptions& options)
{
    return runRegisterCommand(options, RegisterSettings::forRunningProgram(host::kToolVersion), reportStream(), std::cerr);
}

} // namespace agent
