#pragma once

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

// Writes `text` whole, embedded NULs included, as one JSON string.
inline void writeJsonString(rapidjson::Writer<rapidjson::StringBuffer>& writer, const std::string& text)
{
    writer.String(text.data(), rapidjson::SizeType(text.size()));
}
