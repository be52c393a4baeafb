#pragma once

#include "torvex/impl/ProbeInfo.h"

#include <string>
#include <vector>

namespace subprocess {
struct SubprocessCanceller;
}

// Finds the TI XDS debug probes on this host by running the probe utilities of a TI EmuPack or CCS
// installation (below <ccs-base-path>/common/uscif) and reading their output. Keeps no state: every call
// runs the utilities again, on the caller's thread.
class ProbeDiscovery
{
public:
    // The time limit of each utility run.
    static constexpr int kToolTimeoutMs = 8000;

    // Fills `probes` (XDS110, then XDS100, then XDS2xx) and `notes` (each missing or failing utility, joined
    // by "; "). False when `ccsBasePath` is empty or has no uscif directory; true otherwise, also when
    // cancelled through `canceller` (which may be null) with the probes found until then.
    static bool discoverProbes(const std::string& ccsBasePath, std::vector<ProbeInfo>& probes, std::string& notes,
        subprocess::SubprocessCanceller* canceller);

    // Runs one utility in its own directory with no input; `output` receives its standard output whenever
    // the run itself succeeded (its exit status is not looked at).
    static bool runProbeTool(const std::string& tool, const std::vector<std::string>& args, std::string& output,
        subprocess::SubprocessCanceller* canceller);
};
