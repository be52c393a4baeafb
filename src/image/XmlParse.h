#pragma once

#include <rapidxml.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Deepest element nesting an XML text may have. RapidXML recurses once per nesting level, so a deeper text
// is refused before it is parsed; real target documents nest fewer than ten levels.
inline constexpr unsigned kMaxXmlDepth = 256;

// Thrown for a text that nests elements deeper than kMaxXmlDepth.
class XmlDepthError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Whether the elements of `text` (up to its first NUL, where the parser stops) nest at most `maxDepth`
// levels deep, counted as the parser recurses: elements with content, not "<x/>" leaves.
bool xmlDepthWithinLimit(const std::string& text, unsigned maxDepth);
// The same over zero-terminated text, for callers that hold it in place and must not copy it.
bool xmlDepthWithinLimit(const char* text, unsigned maxDepth);

// The one XML parse of the target definitions: a text parsed with RapidXML's default flags (entities
// translated, nothing trimmed, declarations, comments, doctype and processing instructions skipped,
// closing tag names not compared), on a private copy that lives as long as the nodes.
class XmlDocument
{
public:
    // A leading UTF-8 byte-order mark is skipped. Throws rapidxml::parse_error for malformed text and
    // XmlDepthError for too deep a nesting; both are std::exceptions whose what() says why.
    explicit XmlDocument(std::string text);
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;
    ~XmlDocument();

    rapidxml::xml_document<char>& document() { return *mDocument; }

    // The first top-level element named `name`; null when there is none.
    rapidxml::xml_node<char>* topElement(const char* name) const;

private:
    std::string mText;
    // Large (it carries its first memory pool inline), so it lives on the heap.
    std::unique_ptr<rapidxml::xml_document<char>> mDocument;
};

namespace xmlnode {

// The first child element of `parent` named `name` (case-sensitive); null when there is none or
// `parent` is null.
rapidxml::xml_node<char>* child(const rapidxml::xml_node<char>* parent, const char* name);

// Text of the element's first text part, entities translated, white space kept; empty for null.
std::string text(const rapidxml::xml_node<char>* element);

// The child elements of `parent`, whatever their names, in document order.
std::vector<rapidxml::xml_node<char>*> childElements(const rapidxml::xml_node<char>* parent);

} // namespace xmlnode
