#pragma once

#include <rapidxml.hpp>

#include <string>
#include <string_view>

// Deepest element nesting a container text may have. The parser recurses once per level, so deeper
// texts are refused before parsing; a container needs two levels.
inline constexpr unsigned kMaxContainerXmlDepth = 256;

// One parsed container text. Keeps the parser's buffer alive as long as the nodes are used.
class ContainerXml
{
public:
    // Skips a UTF-8 byte-order mark and parses (entities translated; declarations, comments, doctype and
    // processing instructions skipped). False with the parser's text.
    bool parse(std::string text, std::string& error);

    // The first top-level element, whatever its name; null when there is none.
    rapidxml::xml_node<char>* root() const;

    // Where a text taken from the parsed nodes (a view into the buffer) starts in the buffer.
    size_t offsetOf(std::string_view part) const;
    // Hands the buffer out, so that a large element's text is reused in place; no node is valid after.
    std::string takeText();

private:
    std::string mBuffer;
    rapidxml::xml_document<char> mDocument;
};

// Text of an element as one string (empty for a null element).
std::string elementText(const rapidxml::xml_node<char>* element);
// The same without a copy, valid as long as the parsed container.
std::string_view elementTextView(const rapidxml::xml_node<char>* element);

// Text of an attribute (empty when the element or the attribute is absent).
std::string attributeText(const rapidxml::xml_node<char>* element, const char* name);

