/*
 * Builds the list of attached probes by running one family's utility after another and handing
 * what each prints to the probe_output readers. A missing or failing utility does not stop the
 * search for the other families. The canceller is checked before each family and each XDS2xx
 * query, and port options are assigned last, over the whole list.
 */
#include "torvex/impl/ProbeDiscovery.h"

#include "torvex/impl/ProbeToolOutput.h"
#include "utils/SubprocessRunner.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

namespace fs = boost::filesystem;
using subprocess::SubprocessCanceller;
using subprocess::SubprocessRunner;

namespace {

void addNote(std::string& notes, const std::string& note)
{
    if (!notes.empty())
        notes += "; ";
    notes += note;
}

bool cancelled(SubprocessCanceller* canceller)
{
    return canceller && canceller->isCancelled();
}

bool isPresent(const fs::path& path)
{
    // With an error code the check does not throw; a path that cannot be examined counts as
    // absent.
    boost::system::error_code error;
    return fs::exists(path, error);
}

} // namespace

bool ProbeDiscovery::runProbeTool(const std::string& tool, const std::vector<std::string>& args, std::string& output,
    SubprocessCanceller* canceller)
{
    // Cleared first, because discoverProbes uses one buffer for all runs and a failed run must not
    // leave the text of the one before.
    output.clear();
    SubprocessRunner::Result result;
    // The utility's own directory is the last argument. A false result means the run itself
    // failed, so `output` stays empty.
    if (!SubprocessRunner::run(tool, args, "", kToolTimeoutMs, result, canceller, fs::path(tool).parent_path().string()))
        return false;
    output = std::move(result.stdoutText);
    return true;
}

bool ProbeDiscovery::discoverProbes(const std::string& ccsBasePath, std::vector<ProbeInfo>& probes, std::string& notes,
    SubprocessCanceller* canceller)
{
    probes.clear();
    notes.clear();
    if (ccsBasePath.empty())
    {
        notes = "ccs-base-path is not set";
        return false;
    }
    const fs::path uscif = fs::path(ccsBasePath) / "common" / "uscif";
    boost::system::error_code error;
    if (!fs::is_directory(uscif, error))
    {
        notes = "EmuPack uscif directory not found: " + uscif.string();
        return false;
    }

    std::string output;
    if (!cancelled(canceller))
    {
        const fs::path xdsdfu = uscif / "xds110" / "xdsdfu";
        if (!isPresent(xdsdfu))
            addNote(notes, "xdsdfu not found at " + xdsdfu.string());
        else if (!runProbeTool(xdsdfu.string(), {"-e"}, output, canceller))
            addNote(notes, "failed to run xdsdfu");
        else
            probe_output::readXds110(output, probes);
    }

    if (!cancelled(canceller))
    {
        const fs::path xds100serial = uscif / "xds100serial";
        if (!isPresent(xds100serial))
            addNote(notes, "xds100serial not found at " + xds100serial.string());
        else if (!runProbeTool(xds100serial.string(), {}, output, canceller))
            addNote(notes, "failed to run xds100serial");
        else
            probe_output::readXds100(output, probes);
    }

    if (!cancelled(canceller))
    {
        const fs::path portchk = uscif / "xds2xx" / "xds2xx_portchk";
        const fs::path conf = uscif / "xds2xx" / "xds2xx_conf";
        if (!isPresent(conf))
            addNote(notes, "xds2xx_conf not found at " + conf.string());
        else
        {
            std::vector<std::string> addresses;
            // The port check only supplies addresses, so its absence is no obstacle as long as
            // xds2xx_conf exists.
            if (isPresent(portchk) && runProbeTool(portchk.string(), {}, output, canceller))
                addresses = probe_output::readXds2xxAddresses(output);
            // Without any listed address, "0" is still tried, so one query is made even when the
            // port check is missing, fails or lists nothing.
            if (addresses.empty())
                addresses.push_back("0");
            for (const auto& address : addresses)
            {
                if (cancelled(canceller))
                    break;
                std::string serialNumber;
                // An address counts as a probe only when a serial number can be read from it; an
                // address without one adds no record.
                if (runProbeTool(conf.string(), {"get", "xds2xxu", address, "serialNum"}, output, canceller) &&
                    probe_output::readXds2xxSerialNumber(output, serialNumber))
                {
                    ProbeInfo probe;
                    probe.adapter = "xds2xx";
                    probe.serialNumber = serialNumber;
                    probes.push_back(probe);
                }
            }
        }
    }

    // Must come after all families are read, since a port text depends on how many probes of its
    // family are in the list. A cancelled search gets here too, so the probes found so far have
    // ports.
    probe_output::assignPortOptions(probes);
    return true;
}
