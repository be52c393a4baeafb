// The depth-bounded XML parse: the nesting check must see every level the recursive parser would enter.
#include "image/XmlParse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string repeat(const std::string& piece, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

// Wraps one "x" in depth elements, so nested(2) gives "<a><a>x</a></a>". The tags are separate
// parameters because a start tag may carry attributes that its closing tag must not repeat.
std::string nested(size_t depth, const std::string& open = "<a>", const std::string& close = "</a>")
{
    return repeat(open, depth) + "x" + repeat(close, depth);
}

// Deepest ancestor chain of any element of a parsed document, walked without recursion.
unsigned maxAncestors(rapidxml::xml_document<char>& document)
{
    unsigned deepest = 0;
    // Holds nodes still to visit with their number of element ancestors. Top nodes start at 0, so
    // "<a><b/></a>" gives 1. The explicit stack keeps this walk from depending on the depth it
    // measures.
    std::vector<std::pair<rapidxml::xml_node<char>*, unsigned>> pending;
    for (auto* node = document.first_node(); node != nullptr; node = node->next_sibling())
        pending.emplace_back(node, 0);
    while (!pending.empty())
    {
        auto [node, ancestors] = pending.back();
        pending.pop_back();
        if (node->type() != rapidxml::node_element)
            continue;
        deepest = std::max(deepest, ancestors);
        for (auto* child = node->first_node(); child != nullptr; child = child->next_sibling())
            pending.emplace_back(child, ancestors + 1);
    }
    return deepest;
}

TEST(XmlParse, NestingUpToTheBoundParsesAndOneMoreLevelIsRefused)
{
    EXPECT_NO_THROW(XmlDocument document(nested(kMaxXmlDepth)));
    try
    {
        XmlDocument tooDeep(nested(kMaxXmlDepth + 1));
        // Without this the test would pass when nothing is thrown, since the checks sit in the
        // handler.
        FAIL() << "a document one level too deep parsed";
    }
    catch (const XmlDepthError& error)
    {
        EXPECT_STREQ("The XML nests deeper than 256 levels.", error.what());
    }
}

TEST(XmlParse, SelfClosedLeavesDoNotCountAsLevels)
{
    EXPECT_NO_THROW(XmlDocument document(repeat("<a>", kMaxXmlDepth) + "<b/><b />" + repeat("</a>", kMaxXmlDepth)));
    // The depth must fall again at a closing tag: counting start tags alone would reach 5001 here,
    // while the tree is two levels deep.
    EXPECT_NO_THROW(XmlDocument document("<r>" + repeat("<a></a>", 5000) + "</r>"));
}

// Each document hides its depth from a scanner that treats quotes, comments, CDATA or closing tags more
// loosely than the parser does; each must still be refused, not parsed (and not crash).
TEST(XmlParse, DepthHiddenBehindParserQuirksIsStillRefused)
{
    const size_t depth = 100000;
    // In the fake closing tag cases a level opens one element and shows two false closings, so a
    // scanner that believed them would go down by one per level and never reach the bound. A quote
    // in a name would make a careless scanner swallow markup up to the next quote.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"plain", nested(depth)},
        {"quote in element names", nested(depth, "<a\">", "</a\">")},
        {"quote in attribute names", nested(depth, "<a b\"='1'>")},
        {"fake closing tags in comments", repeat("<a><!-- </a></a> -->", depth) + repeat("</a>", depth)},
        {"fake closing tags in CDATA", repeat("<a><![CDATA[</a></a>]]>", depth) + repeat("</a>", depth)},
        {"fake closing tags in attribute values", repeat("<a v='</a></a>'>", depth) + repeat("</a>", depth)},
        {"fake closing tags in processing instructions", repeat("<a><?p </a></a> ?>", depth) + repeat("</a>", depth)},
        {"element names with < and =", nested(depth, "<a<=b>", "</a<=b>")},
        {"byte-order mark in front", "\xEF\xBB\xBF" + nested(depth)},
    };
    for (const auto& [name, text] : cases)
    {
        // The exact exception type matters: a parse_error would mean the text was rejected as
        // malformed, which proves nothing about the depth check.
        EXPECT_THROW(XmlDocument document(text), XmlDepthError) << name;
    }
}

TEST(XmlParse, MarkupInsideSkippedPartsDoesNotCount)
{
    // The reverse of the hidden depth cases: 1000 start tags that the parser skips and that must
    // not be counted. The doctype case has a ">" and a second bracket pair inside its subset, so
    // the skip has to balance brackets instead of stopping at the first ">".
    const std::string opens = repeat("<a>", 1000);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"comment", "<r><!--" + opens + "--></r>"},
        {"CDATA", "<r><![CDATA[" + opens + "]]></r>"},
        {"attribute value", "<r v=\"" + opens + "\"/>"},
        {"processing instruction", "<?xml version=\"1.0\"?><?pi " + opens + "?><r/>"},
        {"doctype subset", "<!DOCTYPE r [ <!ELEMENT r ANY> [" + opens + "] ]><r/>"},
    };
    for (const auto& [name, text] : cases)
    {
        EXPECT_NO_THROW(XmlDocument document(text)) << name;
    }
}

