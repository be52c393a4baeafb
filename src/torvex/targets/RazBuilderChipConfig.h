#pragma once

#include <rapidxml.hpp>

#include <boost/filesystem/path.hpp>

#include <map>
#include <memory>
#include <string>

class LegacyChipDefReader;

// One chip entry of an XML load configuration file: either a generator call with its arguments, or a
// legacy chip description loaded by LegacyChipDefReader.
class RazBuilderChipConfig
{
public:
    explicit RazBuilderChipConfig(std::string name);
    ~RazBuilderChipConfig();

    // Reads the chip element; `xmlFile` locates a relative `emuscriptfile`. False (reason on standard
    // error) when the legacy chip reader refuses the element.
    bool parse(const rapidxml::xml_node<char>* chip, const boost::filesystem::path& xmlFile);

    std::string mName;
    std::shared_ptr<LegacyChipDefReader> mChipDefReader;
    std::string mGenerator;
    std::map<std::string, std::string> mGeneratorArgs;
};
