/*
 * Converts one load configuration entry from XML into Lua expression texts, grouped in sections.
 * An entry is either a generator call, which ends the parse, or a list of children that are
 * handled one by one. Attribute values from the children pass through saveAttribute, which picks
 * the conversion from the type table filled in the constructor. They end up in mAttributes under
 * "main", "global" or the name of a loader stage, and copyAttributes lays them over another set of
 * sections.
 */
#include "torvex/targets/RazBuilderLoadConfig.h"

#include "image/JsonParse.h"
#include "image/XmlParse.h"
#include "torvex/targets/LegacyValues.h"
#include "torvex/targets/XmlEntryValues.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <iostream>
#include <vector>
#include <optional>

namespace {

using Node = rapidxml::xml_node<char>;

std::string nameOf(const Node* node)
{
    return std::string(node->name(), node->name_size());
}

const char* const kLoaderPackagePrefix = "morvale.torvex.core.loaders.";

// Builds a Lua table constructor: the items 10 and 2F with the prefix 0x give {0x10, 0x2F}, and no
// items give {}.
std::string joinedInBraces(const std::vector<std::string>& items, const std::string& itemPrefix)
{
    std::string text = "{";
    for (size_t i = 0; i < items.size(); ++i)
    {
        if (i > 0)
            text += ", ";
        text += itemPrefix + items[i];
    }
    return text + "}";
}

// A JSON object as a compact Lua long-bracket string; nothing when the text is no JSON object.
std::optional<std::string> jsonObjectLiteral(const std::string& value)
{
    rapidjson::Document document;
    if (!parseJson(document, value))
    {
        std::cerr << "JSON parser error." << std::endl;
        return std::nullopt;
    }
    if (!document.IsObject())
    {
        std::cerr << "JSON parser error - not an object." << std::endl;
        return std::nullopt;
    }
    // Writing the parsed document out again drops spaces and line breaks between tokens, so the
    // layout of the XML text does not reach the script.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return xmlentry::luaLongString(std::string(buffer.GetString(), buffer.GetSize()));
}

} // namespace

RazBuilderLoadConfig::RazBuilderLoadConfig(std::string name) : mName(std::move(name))
{
    // Each row gives an attribute and the form saveAttribute converts it to. The empty form of
    // chip matches no conversion, so its text is stored without quotes, while port is stored with
    // them.
    const std::pair<const char*, const char*> types[] = {
        {"bootrecord", "hex_array"}, {"bootfile", "string"},    {"bootstrapfile", "string"},
        {"baddr", "hex"},            {"bootbaud", "int"},       {"boottxdelay", "int"},
        {"boottxburst", "int"},      {"loadsblfile", "string"}, {"loadbaud", "int_array"},
        {"loadtxdelay", "int"},      {"loadtxspace", "int"},    {"loadpingspace", "int"},
        {"emubuf", "hex_array"},     {"emuconf", "string"},     {"loadnode", "int"},
        {"port", "string"},          {"class", "string"},       {"imgstart", "hex"},
        {"crcmode", "int"},          {"encspec", "json_obj"},   {"razspec", "json_obj"},
        {"enckeys", "hex_array"},    {"sigkey", "string"},      {"chip", ""},
        {"json", "json_obj"},        {"mode", "int"},           {"loadaddr", "hex"},
    };
    // Every attribute keeps its own name as output name. The loop's name hides the constructor
    // parameter, which has already been moved into mName.
    for (const auto& [name, type] : types)
        mAttributeTypes[name] = {name, type};
}

RazBuilderLoadConfig::~RazBuilderLoadConfig() = default;

// The name element must be present, but its text is not compared with mName, which was set by the
// constructor.
bool RazBuilderLoadConfig::parse(const Node* entry, const boost::filesystem::path& /*xmlFile*/)
{
    const Node* nameElement = xmlnode::child(entry, "name");
    if (nameElement == nullptr)
    {
        std::cerr << "Missing target name" << std::endl;
        return false;
    }
    // Only the exact text "true" hides the entry; "True" or "1" gives false, and without the
    // attribute mHide keeps its value.
    if (const auto* hide = nameElement->first_attribute("hide"))
        mHide = std::string(hide->value(), hide->value_size()) == "true";

    // Next to a generator, elements such as settings, loadset or overrides are not read at all.
    if (const Node* generator = xmlnode::child(entry, "generator"))
    {
        mGenerator = xmlnode::text(generator);
        xmlentry::readGeneratorArguments(generator, mName, mGeneratorArgs);
        return true;
    }

    // The first refused child ends the parse; what earlier children stored stays in the members,
    // so after false the object is only partly filled.
    for (const Node* child = entry->first_node(); child != nullptr; child = child->next_sibling())
    {
        if (!parseChild(child))
            return false;
    }
    return true;
}

