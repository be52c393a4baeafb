/*
 * Converts values from XML entries into the text forms that the generated Lua scripts need.
 * Attributes of a generator element become Lua expressions, chosen by the prefix of the attribute
 * name, and hexLiteral and luaLongString produce single literals. The functions share no state,
 * and quoted adds quotes without escaping, so the text reaches Lua as it was written.
 */
#include "torvex/targets/XmlEntryValues.h"

#include <boost/algorithm/string/predicate.hpp>

namespace xmlentry {

namespace {

std::string quoted(const std::string& value)
{
    return "\"" + value + "\"";
}

// Changes only A to Z, so the result does not depend on the locale.
std::string lowerAscii(std::string value)
{
    for (char& c : value)
    {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return value;
}

} // namespace

std::string hexLiteral(const std::string& value)
{
    std::string lowered = lowerAscii(value);
    // Both "1F" and "0X1F" become "0x1f".
    return boost::starts_with(lowered, "0x") ? lowered : "0x" + lowered;
}

void readGeneratorArguments(const rapidxml::xml_node<char>* generator, const std::string& entryName,
    std::map<std::string, std::string>& arguments)
{
    for (auto* attribute = generator->first_attribute(); attribute != nullptr;
         attribute = attribute->next_attribute())
    {
        const std::string name(attribute->name(), attribute->name_size());
        const std::string value(attribute->value(), attribute->value_size());
        if (name == "name")
            continue;
        // The four-character prefix is cut off: int_mode="3" gives mode the text 3, and
        // hex_mode="1F" gives it 0x1f. Without a known prefix the value becomes a quoted string
        // under its full name.
        if (boost::starts_with(name, "str_"))
            arguments[name.substr(4)] = quoted(value);
        else if (boost::starts_with(name, "int_"))
            arguments[name.substr(4)] = value;
        else if (boost::starts_with(name, "hex_"))
            arguments[name.substr(4)] = hexLiteral(value);
        else
            arguments[name] = quoted(value);
    }
    // Set after the loop, so the entry's name also wins over an attribute such as "str_name".
    arguments["name"] = quoted(entryName);
}

bool firstChildValue(const rapidxml::xml_node<char>* node, std::string& value)
{
    const auto* first = node->first_node();
    if (first == nullptr)
        return false;
    value.assign(first->value(), first->value_size());
    return true;
}

std::string luaLongString(const std::string& text)
{
    // The first closing bracket after the opening one ends the string, so it must be the appended one;
    // a text ending in "]=" would otherwise close early too.
    std::string equals = "=";
    for (;;)
    {
        // For the text "a]=" the closing "]=]" is already found at position 1 instead of 3, so one
        // more sign is tried and the result is "[==[a]=]==]".
        const std::string closing = "]" + equals + "]";
        if ((text + closing).find(closing) == text.size())
            return "[" + equals + "[" + text + closing;
        equals += '=';
    }
}

} // namespace xmlentry
