/*
 * Serializes JSON values through RapidJSON's writer, which adds no white space, and parses text
 * whose root must be an object; a failed parse never reaches the root test.
 */
#include "core/CompactJson.h"

#include "image/JsonParse.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

std::string toCompactJson(const rapidjson::Value& value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

bool parseJsonObject(rapidjson::Document& document, const std::string& text)
{
    return parseJson(document, text) && document.IsObject();
}