// Sends one child to its place. A port or chip given directly under the entry goes to "main",
// whereas a port with text inside settings goes to "global".
bool RazBuilderLoadConfig::parseChild(const Node* child)
{
    const std::string name = nameOf(child);
    if (name == "name")
        return true;
    if (name == "overrides")
        mOverrides = xmlnode::text(child);
    else if (name == "loadmethod")
        mLoadMethod = xmlnode::text(child);
    else if (name == "port" || name == "chip")
        saveAttribute("main", name, xmlnode::text(child));
    else if (name == "loadset")
        parseLoadSet(child);
    else if (name == "settings")
        parseSettings(child);
    else
    {
        std::cerr << "Unknown attribute: " << name << std::endl;
        return false;
    }
    return true;
}

// Records the stages in document order and the loader class of each. A second loadset replaces the
// list of stages, but class attributes saved for the earlier stages remain in mAttributes.
void RazBuilderLoadConfig::parseLoadSet(const Node* loadSet)
{
    mLoadSet.clear();
    for (const Node* stage = loadSet->first_node(); stage != nullptr; stage = stage->next_sibling())
    {
        const std::string stageName = nameOf(stage);
        std::string loaderClass = xmlnode::text(stage);
        // Reduces a full class name to its last part:
        // "morvale.torvex.core.loaders.CL232ProgramLoader" becomes "CL232ProgramLoader". Names
        // without the prefix are kept whole.
        const auto prefix = loaderClass.find(kLoaderPackagePrefix);
        if (prefix != std::string::npos)
            loaderClass.erase(prefix, std::char_traits<char>::length(kLoaderPackagePrefix));
        mLoadSet.push_back(stageName);
        // Only the secondary stage has a default loader. Any other stage without text gets an
        // empty quoted string as its class.
        if (stageName == "secondary" && loaderClass.empty())
            loaderClass = "CL232ProgramLoader";
        saveAttribute(stageName, "class", loaderClass);
    }
}

// Chooses the section by name first and by content second. The order of the tests matters: the
// names fixed to "main" must be caught before the text test, which would put them in "global", and
// an element without text is taken for a stage. So a loadbaud with text goes to "global", while a
// loadbaud inside a textless element named primary goes to section "primary". An element with
// neither text nor children stores nothing.
void RazBuilderLoadConfig::parseSettings(const Node* settings)
{
    for (const Node* setting = settings->first_node(); setting != nullptr; setting = setting->next_sibling())
    {
        const std::string name = nameOf(setting);
        const std::string text = xmlnode::text(setting);
        std::string value;
        if (name == "crcmode" || name == "enckeys" || name == "sigkey")
            saveAttribute("main", name, text);
        else if (name == "razspec" || name == "encspec" || name == "json")
        {
            // When no child value is found the setting is left out, so no empty text reaches the
            // JSON parser.
            if (xmlentry::firstChildValue(setting, value))
                saveAttribute("main", name, value);
        }
        else if (!text.empty())
            saveAttribute("global", name, text);
        else
        {
            // A stage section: the attributes of one loader stage.
            for (const Node* attribute = setting->first_node(); attribute != nullptr;
                 attribute = attribute->next_sibling())
            {
                // Inside a stage, json is again taken from the first child value; the other
                // attributes use their text.
                const std::string attributeName = nameOf(attribute);
                if (attributeName != "json")
                    saveAttribute(name, attributeName, xmlnode::text(attribute));
                else if (xmlentry::firstChildValue(attribute, value))
                    saveAttribute(name, attributeName, value);
            }
        }
    }
}

// Both names are case-sensitive keys, and saving the same section and name again replaces the
// earlier value.
void RazBuilderLoadConfig::saveAttribute(std::string section, std::string name, std::string value)
{
    // A text run or CDATA section has no name to store its value under.
    if (name.empty())
        return;
    std::string outputName = name;
    std::string converted = value;
    const auto type = mAttributeTypes.find(name);
    if (type != mAttributeTypes.end())
    {
        outputName = type->second.first;
        const std::string& form = type->second.second;
        if (form == "hex_array")
            converted = joinedInBraces(legacy::splitList(value), "0x");
        else if (form == "int_array")
            converted = joinedInBraces(legacy::splitList(value), "");
        else if (form == "hex")
            converted = xmlentry::hexLiteral(value);
        else if (form == "string")
            converted = "\"" + value + "\"";
        else if (form == "json_obj")
        {
            // Text that is not a JSON object is reported and dropped without failing the parse; a
            // value saved earlier under this name stays.
            auto literal = jsonObjectLiteral(value);
            if (!literal)
                return;
            converted = std::move(*literal);
        }
    }
    // Names outside the table are kept as written, under their own name: the script writes them as
    // loader values.
    mAttributes[section][outputName] = std::move(converted);
}

// Sections and names that only the target has are left alone. When several entries are copied into
// one target, the one copied last wins for each name.
void RazBuilderLoadConfig::copyAttributes(XmlAttributeSections& target) const
{
    for (const auto& [section, attributes] : mAttributes)
    {
        auto& targetSection = target[section];
        for (const auto& [name, value] : attributes)
            targetSection[name] = value;
    }
}
