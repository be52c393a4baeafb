#include "hex/RazXml.h"

#include <boost/format.hpp>

#include <cstring>
#include <string_view>

namespace {

// Position just past `terminator` at or after `from`, or `length` when it never appears.
size_t skipPast(const char* text, size_t length, size_t from, std::string_view terminator)
{
    const std::string_view rest(text + from, length - from);
    const size_t found = rest.find(terminator);
    return found == std::string_view::npos ? length : from + found + terminator.size();
}

// Skips a "<!...>" declaration such as a doctype, whose internal subset nests brackets.
size_t skipDeclaration(const char* text, size_t length, size_t from)
{
    unsigned brackets = 0;
    for (size_t i = from; i < length; ++i)
    {
        const char c = text[i];
        if (c == '"' || c == '\'')
            i = skipPast(text, length, i + 1, std::string_view(&c, 1)) - 1;
        else if (c == '[')
            ++brackets;
        else if (c == ']' && brackets > 0)
            --brackets;
        else if (c == '>' && brackets == 0)
            return i + 1;
    }
    return length;
}

} // namespace

bool xmlNestingWithinLimit(const char* text, size_t length, unsigned maxDepth)
{
    unsigned depth = 0;
    size_t i = 0;
    while (i < length)
    {
        if (text[i] != '<')
        {
            ++i;
            continue;
        }
        const std::string_view rest(text + i, length - i);
        if (rest.starts_with("<!--"))
            i = skipPast(text, length, i + 4, "-->");
        else if (rest.starts_with("<![CDATA["))
            i = skipPast(text, length, i + 9, "]]>");
        else if (rest.starts_with("<?"))
            i = skipPast(text, length, i + 2, "?>");
        else if (rest.starts_with("<!"))
            i = skipDeclaration(text, length, i + 2);
        else if (rest.starts_with("</"))
        {
            if (depth > 0)
                --depth;
            i = skipPast(text, length, i + 2, ">");
        }
        else
        {
            // An opening tag: find its end outside quoted values; "/>" closes it at once.
            size_t j = i + 1;
            bool selfClosing = false;
            while (j < length && text[j] != '>')
            {
                const char c = text[j];
                if (c == '"' || c == '\'')
                    j = skipPast(text, length, j + 1, std::string_view(&c, 1));
                else
                    ++j;
            }
            if (j < length && j > i + 1 && text[j - 1] == '/')
                selfClosing = true;
            if (!selfClosing && ++depth > maxDepth)
                return false;
            i = j < length ? j + 1 : length;
        }
    }
    return true;
}

bool ContainerXml::parse(const std::string& text, std::string& error)
{
    std::string_view body(text);
    if (body.starts_with("\xEF\xBB\xBF"))
        body.remove_prefix(3);
    if (!xmlNestingWithinLimit(body.data(), body.size(), kMaxContainerXmlDepth))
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
