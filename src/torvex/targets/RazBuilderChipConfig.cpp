/*
 * Turns one chip element of an XML load configuration into one of two forms: a generator name with
 * its arguments, or a loaded legacy chip description. The emulation script is read before the form
 * is chosen, because both carry it: the first as the argument script64, the second inside the text
 * given to the legacy reader.
 */
#include "torvex/targets/RazBuilderChipConfig.h"

#include "image/XmlParse.h"
#include "torvex/targets/LegacyChipDefReader.h"
#include "torvex/targets/LegacyChipXml.h"
#include "torvex/targets/XmlEntryValues.h"
#include "utils/Base64.h"

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

namespace fs = boost::filesystem;

namespace {

using Node = rapidxml::xml_node<char>;

// The error_code overload makes a failed lookup count as absent instead of throwing.
bool somethingExists(const fs::path& path)
{
    boost::system::error_code error;
    return fs::exists(path, error);
}

// The emulation script named by the chip's `emuscriptfile`, in Base64; empty when there is none. A name
// that exists as written (relative to the working directory) is taken before the one beside the XML file.
std::string emulationScript64(const Node* chip, const fs::path& xmlFile)
{
    const Node* scriptFile = xmlnode::child(chip, "emuscriptfile");
    if (scriptFile == nullptr)
        return {};
    fs::path path = xmlnode::text(scriptFile);
    if (!somethingExists(path))
        path = xmlFile.parent_path() / path;
    if (!somethingExists(path))
        return {};
    std::ifstream input(path.string(), std::ios::binary);
    std::ostringstream content;
    content << input.rdbuf();
    const std::string bytes = content.str();
    // A file that yields no bytes counts the same as no script.
    return bytes.empty() ? std::string() : encodeBase64(bytes);
}

} // namespace

RazBuilderChipConfig::RazBuilderChipConfig(std::string name) : mName(std::move(name)) {}

RazBuilderChipConfig::~RazBuilderChipConfig() = default;

bool RazBuilderChipConfig::parse(const Node* chip, const fs::path& xmlFile)
{
    const std::string script64 = emulationScript64(chip, xmlFile);

    if (const Node* generator = xmlnode::child(chip, "generator"))
    {
        mGenerator = xmlnode::text(generator);
        xmlentry::readGeneratorArguments(generator, mName, mGeneratorArgs);
        // Set after the XML arguments are read, so it replaces a script64 given there. Base64 text
        // holds no quote or backslash, so plain quotes suffice.
        if (!script64.empty())
            mGeneratorArgs["script64"] = "\"" + script64 + "\"";
        return true;
    }

    auto reader = std::make_shared<LegacyChipDefReader>();
    if (!reader->load(legacyChipText(chip, script64), ""))
    {
        std::cerr << "LegacyChipDefReader error: " << reader->getLastError() << std::endl;
        return false;
    }
    // Stored only after a successful load, so a refused element leaves the member as it was.
    mChipDefReader = std::move(reader);
    return true;
}
