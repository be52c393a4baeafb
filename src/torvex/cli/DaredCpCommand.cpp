/*
 * Builds an RAZ package for a "-CP" target from a binary image, a generated security configuration
 * or both, or only explains the configuration the image carries. runDaredCp checks the options,
 * resolves target, chip and address windows, loads the image and reviews it; an explain mode ends
 * there, and a build goes on to buildCpPackage. That function fills a table of strings for the
 * engine's target function, hands the image over as a temporary hex file, selects the new
 * configuration and writes the output. A step that fails returns false, which is passed straight
 * up.
 */
#include "torvex/cli/AuthoringCommands.h"

#include "image/ProgData.h"
#include "torvex/cli/CpImages.h"
#include "torvex/cli/OptionValues.h"
#include "torvex/cli/RazOutput.h"
#include "torvex/cli/RazReport.h"
#include "torvex/cli/RazTargets.h"
#include "torvex/cli/SeccfgOptions.h"
#include "torvex/cli/SeccfgWindows.h"
#include "torvex/cli/SigningSpecs.h"
#include "torvex/cli/TempImageFile.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/make_shared.hpp>
#include <botan/mem_ops.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <map>

namespace cli {

namespace po = boost::program_options;

namespace {

const std::string kNoSeccfgSummary = "This image carries no security configuration.";
constexpr int kMaxSoftwareRevision = 64;
constexpr int kMaxRuntimeRevision = 32;

// The argument table holds the signing secrets as plain strings for the engine call; they are wiped once
// the target functions have taken them.
struct ArgumentTable
{
    std::map<std::string, std::string> entries;

