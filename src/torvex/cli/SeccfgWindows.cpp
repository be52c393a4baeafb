/*
 * Locates the flash blocks that hold each CPU's security configuration and turns the result of a
 * configuration analysis into pass or fail. The lookup asks the engine for one address range per
 * CPU and fills parallel lists, so the same index in the names and the addresses means the same
 * CPU. The verdict needs no engine: it maps its flags to a message and an exit status in the
 * shared command state.
 */
#include "torvex/cli/SeccfgWindows.h"

#include "torvex/impl/Torvex.h"

#include <boost/format.hpp>

namespace cli {

namespace {

constexpr int32_t kRefusedStatus = 1;
constexpr int32_t kIrreversibleStatus = 3;

bool verdictFailure(RazCommandState& state, int32_t status, std::string message)
{
    state.exitStatus = status;
    return razFail(state, std::move(message));
}

} // namespace

bool resolveSeccfgWindows(RazCommandState& state, Torvex& engine, const std::string& chip, SeccfgWindows& windows)
{
    // A reused object must not keep CPUs of an earlier chip. After a failure it can hold the CPUs
    // resolved so far, so use it only when the call returned true.
    windows = SeccfgWindows{};
    const std::string cpChip = chip + "-CP";
    for (const char* cpu : {"CPU1", "CPU2", "CPU3"})
    {
        const std::string domain = std::string(cpu) + "_SECCFG";
        uint32_t start = 0;
        uint32_t length = 0;
        const int32_t result = engine.getDomainAddressRange(cpChip, domain, start, length);
        if (result != 0)
        {
            // Whatever the engine's error code, a failed CPU3 lookup counts as an absent CPU3.
            if (std::string(cpu) == "CPU3")
                continue;
            return razFail(state, (boost::format("Unable to resolve the %1% flash address: %2%") % domain
                                      % engine.getResultText(result)).str());
        }
        windows.cpuNames.emplace_back(cpu);
        windows.addresses.push_back(start);
        // Zero means that no size is known yet: a first block of 0x1000 is accepted, and a later
        // one of 0x2000 then fails against it.
        if (windows.blockSize != 0 && windows.blockSize != length)
            return razFail(state, "The target description gives the per-CPU seccfg blocks differing sizes.");
        windows.blockSize = length;
    }
    return true;
}

bool seccfgVerdict(RazCommandState& state, bool valid, bool generationRefused, int severeFindings,
    bool allowIrreversible)
{
    // Tested first, so a configuration that is both refused and invalid reports the refusal.
    // allowIrreversible lifts only the last check, not this one or the next.
    if (generationRefused)
        return verdictFailure(state, kRefusedStatus,
            "Security configuration leaves no way to reflash the device; the raz cannot be written. "
            "See GENERATION REFUSED in the report.");
    if (!valid)
        return verdictFailure(state, kRefusedStatus,
            "Security configuration fails validation; the raz cannot be written. "
            "See the BLOCKING VALIDATION ERRORS in the report.");
    if (severeFindings > 0 && !allowIrreversible)
        return verdictFailure(state, kIrreversibleStatus,
            "Security configuration has IRRECOVERABLE/LOCKOUT findings; pass --allow-irreversible to proceed.");
    return true;
}

} // namespace cli
