/*
 * Parses a container text in place with rapidxml and gives access to its nodes and their text. The
 * nodes point into the buffer owned by the same object, so the document is cleared whenever that
 * buffer is replaced or handed out. Offsets must be taken before takeText(), which ends the use of
 * nodes and views.
 */
#include "hex/RazXml.h"

#include "image/XmlParse.h"

#include <boost/format.hpp>

#include <cstring>
#include <string_view>

bool ContainerXml::parse(std::string text, std::string& error)
{
    // The text becomes the parser's buffer: it holds the whole Base64 payload, so it is never copied.
    mDocument.clear();
    mBuffer = std::move(text);
    // Only the parser skips the mark; offsetOf() still counts from the buffer's first byte, mark
    // included.
    const size_t start = std::string_view(mBuffer).starts_with("\xEF\xBB\xBF") ? 3 : 0;
    if (!xmlDepthWithinLimit(mBuffer.c_str() + start, kMaxContainerXmlDepth))
    {
        error = (boost::format("The XML nests deeper than %1% levels.") % kMaxContainerXmlDepth).str();
        return false;
    }
    try
    {
        mDocument.parse<rapidxml::parse_default>(mBuffer.data() + start);
    }
    catch (const rapidxml::parse_error& e)
    {
        // Drops the nodes built before the error, so that root() gives null after a failed parse.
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

size_t ContainerXml::offsetOf(std::string_view part) const
{
    // Both pointers must lie in the same buffer. An empty element's value may point elsewhere, so
    // callers must not ask for its offset.
    return static_cast<size_t>(part.data() - mBuffer.data());
}

std::string ContainerXml::takeText()
{
    mDocument.clear();
    return std::move(mBuffer);
}

std::string elementText(const rapidxml::xml_node<char>* element)
{
    return element == nullptr ? std::string() : std::string(element->value(), element->value_size());
}

std::string_view elementTextView(const rapidxml::xml_node<char>* element)
{
    return element == nullptr ? std::string_view() : std::string_view(element->value(), element->value_size());
}

std::string attributeText(const rapidxml::xml_node<char>* element, const char* name)
{
    const auto* attribute = element == nullptr ? nullptr : element->first_attribute(name);
    return attribute == nullptr ? std::string() : std::string(attribute->value(), attribute->value_size());
}
