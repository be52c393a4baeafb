#pragma once

#include <rapidxml.hpp>

#include <boost/filesystem/path.hpp>

#include <list>
#include <map>
#include <string>
#include <utility>

// Section name -> attribute name -> value as Lua expression text.
using XmlAttributeSections = std::map<std::string, std::map<std::string, std::string>>;

// One configuration or load method entry of an XML load configuration file. Values are kept converted to
// the Lua expression texts in which the target script writes them.
class RazBuilderLoadConfig
{
public:
    explicit RazBuilderLoadConfig(std::string name);
    virtual ~RazBuilderLoadConfig();

    // Reads the entry element; false when it is not usable (reason on standard error). The file path is
    // not needed for these entries.
    bool parse(const rapidxml::xml_node<char>* entry, const boost::filesystem::path& xmlFile);

    // Converts `value` by the attribute's type and stores it under section and name.
    void saveAttribute(std::string section, std::string name, std::string value);

    // Writes every stored attribute into `target`, replacing values of the same section and name.
    void copyAttributes(XmlAttributeSections& target) const;

    std::string mName;
    bool mHide = false;
    std::string mOverrides;
    std::string mLoadMethod;
    std::list<std::string> mLoadSet;
    XmlAttributeSections mAttributes;
    // Attribute name -> (output name, type).
    std::map<std::string, std::pair<std::string, std::string>> mAttributeTypes;
    std::string mGenerator;
    std::map<std::string, std::string> mGeneratorArgs;

private:
    bool parseChild(const rapidxml::xml_node<char>* child);
    void parseLoadSet(const rapidxml::xml_node<char>* loadSet);
    void parseSettings(const rapidxml::xml_node<char>* settings);
};
