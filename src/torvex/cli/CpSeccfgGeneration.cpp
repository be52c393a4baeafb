/*
 * Generates the per-CPU seccfg blocks from a profile and adds them to an image. The guarded entry
 * makes sure that the windows are free before it passes on to the generating step. Index i stands
 * for the same CPU in the names and the addresses of the windows. Generation also leaves wildcard
 * yields, notes and a refusal text in the state, where the later review picks them up.
 */
#include "torvex/cli/CpImages.h"

#include "image/ProgData.h"
#include "security/seccfg/TiC29SecurityConfig.h"
#include "security/seccfg_gen/TiC29SeccfgGenerator.h"

#include <boost/format.hpp>

namespace cli {

std::string seccfgRouteText(const RazCommandState& state)
{
    return state.hsFsRoute ? "hs-fs" : "hs-se";
}

bool addGeneratedSeccfg(RazCommandState& state, const std::string& profilePath, const SeccfgWindows& windows,
    const std::string& chip, const std::string& optionName, ProgData& image)
{
    for (std::size_t i = 0; i < windows.cpuNames.size(); ++i)
    {
        // An empty block counts as a free window. Anything else is refused, and the message
        // depends on whether the data forms a security configuration.
        const std::vector<uint8_t> block = image.getBinaryBlock(windows.addresses[i], windows.blockSize, 0xFF);
        if (block.empty())
            continue;
        if (TiC29SecurityConfig::isSecurityConfigPresent(block))
            return razFail(state, (boost::format("The binary already carries a security configuration; supply the "
                                                 "policy either in the binary or through %1%, not both.")
                                      % optionName).str());
        return razFail(state, (boost::format("The binary carries data inside the %1% seccfg window; %2% cannot "
                                             "supplement it.")
                                  % windows.cpuNames[i] % optionName).str());
    }
    return generateSeccfgIntoImage(state, profilePath, windows, chip, image);
}

bool generateSeccfgIntoImage(RazCommandState& state, const std::string& profilePath, const SeccfgWindows& windows,
    const std::string& chip, ProgData& image)
{
    TiC29SeccfgGenerator generator;
    if (!generator.init())
        return razFail(state, "seccfg generation failed: " + generator.getLastError());
    // All settings go in before generateFromFile runs. The route comes from the same state flag
    // that the review reads, so both work for one route.
    generator.setSsuModeOverride(state.ssuModeOverride);
    generator.setDevice(chip);
    generator.setReviewOnly(state.reviewOnly);
    generator.setRoute(seccfgRouteText(state));
    if (!generator.generateFromFile(profilePath))
    {
        if (!generator.getRefusal().empty())
            return razFail(state, "seccfg generation refused: " + generator.getRefusal());
        return razFail(state, "seccfg generation failed: " + generator.getLastError());
    }
    state.wildcardYields = generator.getWildcardYields();
    state.generationNotes = generator.getGenerationNotes();
    // A refusal text can remain after a successful run; the explain modes report it and pass it to
    // the verdict.
    state.generationRefusal = generator.getRefusal();

    // The blocks are added one by one, so a failure at a later CPU leaves the earlier blocks in
    // the image; callers must not use it after false.
    for (std::size_t i = 0; i < windows.cpuNames.size(); ++i)
    {
        std::vector<uint8_t> block;
        if (!generator.getSeccfg(windows.cpuNames[i], block))
            return razFail(state, "seccfg generation failed: " + generator.getLastError());
        if (!image.addSegment(static_cast<int>(windows.addresses[i]), std::move(block)))
            return razFail(state, (boost::format("Unable to place the %1% seccfg block: %2%") % windows.cpuNames[i]
                                      % image.mLastError).str());
    }
    return true;
}

} // namespace cli
