/*
 * Returns a chip element as XML text of its own by cloning it into a new document, naming the copy
 * `chip` and appending a script64 child if one is given.
 */
#include "torvex/targets/LegacyChipXml.h"

#include <rapidxml_print.hpp>

#include <iterator>
#include <memory>

std::string legacyChipText(const rapidxml::xml_node<char>* chip, const std::string& script64)
{
    // Large (its first memory pool is inline), so on the heap.
    auto document = std::make_unique<rapidxml::xml_document<char>>();
    rapidxml::xml_node<char>* copy = document->clone_node(chip);
    copy->name("chip");
    if (!script64.empty())
    {
        // RapidXML nodes store pointers, not copies, so the text is placed in the document's own
        // pool; the extra character is the terminating zero.
        const char* text = document->allocate_string(script64.c_str(), script64.size() + 1);
        copy->append_node(document->allocate_node(rapidxml::node_element, "script64", text, 0, script64.size()));
    }
    document->append_node(copy);
    std::string printed;
    rapidxml::print(std::back_inserter(printed), *document);
    return printed;
}
