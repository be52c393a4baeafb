#pragma once

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <vector>

// Writes one compact event payload object. Texts end at their first NUL byte; control bytes are escaped
// and all other bytes copied unchanged, so any text gives a payload that parses.
class LoaderEventPayload
{
public:
    LoaderEventPayload();

    LoaderEventPayload& text(const char* key, const std::string& value);
    LoaderEventPayload& texts(const char* key, const std::vector<std::string>& values);
    LoaderEventPayload& integer(const char* key, int value);
    LoaderEventPayload& flag(const char* key, bool value);

    std::string finish();

private:
    rapidjson::StringBuffer mBuffer;
    rapidjson::Writer<rapidjson::StringBuffer> mWriter;
};
