#pragma once

#include "torvex/cli/RazCommandState.h"
#include "torvex/cli/SeccfgWindows.h"

#include <boost/program_options/variables_map.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

class ProgData;
class Torvex;

// The image side of the code-provisioning packages (dared-cp, and dared with a security configuration):
// reading the binary, placing an HSM flash image, generating the per-CPU seccfg blocks from a profile into
// the image, and reviewing the security configuration that the image then carries. Every operation answers
// false with state.message (and for usage errors and refusals state.exitStatus) set.
namespace cli {

enum class ReviewMode
{
    Build = 0,
    ExplainText = 1,
    ExplainJson = 2,
};

// "hs-fs" when the state asks for that route (dared), else "hs-se" (dared-cp).
std::string seccfgRouteText(const RazCommandState& state);

// The file named by the option "in": ".out" as ELF, ".hex" as Intel hex (the extension in any case).
bool loadInputImage(RazCommandState& state, const boost::program_options::variables_map& options,
    boost::shared_ptr<ProgData>& image);
bool loadElfImage(RazCommandState& state, const std::string& path, boost::shared_ptr<ProgData>& image);
bool loadHexImage(RazCommandState& state, const std::string& path, boost::shared_ptr<ProgData>& image);

// Reads "in" as an HSM flash image and checks that it lies in the HSM bank of chip + "-CP", with only a
// certificate in the 4 KiB slot below the bank.
bool loadHsmImage(RazCommandState& state, Torvex& engine, const boost::program_options::variables_map& options,
    const std::string& chip, boost::shared_ptr<ProgData>& image);

// Refuses an image with data in any seccfg window, then generates the profile's blocks into it.
// `optionName` is the option the user named the profile with ("--seccfg" or "--seccfg-template").
bool addGeneratedSeccfg(RazCommandState& state, const std::string& profilePath, const SeccfgWindows& windows,
    const std::string& chip, const std::string& optionName, ProgData& image);
bool generateSeccfgIntoImage(RazCommandState& state, const std::string& profilePath, const SeccfgWindows& windows,
    const std::string& chip, ProgData& image);

// Reviews the security configuration the image carries in its windows. `present` tells whether CPU1's
// block holds one; an image with a configuration for CPU2 or CPU3 but none for CPU1 is refused.
bool reviewImageSeccfg(RazCommandState& state, const ProgData& image, const SeccfgWindows& windows,
    const std::string& target, bool allowIrreversible, ReviewMode mode, bool& present);
// The review proper: in build mode the refusal of severe findings, in the explain modes the report and
// the verdict. Empty CPU2 and CPU3 blocks are left out.
bool reviewSeccfgBlocks(RazCommandState& state, const std::vector<uint8_t>& cpu1, const std::vector<uint8_t>& cpu2,
    const std::vector<uint8_t>& cpu3, const std::string& target, bool allowIrreversible, ReviewMode mode);

// The seccfg windows of the code-provisioning chip of a CPU target: the name read (a trailing "-CP" dropped
// from `target`), the chip chip + "-CP" defined, its windows resolved.
bool resolveTargetSeccfgWindows(RazCommandState& state, Torvex& engine, std::string& target, std::string& chip,
    SeccfgWindows& windows);

// dared's check of a binary that carries its own security configuration (build mode).
bool reviewBinarySeccfg(RazCommandState& state, Torvex& engine, const boost::program_options::variables_map& options,
    bool allowIrreversible);

} // namespace cli
