/*
 * Serialises key and text pairs in the order given, repeated keys included; an empty list gives
 * "[]".
 */
#include "torvex/impl/FeedbackRecords.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

std::string recordList(const std::vector<std::pair<std::string, std::string>>& records)
{
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartArray();
    for (const auto& [key, value] : records)
    {
        writer.StartObject();
        writer.Key("key");
        writer.String(key.data(), rapidjson::SizeType(key.size()));
        writer.Key("val");
        // The value is always written as a JSON string, so a value that is itself JSON arrives
        // escaped and needs a second parse.
        writer.String(value.data(), rapidjson::SizeType(value.size()));
        writer.EndObject();
    }
    writer.EndArray();
    return std::string(text.GetString(), text.GetSize());
}

std::string recordList(const std::string& key, const std::string& value)
{
    return recordList({{key, value}});
}
