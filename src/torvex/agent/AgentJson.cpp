/*
 * Wraps RapidJSON reads and builds so that callers can look up members without checking types
 * first: a value of the wrong kind gives null or the empty text. Only textOf expects a value
 * already known to be text. Strings built here are copied into the given allocator, which must
 * outlive them.
 */
#include "torvex/agent/AgentJson.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstring>

namespace agent {

const rapidjson::Value* findMember(const rapidjson::Value& object, const char* name)
{
    // FindMember may only be called on an object.
    if (!object.IsObject())
        return nullptr;
    const auto member = object.FindMember(name);
    return member == object.MemberEnd() ? nullptr : &member->value;
}

std::string textOf(const rapidjson::Value& text)
{
    return std::string(text.GetString(), text.GetStringLength());
}

std::string textMember(const rapidjson::Value& object, const char* name)
{
    const rapidjson::Value* member = findMember(object, name);
    return member && member->IsString() ? textOf(*member) : std::string();
}

bool isText(const rapidjson::Value& value, const char* text)
{
    // Equal lengths keep memcmp inside both texts, and a value with an embedded NUL cannot match
    // its prefix.
    return value.IsString() && value.GetStringLength() == std::strlen(text) &&
           std::memcmp(value.GetString(), text, value.GetStringLength()) == 0;
}

rapidjson::Value textValue(const std::string& text, rapidjson::Document::AllocatorType& allocator)
{
    return rapidjson::Value(text.data(), rapidjson::SizeType(text.size()), allocator);
}

rapidjson::Value textArray(const std::vector<std::string>& texts, rapidjson::Document::AllocatorType& allocator)
{
    rapidjson::Value array(rapidjson::kArrayType);
    for (const std::string& text : texts)
        array.PushBack(textValue(text, allocator), allocator);
    return array;
}

std::string joinStrings(const rapidjson::Value& array, const std::string& separator)
{
    std::string joined;
    if (!array.IsArray())
        return joined;
    for (const auto& element : array.GetArray())
    {
        if (!element.IsString())
            continue;
        // With a comma as separator, the elements "", "a", "", "b" give "a,,b": the leading empty
        // one adds no separator, the later one does.
        if (!joined.empty())
            joined += separator;
        joined += textOf(element);
    }
    return joined;
}

std::string realText(double value)
{
    return boost::json::serialize(boost::json::value(value));
}

} // namespace agent
