/*
 * Reviews the security configuration that an image carries and either decides on a build or prints
 * an explanation. The image review cuts the per-CPU blocks out of their windows and passes them to
 * the block review. That one decodes CPU1's block into a SecurityExplanation and adds the other
 * CPUs' hashes and maps to it. Yields, notes and the refusal come from the state, so generation
 * has to run first if they are to appear.
 */
#include "torvex/cli/CpImages.h"

#include "image/ProgData.h"
#include "security/TiCertificateType.h"
#include "security/seccfg/SecurityExplanationReport.h"
#include "security/seccfg/TiC29SecurityConfig.h"
#include "security/seccfg_gen/TiC29SeccfgGenerator.h"
#include "torvex/cli/OptionValues.h"
#include "torvex/cli/RazReport.h"
#include "torvex/cli/RazTargets.h"
#include "torvex/host/ToolVersion.h"

#include <boost/format.hpp>

#include <iostream>

namespace cli {

namespace po = boost::program_options;

namespace {

// Exit status of a build stopped by severe findings, distinct from the 1 that runDared starts
// with.
constexpr int32_t kSevereFindingsStatus = 3;

// A CPU name that the windows do not list gives an empty block, so a device with fewer CPUs needs
// no case of its own. The match goes by name, not by position.
std::vector<uint8_t> windowBlock(const ProgData& image, const SeccfgWindows& windows, const std::string& cpu)
{
    for (std::size_t i = 0; i < windows.cpuNames.size(); ++i)
        if (windows.cpuNames[i] == cpu)
            return image.getBinaryBlock(windows.addresses[i], windows.blockSize, 0xFF);
    return {};
}

// Relies on the severity values rising with gravity: a finding at SEVERITY_CAUTION is not counted,
// one above it is.
int severeCount(const SecurityExplanation& explanation)
{
    int count = 0;
    for (const SecurityFinding& warning : explanation.warnings)
        if (warning.severity > SEVERITY_CAUTION)
            ++count;
    return count;
}

void addOtherCpu(SecurityExplanation& explanation, const std::vector<uint8_t>& block, TiCertificateType type,
    const char* name)
{
    if (block.empty())
        return;
    TiC29SecurityConfig config;
    if (!config.loadSecurityConfig(type, block))
        return;
    // The hash is recorded before the map is looked at, so a decoded block is named in the report
    // even when its map lists nothing.
    explanation.images.emplace_back(name, imageSha256(block));
    const SecurityAprMap map = config.explainAprMap();
    if (!map.aprs.empty())
        appendAprMapToExplanation(explanation, map, std::string());
}

void printJsonReport(RazCommandState& state, const SecurityExplanation& explanation, bool valid, int severe,
    bool allowIrreversible)
{
    rapidjson::Document document = explanationToJson(explanation);
    auto& allocator = document.GetAllocator();
    // "ok" tells that a report was produced; whether the configuration holds up is told by
    // "valid".
    document.AddMember("ok", true, allocator);
    document.AddMember("seccfg_present", true, allocator);
    document.AddMember("valid", valid, allocator);
    // With 2 severe findings this is true without --allow-irreversible and false with it, while
    // "severe_findings" stays 2 in both cases.
    document.AddMember("acknowledgment_required", severe > 0 && !allowIrreversible, allocator);
    document.AddMember("severe_findings", severe, allocator);
    printReportJson(state, document);
}

} // namespace

bool reviewImageSeccfg(RazCommandState& state, const ProgData& image, const SeccfgWindows& windows,
    const std::string& target, bool allowIrreversible, ReviewMode mode, bool& present)
{
    present = false;
    const std::vector<uint8_t> cpu1 = windowBlock(image, windows, "CPU1");
    if (!TiC29SecurityConfig::isSecurityConfigPresent(cpu1))
    {
        // A later CPU's configuration without CPU1's would be programmed unreviewed, apart from the one the
        // device boots with.
        for (const char* cpu : {"CPU2", "CPU3"})
            if (TiC29SecurityConfig::isSecurityConfigPresent(windowBlock(image, windows, cpu)))
                return razFail(state, (boost::format("The binary carries a %1% security configuration but none for "
                                                     "CPU1; program the per-CPU configurations together.")
                                          % cpu).str());
        // True with `present` still false means that there was nothing to review, not that a
        // configuration passed; a caller to whom this matters must look at both.
        return true;
    }
    present = true;
    std::vector<uint8_t> cpu2 = windowBlock(image, windows, "CPU2");
    // A window may hold data that is no configuration. Clearing the block makes the block review
    // leave that CPU out.
    if (!TiC29SecurityConfig::isSecurityConfigPresent(cpu2))
        cpu2.clear();
    std::vector<uint8_t> cpu3 = windowBlock(image, windows, "CPU3");
    if (!TiC29SecurityConfig::isSecurityConfigPresent(cpu3))
        cpu3.clear();
    return reviewSeccfgBlocks(state, cpu1, cpu2, cpu3, target, allowIrreversible, mode);
}

bool reviewSeccfgBlocks(RazCommandState& state, const std::vector<uint8_t>& cpu1, const std::vector<uint8_t>& cpu2,
    const std::vector<uint8_t>& cpu3, const std::string& target, bool allowIrreversible, ReviewMode mode)
{
    TiC29SecurityConfig config;
    if (!config.loadSecurityConfig(TI_CERT_SECCFG_CPU1, cpu1))
        return razFail(state, "Unable to decode the generated CPU1 seccfg: " + config.lastError);
    // Facts about the device and the route that are set apart from the decoded block; they must be
    // in place before explainSecurityConfig runs.
    config.peripheralExtents = devicePeripheralExtents();
    config.flasherFootprint = deviceFlasherFootprint(targetChipName(target));
    config.hsFsDevice = state.hsFsRoute;

    SecurityExplanation explanation = config.explainSecurityConfig();
    appendWildcardYields(explanation, state.wildcardYields);
    appendGenerationNotes(explanation, state.generationNotes);
    sortWarnings(explanation);
    const std::string route = seccfgRouteText(state);
    // An ssuModeOverride of 0 stands for no override. A value of 2 on the dared route gives
    // "ssu_mode = 2, route = hs-fs", without it the text is "route = hs-fs".
    explanation.overrides = state.ssuModeOverride != 0
        ? (boost::format("ssu_mode = %1%, route = %2%") % state.ssuModeOverride % route).str()
        : "route = " + route;
    explanation.tool = std::string("tvx-cli ") + host::kToolVersion;
    explanation.target = target;
    explanation.images.emplace_back("CPU1", imageSha256(cpu1));
    addOtherCpu(explanation, cpu2, TI_CERT_SECCFG_CPU2, "CPU2");
    addOtherCpu(explanation, cpu3, TI_CERT_SECCFG_CPU3, "CPU3");
    // Counted after the yields, notes and other CPUs have been added, so that warnings they bring
    // along are included.
    const int severe = severeCount(explanation);

    // Build mode decides on the severe count alone and prints no report: 0 findings pass, while 2
    // pass only with allowIrreversible and a line on the error stream.
    if (mode == ReviewMode::Build)
    {
        if (severe == 0)
            return true;
        if (!allowIrreversible)
        {
            state.exitStatus = kSevereFindingsStatus;
            return razFail(state, "Refusing to write the raz: the security configuration has IRRECOVERABLE/LOCKOUT "
                                  "findings; run with --explain-only to review them, then pass --allow-irreversible "
                                  "to proceed.");
        }
        std::cerr << "--allow-irreversible given; writing the raz despite IRRECOVERABLE/LOCKOUT findings." << std::endl;
        return true;
    }

    // Has to be set before validateSecurityConfig. On the hs-fs route the owner check is waived
    // whether or not the option was given.
    config.ownerCheckWaived = allowIrreversible || state.hsFsRoute;
    const bool valid = config.validateSecurityConfig(0);
    // Copied between validation and printing, since the errors exist only after the one and are
    // needed by the other.
    explanation.validation_errors = config.errors;
    explanation.generation_refusal = state.generationRefusal;
    if (mode == ReviewMode::ExplainJson)
        printJsonReport(state, explanation, valid, severe, allowIrreversible);
    else
        printReportText(state, "CONSEQUENCES OF PROGRAMMING this security configuration:\n" + explanationToText(explanation));
    // The verdict follows the printing, so the user gets the full report even when the command
    // then fails.
    return seccfgVerdict(state, valid, !state.generationRefusal.empty(), severe, allowIrreversible);
}

// The order of the three steps is fixed: parsing yields the core number, bank mode and chip,
// defineCpChip needs these, and the windows are resolved for the chip it defined. After a failure
// `target` and `chip` may already have been changed.
bool resolveTargetSeccfgWindows(RazCommandState& state, Torvex& engine, std::string& target, std::string& chip,
    SeccfgWindows& windows)
{
    std::string interfaceText;
    int coreNumber = 1;
    int bankMode = 0;
    return parseF29xTarget(state, engine, target, interfaceText, coreNumber, bankMode, chip) &&
           defineCpChip(state, engine, coreNumber, bankMode, chip) && resolveSeccfgWindows(state, engine, chip, windows);
}

bool reviewBinarySeccfg(RazCommandState& state, Torvex& engine, const po::variables_map& options,
    bool allowIrreversible)
{
    std::string target = optionText(options, "target");
    std::string chip;
    SeccfgWindows windows;
    if (!resolveTargetSeccfgWindows(state, engine, target, chip, windows))
        return false;
    // This image serves the review only and is dropped at the end; openBinary has the engine read
    // the file again by itself.
    boost::shared_ptr<ProgData> image;
    if (!loadInputImage(state, options, image))
        return false;
    bool present = false;
    return reviewImageSeccfg(state, *image, windows, optionText(options, "target"), allowIrreversible,
        ReviewMode::Build, present);
}

} // namespace cli
