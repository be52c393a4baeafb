#include "torvex/targets/RazBuilderChipConfig.h"

#include "image/XmlParse.h"
#include "torvex/targets/LegacyChipDefReader.h"
#include "torvex/targets/XmlEntryValues.h"
#include "utils/Base64.h"

#include <boost/filesystem/operations.hpp>

#include <rapidxml_print.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

namespace fs = boost::filesystem;

namespace {

using Node = rapidxml::xml_node<char>;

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
    return bytes.empty() ? std::string() : encodeBase64(bytes);
}

// The chip element, renamed "chip" and with the script appended, as the XML text of a document of its own.
std::string legacyChipText(const Node* chip, const std::string& script64)
{
    // Large (its first memory pool is inline), so on the heap.
    auto document = std::make_unique<rapidxml::xml_document<char>>();
    Node* copy = document->clone_node(chip);
    copy->name("chip");
    if (!script64.empty())
    {
        const char* text = document->allocate_string(script64.c_str(), script64.size() + 1);
        copy->append_node(document->allocate_node(rapidxml::node_element, "script64", text, 0, script64.size()));
    }
    document->append_node(copy);
    std::string printed;
    rapidxml::print(std::back_inserter(printed), *document);
    return printed;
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
    mChipDefReader = std::move(reader);
    return true;
}
