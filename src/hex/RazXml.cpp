#include "hex/RazXml.h"

#include "image/XmlParse.h"

#include <boost/format.hpp>

#include <cstring>
#include <string_view>

bool ContainerXml::parse(const std::string& text, std::string& error)
{
    std::string_view body(text);
    if (body.starts_with("\xEF\xBB\xBF"))
        body.remove_prefix(3);
    // Scanned in place: the text holds the whole Base64 payload.
    if (!xmlDepthWithinLimit(text.c_str() + (text.size() - body.size()), kMaxContainerXmlDepth))
    {
        error = (boost::format("The XML nests deeper than %1% levels.") % kMaxContainerXmlDepth).str();
        return false;
    }
    mBuffer.assign(body.begin(), body.end());
    mBuffer.push_back('\0');
    mDocument.clear();
    try
    {
        mDocument.parse<rapidxml::parse_default>(mBuffer.data());
    }
    catch (const rapidxml::parse_error& e)
    {
        mDocument.clear();
        error = e.what();
        return false;
    }
    return true;
}

rapidxml::xml_node<char>* ContainerXml::root() const
{
    return mDocument.first_node();
}

std::string elementText(const rapidxml::xml_node<char>* element)
{
    return element == nullptr ? std::string() : std::string(element->value(), element->value_size());
}

std::string attributeText(const rapidxml::xml_node<char>* element, const char* name)
{
    const auto* attribute = element == nullptr ? nullptr : element->first_attribute(name);
    return attribute == nullptr ? std::string() : std::string(attribute->value(), attribute->value_size());
}
