#pragma once

#include <rapidxml.hpp>

#include <map>
#include <string>

// Value forms shared by the entries of XML load configuration files.
namespace xmlentry {

// Lower-cases ASCII letters and puts "0x" in front unless the result already begins with it.
std::string hexLiteral(const std::string& value);

// The attributes of a `generator` element as Lua expression texts by argument name ("str_", "int_" and
// "hex_" prefixes choose the form), then "name" set to `entryName` between double quotes.
void readGeneratorArguments(const rapidxml::xml_node<char>* generator, const std::string& entryName,
    std::map<std::string, std::string>& arguments);

// The value of the node's first child node (element, text run or CDATA section); false when it has none.
bool firstChildValue(const rapidxml::xml_node<char>* node, std::string& value);

// `text` as a Lua long-bracket string of the lowest level (at least 1) whose closing bracket does not
// occur in it, so any text reads back unchanged.
std::string luaLongString(const std::string& text);

} // namespace xmlentry
