/*
 * Parses XML text with RapidXML after checking that its elements do not nest too deeply for the
 * recursive parser. NestingScan walks the raw text with one pointer and a depth counter:
 * withinLimit looks at each token, and the skip methods move the pointer past it or report that
 * the parser would stop there. XmlDocument runs this scan on its own copy of the text and only
 * then parses it in place, so the nodes point into that copy. The xmlnode functions find elements
 * and text in the resulting tree and accept null, which lets lookups be chained.
 */
#include "image/XmlParse.h"

#include <boost/format.hpp>

#include <cstring>

namespace {

// Character classes of the parser's lookup tables.
bool isWhitespace(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Names are whatever the parser accepts, not what the XML standard allows; a stricter test would
// end the scan early on text the parser still reads.
bool isNodeNameChar(char c)
{
    return c != '\0' && !isWhitespace(c) && c != '/' && c != '>' && c != '?';
}

bool isAttributeNameChar(char c)
{
    return isNodeNameChar(c) && c != '!' && c != '<' && c != '=';
}

// Walks a NUL-terminated text the way RapidXML's default-flag parser does, but iteratively, counting open
// elements. It follows the parser token for token, so it sees every level the parser would recurse into.
// Where the parser would report an error it stops and answers true: the parser fails at that point itself.
class NestingScan
{
public:
    explicit NestingScan(const char* text) : mPos(text) {}

    // False when an element opens more than `maxDepth` levels deep.
    bool withinLimit(unsigned maxDepth)
    {
        // Each turn consumes one token. With a limit of 2, c inside b inside a raises the depth to
        // 3 and fails, unless c is an empty-element tag, which opens nothing.
        for (;;)
        {
            skipWhitespace();
            if (*mPos == '\0')
                return true;
            if (*mPos != '<')
            {
                if (mDepth == 0)
                    return true;
                // Moves to the next '<' or, if there is none, to the final NUL, where the next
                // turn ends.
                skipData();
                continue;
            }
            if (mDepth > 0 && mPos[1] == '/')
            {
                if (!skipClosingTag())
                    return true;
                --mDepth;
                continue;
            }
            ++mPos;
            bool opened = false;
            if (!skipNode(opened))
                return true;
            if (opened && ++mDepth > maxDepth)
                return false;
        }
    }

private:
    void skipWhitespace()
    {
        while (isWhitespace(*mPos))
            ++mPos;
    }

    // Element text can be the bulk of a document (a package's payload): one vectorised search.
    void skipData() { mPos = ::strchrnul(mPos, '<'); }

    bool skipPast(const char* terminator)
    {
        const char* found = std::strstr(mPos, terminator);
        if (found == nullptr)
            return false;
        mPos = found + std::strlen(terminator);
        return true;
    }

    bool skipClosingTag()
    {
        mPos += 2;
        while (isNodeNameChar(*mPos))
            ++mPos;
        skipWhitespace();
        if (*mPos != '>')
            return false;
        ++mPos;
        return true;
    }

    // At the character after '<'. `opened` tells whether an element with content began.
    bool skipNode(bool& opened)
    {
        if (*mPos == '?')
        {
            ++mPos;
            return skipPast("?>");
        }
        // The order of the tests keeps the reads inside the text: a later character is looked at
        // only once the ones before it matched, and strncmp stops at the NUL.
        if (*mPos == '!')
        {
            if (mPos[1] == '-' && mPos[2] == '-')
            {
                mPos += 3;
                return skipPast("-->");
            }
            if (mPos[1] == '[' && std::strncmp(mPos + 2, "CDATA[", 6) == 0)
            {
                mPos += 8;
                return skipPast("]]>");
            }
            if (mPos[1] == 'D' && std::strncmp(mPos + 2, "OCTYPE", 6) == 0 && isWhitespace(mPos[8]))
            {
                mPos += 9;
                return skipDoctype();
            }
            ++mPos;
            return skipPast(">");
        }
        return skipElementTag(opened);
    }

    bool skipDoctype()
    {
        // A '>' inside the square brackets belongs to an inner declaration and does not end the
        // doctype, so brackets are counted until they balance.
        while (*mPos != '>')
        {
            if (*mPos == '\0')
                return false;
            if (*mPos != '[')
            {
                ++mPos;
                continue;
            }
            ++mPos;
            for (unsigned brackets = 1; brackets > 0; ++mPos)
            {
                if (*mPos == '[')
                    ++brackets;
                else if (*mPos == ']')
                    --brackets;
                else if (*mPos == '\0')
                    return false;
            }
        }
        ++mPos;
        return true;
    }

    bool skipElementTag(bool& opened)
    {
        const char* name = mPos;
        while (isNodeNameChar(*mPos))
            ++mPos;
        if (mPos == name)
            return false;
        skipWhitespace();
        while (isAttributeNameChar(*mPos))
        {
            while (isAttributeNameChar(*mPos))
                ++mPos;
            skipWhitespace();
            if (*mPos != '=')
                return false;
            ++mPos;
            skipWhitespace();
            const char quote = *mPos;
            if (quote != '\'' && quote != '"')
                return false;
            ++mPos;
            // Only the quote that opened the value ends it, so a '>' or '/' inside the value is
            // not taken for the end of the tag.
            while (*mPos != quote && *mPos != '\0')
                ++mPos;
            if (*mPos != quote)
                return false;
            ++mPos;
            skipWhitespace();
        }
        if (*mPos == '>')
        {
            ++mPos;
            opened = true;
            return true;
        }
        if (mPos[0] == '/' && mPos[1] == '>')
        {
            mPos += 2;
            return true;
        }
        return false;
    }

    const char* mPos;
    unsigned mDepth = 0;
};

} // namespace

bool xmlDepthWithinLimit(const std::string& text, unsigned maxDepth)
{
    return xmlDepthWithinLimit(text.c_str(), maxDepth);
}

bool xmlDepthWithinLimit(const char* text, unsigned maxDepth)
{
    return NestingScan(text).withinLimit(maxDepth);
}

XmlDocument::XmlDocument(std::string text)
    : mText(std::move(text)), mDocument(std::make_unique<rapidxml::xml_document<char>>())
{
    // This must come before the scan, which would stop at the mark's first byte as text outside an
    // element and answer true without counting anything.
    if (mText.compare(0, 3, "\xEF\xBB\xBF") == 0)
        mText.erase(0, 3);
    if (!xmlDepthWithinLimit(mText, kMaxXmlDepth))
        throw XmlDepthError((boost::format("The XML nests deeper than %1% levels.") % kMaxXmlDepth).str());
    // The parser writes into mText and the nodes keep pointers into it, so mText must not change
    // from here on. Parsing before the depth check would recurse as deep as the text demands.
    mDocument->parse<rapidxml::parse_default>(mText.data());
}

XmlDocument::~XmlDocument() = default;

rapidxml::xml_node<char>* XmlDocument::topElement(const char* name) const
{
    return xmlnode::child(mDocument.get(), name);
}

namespace xmlnode {

rapidxml::xml_node<char>* child(const rapidxml::xml_node<char>* parent, const char* name)
{
    if (parent == nullptr)
        return nullptr;
    for (auto* node = parent->first_node(name); node != nullptr; node = node->next_sibling(name))
    {
        // A null name matches every node in RapidXML, text included, hence the type test.
        if (node->type() == rapidxml::node_element)
            return node;
    }
    return nullptr;
}

std::string text(const rapidxml::xml_node<char>* element)
{
    return element == nullptr ? std::string() : std::string(element->value(), element->value_size());
}

std::vector<rapidxml::xml_node<char>*> childElements(const rapidxml::xml_node<char>* parent)
{
    std::vector<rapidxml::xml_node<char>*> elements;
    if (parent == nullptr)
        return elements;
    for (auto* node = parent->first_node(); node != nullptr; node = node->next_sibling())
    {
        if (node->type() == rapidxml::node_element)
            elements.push_back(node);
    }
    return elements;
}

} // namespace xmlnode