    // Runs on each way out of buildCpPackage, early failures included. The binding is a reference,
    // so the map's own strings are wiped and not copies of them.
    ~ArgumentTable()
    {
        for (auto& [key, value] : entries)
            Botan::secure_scrub_memory(value.data(), value.size());
    }
};

void reportNoSeccfg(RazCommandState& state, ReviewMode mode)
{
    // A missing configuration is a valid answer here and not an error, so the JSON form says ok
    // true with seccfg_present false.
    if (mode == ReviewMode::ExplainJson)
    {
        rapidjson::Document document(rapidjson::kObjectType);
        auto& allocator = document.GetAllocator();
        document.AddMember("ok", true, allocator);
        document.AddMember("seccfg_present", false, allocator);
        // StringRef keeps the pointer and copies nothing; that holds because the constant outlives
        // the document.
        document.AddMember("summary", rapidjson::StringRef(kNoSeccfgSummary.c_str()), allocator);
        printReportJson(state, document);
    }
    else
        printReportText(state, kNoSeccfgSummary);
}

// The target description the engine builds the package from, then the package.
bool buildCpPackage(RazCommandState& state, Torvex& engine, const po::variables_map& options, const std::string& target,
    const std::string& interfaceText, const std::string& chip, const std::string& hsmRuntime,
    const std::string& debugPassword, bool allowIrreversible, const ProgData& image)
{
    ArgumentTable table;
    auto& arguments = table.entries;
    // The same entry is used again below to select the configuration, so the name given to the
    // target function and the name selected cannot differ.
    arguments["name"] = boost::algorithm::to_upper_copy(target) + "-CP";
    if (!hsmRuntime.empty())
        arguments["hsm_runtime"] = hsmRuntime;
    arguments["port"] = interfaceText;
    arguments["chip"] = chip;
    SecretText certspec;
    SecretText signspec;
    if (!buildSigningSpecs(state, options, certspec, &signspec))
        return false;
    arguments["signspec"].assign(signspec.begin(), signspec.end());
    arguments["certspec"].assign(certspec.begin(), certspec.end());
    // --swrv is checked against 64, but the kernel's revision is capped at 32: 40 gives "32", 20
    // gives "20", and no option gives "1".
    const int kernelSwrv = optionGiven(options, "swrv") ? std::min(options["swrv"].as<int32_t>(), kMaxRuntimeRevision) : 1;
    arguments["kernel_swrv"] = std::to_string(kernelSwrv);
    // Set only when no runtime was given, so the table holds either hsm_runtime or hsmrt_swrv.
    // Without --hsmrt-swrv the capped kernel value is used, so --swrv 40 gives "32" here too.
    if (hsmRuntime.empty())
        arguments["hsmrt_swrv"] =
            std::to_string(optionGiven(options, "hsmrt-swrv") ? options["hsmrt-swrv"].as<int32_t>() : kernelSwrv);
    // The subscript creates the entry before the call, so "debugopts" is in the table even if
    // nothing is written to it.
    buildDebugOptions(state, options, allowIrreversible, arguments["debugopts"]);
    if (!debugPassword.empty())
        arguments["debug_password"] = debugPassword;

    const std::string function = "targets_29H85x.defineCpTargetFromCli";
    std::string error;
    if (!callTargetFunction(engine, function, arguments, error))
        return razFail(state, error);

    // Declared outside the chain below so that it lives until the output is written. The chain's
    // order matters: image, then configuration, then output, and the first failure skips the rest.
    TemporaryFile hexFile("temp", ".hex");
    return openImageAsHex(state, engine, image, hexFile.path) &&
           selectTargetConfiguration(state, engine, arguments["name"]) && writeRazOutput(state, engine, options);
}

} // namespace

bool runDaredCp(RazCommandState& state, Torvex& engine, const po::variables_map& givenOptions)
{
    state.exitStatus = 1;
    po::variables_map options = givenOptions;

    const bool explainText = optionSwitch(options, "explain-only");
    const bool explainJson = optionSwitch(options, "explain-only-json");
    if (explainText && explainJson)
        return razUsageError(state, "Please specify only one of --explain-only or --explain-only-json.");
    const ReviewMode mode = explainJson ? ReviewMode::ExplainJson
        : explainText                   ? ReviewMode::ExplainText
                                        : ReviewMode::Build;
    const bool explain = mode != ReviewMode::Build;
    const bool allowIrreversible = optionSwitch(options, "allow-irreversible");
    state.reviewOnly = explain;

    if (!checkSoftwareRevisionOption(state, options, "swrv", kMaxSoftwareRevision) ||
        !checkSoftwareRevisionOption(state, options, "hsmrt-swrv", kMaxRuntimeRevision))
        return false;
    // Matches buildCpPackage, which passes an HSM runtime revision only when no runtime file is
    // given; the option would otherwise have no effect.
    if (optionGiven(options, "hsmrt-swrv") && optionGiven(options, "hsm-runtime"))
        return razUsageError(state, "--hsmrt-swrv applies to the HSM runtime Torvex adds; a runtime given with "
                                    "--hsm-runtime carries its own certificate.");
    ProfileKind profileKind = ProfileKind::None;
    std::string profilePath;
    std::string profileOption;
    if (!readSeccfgProfile(state, options, profileKind, profilePath, profileOption))
        return false;
    const bool profile = profileKind != ProfileKind::None;
    if (!optionGiven(options, "target"))
        return razUsageError(state, "Please specify --target.");

    std::string target = optionText(options, "target");
    std::string interfaceText;
    std::string chip;
    int coreNumber = 1;
    int bankMode = 0;
    if (!parseF29xTarget(state, engine, target, interfaceText, coreNumber, bankMode, chip))
        return false;
    // A core number of -1 marks an HSM target. It gets no address windows, no generated
    // configuration and no review, and its image comes from loadHsmImage.
    const bool hsmTarget = coreNumber == -1;
    if (profile && hsmTarget)
        return razUsageError(state, "An -HSM target carries the HSM flash image alone; program the security "
                                    "configuration with a CPU target.");
    std::string debugPassword;
    if (!readDebugPassword(state, options, interfaceText, debugPassword) ||
        !checkTargetProvisionable(state, engine, chip, explain) ||
        !defineCpChip(state, engine, coreNumber, bankMode, chip))
        return false;
    SeccfgWindows windows;
    // Resolved before any image is loaded, since both the generated configuration and the review
    // below take the windows. For an HSM target they stay as constructed and are not used.
    if (!hsmTarget && !resolveSeccfgWindows(state, engine, chip, windows))
        return false;
    // Explaining signs nothing, so it works without a key; a build stops here before it reads the
    // image.
    if (!explain && !selectSigningKey(state, engine, options))
        return false;

    const std::string hsmRuntime = optionText(options, "hsm-runtime");
    boost::shared_ptr<ProgData> image;
    bool present = false;
    // Without --in a profile has to supply the content, and it starts from an empty image. A
    // profile with an HSM target was refused above, so an HSM target without --in ends in this
    // usage error.
    if (!optionGiven(options, "in"))
    {
        if (!profile)
            return razUsageError(state, "Please specify a binary file (or a security configuration with --seccfg).");
        image = boost::make_shared<ProgData>(true, 1);
    }
    else if (hsmTarget)
    {
        if (!loadHsmImage(state, engine, options, chip, image))
            return false;
    }
    else if (!loadInputImage(state, options, image))
        return false;

    if (!hsmTarget)
    {
        // Added before the review, so the review sees the image as it will be packed, whether the
        // configuration came from the file or from a profile.
        if (profile && !addGeneratedSeccfg(state, profilePath, windows, chip, profileOption, *image))
            return false;
        if (!reviewImageSeccfg(state, *image, windows, target, allowIrreversible, mode, present))
            return false;
    }
    if (explain)
    {
        // An HSM target skips the review and leaves this flag false, so explaining one reports
        // that there is no security configuration.
        if (!present)
            reportNoSeccfg(state, mode);
        return true;
    }
    return buildCpPackage(state, engine, options, target, interfaceText, chip, hsmRuntime, debugPassword,
        allowIrreversible, *image);
}

} // namespace cli