TEST(XmlParse, MalformedTextThrowsTheParsersMessage)
{
    try
    {
        XmlDocument document("not xml");
        FAIL() << "parsed";
    }
    catch (const rapidxml::parse_error& error)
    {
        EXPECT_STREQ("expected <", error.what());
    }
    // This fails whether or not closing names are compared: either "</a>" does not match b, or it
    // closes b and leaves a open at the end of the text.
    EXPECT_THROW(XmlDocument document("<a><b></a>"), rapidxml::parse_error);
}

TEST(XmlParse, FindsTopElementsChildrenAndFirstTextPart)
{
    XmlDocument document("\xEF\xBB\xBF<?xml version=\"1.0\"?><other/><r><x>1</x>text<x>2</x><y> a &amp; b </y>"
                         "<!-- c --><z><![CDATA[cd]]></z></r><r><x>3</x></r>");
    const auto* root = document.topElement("r");
    ASSERT_NE(nullptr, root);
    // An x exists, but below r, and the search covers the top level alone.
    EXPECT_EQ(nullptr, document.topElement("x"));
    EXPECT_EQ("1", xmlnode::text(xmlnode::child(root, "x")));
    EXPECT_EQ(" a & b ", xmlnode::text(xmlnode::child(root, "y")));
    // CDATA does not count as a text part, so an element holding nothing else reads as empty.
    EXPECT_EQ("", xmlnode::text(xmlnode::child(root, "z")));
    EXPECT_EQ(nullptr, xmlnode::child(root, "X"));
    EXPECT_EQ("", xmlnode::text(nullptr));
    // The two x, y and z; the loose text and the comment are left out.
    EXPECT_EQ(4u, xmlnode::childElements(root).size());
    EXPECT_TRUE(xmlnode::childElements(nullptr).empty());
}

// Random documents built from the parser's structural tokens: whenever the parser accepts one, the check
// must agree with the tree it built (the parser recursed into every element that has a child).
TEST(XmlParse, DepthCheckAgreesWithTheParserOnRandomDocuments)
{
    // Repeated entries weight the draw towards plain tags. Lone brackets and quotes can join with
    // their neighbours into markup that no single token contains.
    const std::vector<std::string> tokens = {
        "<a>", "<a>", "<a>", "</a>", "</a>", "</a>", "<a/>", "<a b='v'>", "<a b=\"<c>\">", "<a\"q>", "</a\"q>",
        "<!--", "-->", "<![CDATA[", "]]>", "<?p ", "?>", "<!DOCTYPE d [", "]", ">", "<!x ", "'", "\"", " ", "t",
        "&amp;", "</a >", "<a\t/>", "<a b\"='1'>",
    };
    std::mt19937 random(20240611);
    std::uniform_int_distribution<size_t> pick(0, tokens.size() - 1);
    std::uniform_int_distribution<size_t> length(1, 24);
    unsigned parsed = 0;
    unsigned refusedAtThree = 0;
    for (int round = 0; round < 60000; ++round)
    {
        // Closing what was opened makes many of the documents parse.
        std::string text;
        size_t opened = 0;
        for (size_t n = length(random); n > 0; --n)
        {
            const std::string& token = tokens[pick(random)];
            text += token;
            // Counts start tags that are not self-closed: "<a>" counts, "<a/>" does not. The size
            // test comes first because the index size() - 2 would wrap for a one-character token.
            if (token.size() > 2 && token[0] == '<' && token[1] == 'a' && token.back() == '>' &&
                token[token.size() - 2] != '/')
                ++opened;
        }
        for (; opened > 0; --opened)
            text += "</a>";
        // rapidxml parses in place and changes its input, so it gets a copy and text stays intact
        // for the depth check. The buffer must outlive the document, whose nodes point into it.
        std::string buffer = text;
        rapidxml::xml_document<char> document;
        try
        {
            document.parse<rapidxml::parse_default>(buffer.data());
        }
        catch (const rapidxml::parse_error&)
        {
            continue;
        }
        ++parsed;
        const unsigned ancestors = maxAncestors(document);
        // Equality is allowed on both sides because ancestors do not tell a self-closed leaf from
        // an opened element. At limit 1, "<a><a/></a>" and "<a><a>t</a></a>" both have one
        // ancestor, but the second opens two levels.
        for (unsigned limit = 0; limit < 5; ++limit)
        {
            if (xmlDepthWithinLimit(text, limit))
            {
                EXPECT_LE(ancestors, limit) << text;
            }
            else
            {
                EXPECT_GE(ancestors, limit) << text;
            }
        }
        if (!xmlDepthWithinLimit(text, 3))
            ++refusedAtThree;
    }
    // These minimums keep the test from passing emptily, should a change to the tokens leave few
    // documents that parse or few that nest deeply.
    EXPECT_GT(parsed, 2500u);
    EXPECT_GT(refusedAtThree, 100u);
}

} // namespace
