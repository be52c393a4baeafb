// tvx-make-run-fixtures <fixture directory> [<output directory> [<passphrase>]]
//
// Builds the packages of the programming runs from the directory's images and its targets/ definitions:
// against the XBL target simulator (image.hex) the board's package (XblBoard_serial), its variant with two
// baud rates (XblBoardTwoRates_serial) and the simulator's package (XblTarget_serial); against the UDS
// target simulator over CAN (uds-image.hex) the board's package (UdsBoard_can), its variant with another
// key (UdsBoardOtherKey_can), the simulator's (UdsTarget_can), and the board's in the older generation's
// form (UdsBoardLegacy_can). They go into the fixture directory or into the output
// directory, there protected by the passphrase if one is given (for runs that need a protected package;
// the checked-in ones have none).
#include "core/RazBuilder.h"
#include "torvex/targets/ChipDef.h"
#include "torvex/targets/TorvexConfigurator.h"
#include "utils/ReservedStdout.h"

#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <iostream>
#include <string>

namespace fs = boost::filesystem;

namespace
{

struct Package
{
    const char* configuration;
    const char* file;
    const char* image;
};

constexpr Package kPackages[] = {
    {"XblBoard_serial", "xbl-board.raz", "image.hex"},
    {"XblBoardTwoRates_serial", "xbl-board-two-rates.raz", "image.hex"},
    {"XblTarget_serial", "xbl-target.raz", "image.hex"},
    {"UdsBoard_can", "uds-board.raz", "uds-image.hex"},
    {"UdsBoardOtherKey_can", "uds-board-other-key.raz", "uds-image.hex"},
    {"UdsTarget_can", "uds-target.raz", "uds-image.hex"},
    {"UdsBoardLegacy_can", "uds-board-legacy.raz", "uds-image.hex"},
};

bool build(TorvexConfigurator& catalogue, const fs::path& directory, const Package& package,
           const fs::path& output, const std::string& passphrase)
{
    const fs::path hex = directory / package.image;
    if (!catalogue.setBinaryFile(hex, "") || !catalogue.activate(package.configuration))
    {
        std::cerr << package.configuration << ": " << catalogue.mLastError << "\n";
        return false;
    }
    std::string recipe, chipText, banner;
    if (!catalogue.getTargetConfig(recipe, chipText, banner))
    {
        std::cerr << package.configuration << ": " << catalogue.mLastError << "\n";
        return false;
    }
    ChipDef chip;
    if (!chip.set("", chipText))
    {
        std::cerr << package.configuration << ": " << chip.getLastError() << "\n";
        return false;
    }
    RazBuilder builder;
    std::string signingKey;
    if (!builder.loadHex(hex, chip.isLittleEndian(), int(chip.getLauInBytes())) ||
        !builder.extend(package.configuration, recipe, chipText, banner, signingKey) ||
        !builder.save(output, passphrase, signingKey))
    {
        std::cerr << package.configuration << ": " << builder.mErrorString << "\n";
        return false;
    }
    reportStream() << output.string() << std::endl;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    redirectStdoutForReport();
    if (argc < 2 || argc > 4)
    {
        std::cerr << "usage: tvx-make-run-fixtures <fixture directory> [<output directory> [<passphrase>]]\n";
        return 2;
    }
    const fs::path directory = fs::absolute(argv[1]);
    const fs::path output = argc >= 3 ? fs::absolute(argv[2]) : directory;
    const std::string passphrase = argc == 4 ? argv[3] : "";
    if (argc == 4 && passphrase.empty())
    {
        std::cerr << "The passphrase must not be empty.\n";
        return 2;
    }
    TorvexConfigurator catalogue;
    if (!catalogue.loadTargetDefinitions(directory / "targets"))
    {
        std::cerr << "Unable to read the target definitions: " << catalogue.mLastError << "\n";
        return 1;
    }
    for (const auto& package : kPackages)
    {
        if (!build(catalogue, directory, package, output / package.file, passphrase))
            return 1;
    }
    return 0;
}
