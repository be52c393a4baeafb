/*
 * Builds the raz of a dared command, from checking the options to writing the output. Profile,
 * target and signing options are checked before the engine opens an image. The image then goes in
 * either with blocks generated from a profile or as the plain binary, after which the target
 * configuration is selected, edited and written out. Explain runs leave early for runDaredCp. A
 * step that fails answers false, which ends the run.
 */
#include "torvex/cli/AuthoringCommands.h"

#include "image/ProgData.h"
#include "torvex/cli/CpImages.h"
#include "torvex/cli/DaredConfiguration.h"
#include "torvex/cli/OptionValues.h"
#include "torvex/cli/RazOutput.h"
#include "torvex/cli/RazTargets.h"
#include "torvex/cli/SeccfgOptions.h"
#include "torvex/cli/SeccfgWindows.h"
#include "torvex/cli/SigningSpecs.h"
#include "torvex/cli/TempImageFile.h"
#include "torvex/impl/Torvex.h"

#include <boost/make_shared.hpp>

namespace cli {

namespace po = boost::program_options;

namespace {

constexpr int kDaredMaxSoftwareRevision = 64;

// The HSM shows as core number -1. Starting from 1 keeps an untouched value from being taken for
// it, and the F29x test comes first so that core parsing sees no other targets.
bool isHsmTarget(const std::string& target)
{
    std::string coreText;
    int coreNumber = 1;
    return isF29xTarget(target) && parseCoreSelection(target, coreText, coreNumber) && coreNumber == -1;
}

// Which signing options are given: none (false), or a usable combination (true); a refusal answers false
// with the state's message set.
bool readSigningOptions(RazCommandState& state, const po::variables_map& options, const std::string& target,
    bool& signing)
{
    // swrv is left out because it names no method: given alone it turns `signing` on, leaves
    // `method` false and so ends in the refusal below.
    static const char* const kMethods[] = {"sign-key-file", "sign-pubkey-fp", "pkcs11-pin", "keyset",
        "keyset-password", "keyrev"};
    bool method = false;
    for (const char* name : kMethods)
        method = method || optionGiven(options, name);
    signing = method || optionGiven(options, "swrv");
    // Leaving before the target check lets unsigned packages for other targets through.
    if (!signing)
        return true;
    if (!isF29xTarget(target))
        return razUsageError(state, "Signing options apply to F29x targets only.");
    if (!method)
        return razUsageError(state, "--swrv requires a signing method (--sign-key-file, --sign-pubkey-fp or --keyset).");
    if (!checkSoftwareRevisionOption(state, options, "swrv", kDaredMaxSoftwareRevision))
        return false;
    // Asked for even with a profile, where openImageWithProfile would otherwise start from an
    // empty image and leave no application to sign.
    if (!optionGiven(options, "in"))
        return razUsageError(state, "Signing options require an application image.");
    return true;
}

// The profile's seccfg blocks generated into the binary (or into an empty image) and reviewed, then the
// image opened in the engine through the temporary hex file.
bool openImageWithProfile(RazCommandState& state, Torvex& engine, const po::variables_map& options,
    const std::string& profilePath, const std::string& profileOption, bool allowIrreversible, std::string& hexPath)
{
    std::string target = optionText(options, "target");
    std::string chip;
    SeccfgWindows windows;
    if (!resolveTargetSeccfgWindows(state, engine, target, chip, windows))
        return false;
    boost::shared_ptr<ProgData> image;
    // Without a binary the package consists of the generated blocks alone, placed in a new image.
    if (!optionGiven(options, "in"))
        image = boost::make_shared<ProgData>(true, 1);
    else if (!loadInputImage(state, options, image))
        return false;
    bool present = false;
    // The order matters: the review sees the blocks just generated, and the image reaches the
    // engine only once the review has passed.
    return addGeneratedSeccfg(state, profilePath, windows, chip, profileOption, *image) &&
           reviewImageSeccfg(state, *image, windows, target, allowIrreversible, ReviewMode::Build, present) &&
           openImageAsHex(state, engine, *image, hexPath);
}

// The binary as it is, after the review of the seccfg blocks it carries when --allow-seccfg asks for them.
bool openBinary(RazCommandState& state, Torvex& engine, const po::variables_map& options, bool allowIrreversible)
{
    if (!optionGiven(options, "in"))
        return razUsageError(state, "Please specify binary file.");
    // The review needs both the switch and an F29x target. Without the switch, runDared also hands
    // allow_seccfg to the configuration as false.
    if (optionSwitch(options, "allow-seccfg") && isF29xTarget(optionText(options, "target")) &&
        !reviewBinarySeccfg(state, engine, options, allowIrreversible))
        return false;
    const int32_t result = engine.openFile(optionText(options, "in"), std::string());
    if (result != 0)
        return razFail(state, engine.getResultText(result));
    return true;
}

} // namespace

bool runDared(RazCommandState& state, Torvex& engine, const po::variables_map& givenOptions)
{
    // The status for failures that set none of their own; the severe-findings refusal, for
    // example, replaces it with 3.
    state.exitStatus = 1;
    po::variables_map options = givenOptions;
    // Checked before the hand-over, so an explain run never reaches the HSM image checks of dared-cp.
    if (optionGiven(options, "target") && isHsmTarget(optionText(options, "target")))
        return razUsageError(state, "An -HSM target is programmed through code provisioning; build its raz with dared-cp.");
    if (optionSwitch(options, "explain-only") || optionSwitch(options, "explain-only-json"))
    {
        // Must be in the state before the hand-over, because the review takes the reported route
        // and the waiver of the owner check from it.
        state.hsFsRoute = true;
        return runDaredCp(state, engine, options);
    }

    // Set before any profile or image work, as both the generator and the review read the route
    // from the state.
    state.hsFsRoute = true;
    const bool allowIrreversible = optionSwitch(options, "allow-irreversible");
    ProfileKind profileKind = ProfileKind::None;
    std::string profilePath;
    std::string profileOption;
    if (!readSeccfgProfile(state, options, profileKind, profilePath, profileOption))
        return false;
    const bool profile = profileKind != ProfileKind::None;
    if (!optionGiven(options, "target"))
        return razUsageError(state, "Please specify --target.");
    const std::string target = optionText(options, "target");
    bool signing = false;
    if (!readSigningOptions(state, options, target, signing))
        return false;

    // Declared at function level so that it lives until writeRazOutput in the last statement has
    // returned, not just until the image is open.
    TemporaryFile hexFile("temp", ".hex");
    if (profile ? !openImageWithProfile(state, engine, options, profilePath, profileOption, allowIrreversible, hexFile.path)
                : !openBinary(state, engine, options, allowIrreversible))
        return false;
    // Selected before updateDaredConfiguration, which edits the document of whichever
    // configuration is active.
    if (!selectTargetConfiguration(state, engine, target))
        return false;

    DaredSettings settings;
    // The key is selected before the specifications are built. Without signing, certspec stays
    // empty and the configuration step leaves that member alone.
    if (signing && (!selectSigningKey(state, engine, options) ||
                       !buildSigningSpecs(state, options, settings.certspec, nullptr)))
        return false;
    buildDebugOptions(state, options, allowIrreversible, settings.debugOptions);
    // A profile implies the permission: its blocks are part of the image, so the user need not
    // give --allow-seccfg as well.
    settings.allowSeccfg = profile || optionSwitch(options, "allow-seccfg");
    return updateDaredConfiguration(state, engine, options, settings) && writeRazOutput(state, engine, options);
}

} // namespace cli
