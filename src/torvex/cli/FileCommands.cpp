// The extract and payload commands: file conversions with the image and package classes; they never
// call the engine.
#include "torvex/cli/FileCommands.h"

#include "core/RazBuilder.h"
#include "image/HexData.h"
#include "image/ProgData.h"
#include "torvex/cli/OptionValues.h"
#include "torvex/cli/TorvexCommandLineInterface.h"

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>

#include <fstream>

namespace cli {

namespace po = boost::program_options;

namespace {

// The overload with an error code does not throw on a path that cannot be examined; such a path
// counts as not found.
bool fileExists(const std::string& path)
{
    boost::system::error_code error;
    return boost::filesystem::exists(path, error);
}

// Cuts by length and not by text, so the case of the extension does not matter: for "a/fw.RAZ" the
// four characters of ".raz" are dropped, which leaves "a/fw".
std::string withoutExtension(const std::string& path)
{
    return path.substr(0, path.size() - lowerExtension(path).size());
}

// The image's own refusal of a unit size it cannot hold, or empty for a size it takes. Read before the
// file, so that an unusable width never yields an output (an empty image would pass every later step).
std::string unitSizeRefusal(int unitSize)
{
    ProgData probe(true, unitSize);
    return probe.addSegment(0, std::vector<uint8_t>{}) ? std::string() : probe.mLastError;
}

} // namespace

bool writeTextFile(const std::string& path, const std::string& text, std::string& message)
{
    // An exception becomes a message and a false result, so callers have a single way of failing
    // to handle.
    try
    {
        std::ofstream file(path, std::ios::out | std::ios::trunc);
        if (!file.is_open())
        {
            message = (boost::format("Unable to open %1% for writing.") % path).str();
            return false;
        }
        file << text;
        // Closed before the state is tested, because buffered text may reach the disk only now; a
        // full disk can show up at this point and not at the insertion above.
        file.close();
        if (file.fail())
        {
            message = (boost::format("Unable to write %1%.") % path).str();
            return false;
        }
        return true;
    }
    catch (const std::exception& error)
    {
        message = error.what();
        return false;
    }
}

// Statuses tell the kinds of failure apart: 2 for a missing option or a wrong file extension, 1
// when the file is not found or cannot be unpacked or written.
bool TorvexCommandLineInterface::runExtract(Torvex&, const po::variables_map& options)
{
    if (!options.count("in"))
        return fail("Please specify raz file.", 2);
    const std::string in = optionText(options, "in");
    if (!fileExists(in))
        return fail("File not found.", 1);
    if (lowerExtension(in) != ".raz")
        return fail("Expecting raz file.", 2);

    std::string out = withoutExtension(in) + ".hex";
    if (options.count("out"))
    {
        // "dump" becomes "dump.hex", "dump.hex" stays as it is, and "dump.txt" is refused.
        out = optionText(options, "out");
        const std::string extension = lowerExtension(out);
        if (extension.empty())
            out += ".hex";
        else if (extension != ".hex")
            return fail("Invalid hex file name.", 2);
    }

    // The package is unpacked before the output is opened. Opening truncates, so the other order
    // would empty an existing hex file when the package or its passphrase is bad.
    boost::shared_ptr<ProgData> image;
    if (!RazBuilder::getProgDataFromRaz(in, optionText(options, "passphrase"), std::string(), image) || !image)
        return fail(RazBuilder::mStaticErrorString, 1);

    // Written as it is made: the text of a large image is almost three times its size.
    std::ofstream file(out, std::ios::out | std::ios::trunc);
    if (!file.is_open())
        return fail((boost::format("Unable to open %1% for writing.") % out).str(), 1);
    if (!HexData::encode(*image, file))
        return fail((boost::format("Unable to write %1%.") % out).str(), 1);
    return true;
}

// Unlike the extract command, this one builds the whole C source in memory and writes it last, so
// a failed conversion leaves an existing output file as it was.
bool TorvexCommandLineInterface::runPayload(Torvex&, const po::variables_map& options)
{
    if (!options.count("in"))
        return fail("Please specify hex file.", 2);
    const std::string in = optionText(options, "in");
    if (!fileExists(in))
        return fail("File not found.", 1);
    if (lowerExtension(in) != ".hex")
        return fail("Expecting hex file.", 2);

    if (!options.count("out") || !options.count("in-width") || !options.count("out-width"))
        return fail("Please specify hex file, input width, C file and output width.", 1);
    std::string out = optionText(options, "out");
    const std::string extension = lowerExtension(out);
    if (extension.empty())
        out += ".c";
    else if (extension != ".c")
        return fail("Invalid C file name.", 2);

    // Widths are given in bits and turned into bytes by integer division: 8 gives 1, 16 gives 2,
    // and 4 gives 0. The input unit is tried on a probe image before the file is read; the output
    // unit first counts in payloadHexInCArray.
    const int inUnit = options["in-width"].as<int32_t>() / 8;
    const int outUnit = options["out-width"].as<int32_t>() / 8;
    const std::string refusal = unitSizeRefusal(inUnit);
    if (!refusal.empty())
        return fail(refusal, 1);

    std::string error;
    const boost::shared_ptr<ProgData> image = ProgData::getFromHexFile(in, true, inUnit, error);
    if (!image)
        return fail(error, 1);
    std::string source;
    if (!image->payloadHexInCArray(outUnit, false, in, source))
        return fail(image->mLastError, 1);

    std::string message;
    if (!writeTextFile(out, source, message))
        return fail(message, 1);
    return true;
}

} // namespace cli
