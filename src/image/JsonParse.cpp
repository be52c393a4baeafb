#include "image/JsonParse.h"

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Measures the nesting depth before parsing, skipping over strings; cheaper than a handler-based parse
// and independent of the DOM builder.
bool nestingWithinLimit(const char* text, size_t length, unsigned maxDepth)
{
    unsigned depth = 0;
    bool inString = false;
    for (size_t i = 0; i < length; ++i)
    {
        const char c = text[i];
        if (inString)
        {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c)
        {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth)
                return false;
            break;
        case ']':
        case '}':
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

// RapidJSON turns some numbers past the double range into infinity without an error; its writer then
// stops at them and leaves a truncated text. Such a document is refused. Walked without recursion.
bool numbersFinite(const rapidjson::Value& root)
{
    std::vector<const rapidjson::Value*> pending{&root};
    while (!pending.empty())
    {
        const rapidjson::Value& value = *pending.back();
        pending.pop_back();
        if (value.IsDouble() && !std::isfinite(value.GetDouble()))
            return false;
        if (value.IsArray())
            for (const auto& element : value.GetArray())
                pending.push_back(&element);
        else if (value.IsObject())
            for (const auto& member : value.GetObject())
                pending.push_back(&member.value);
    }
    return true;
}

} // namespace

bool parseJson(rapidjson::Document& document, const char* text, size_t length, unsigned maxDepth)
{
    if (!nestingWithinLimit(text, length, std::min(maxDepth, kMaxJsonDepth)))
    {
        document.SetNull();
        return false;
    }
    document.Parse<rapidjson::kParseIterativeFlag>(text, length);
    if (document.HasParseError() || !numbersFinite(document))
    {
        // Leave no partially built value behind for a caller that ignores the result.
        document.SetNull();
        return false;
    }
    return true;
}

bool parseJson(rapidjson::Document& document, const std::string& text, unsigned maxDepth)
{
    return parseJson(document, text.data(), text.size(), maxDepth);
}

bool parseJsonObject(rapidjson::Document& document, const std::string& text)
{
    return parseJson(document, text) && document.IsObject();
}

std::string toCompactJson(const rapidjson::Value& value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string jsonErrorText(const rapidjson::Document& document)
{
    if (!document.HasParseError())
        return "the text nests deeper than " + std::to_string(kMaxJsonDepth) + " levels or holds a number out of range";
    std::string description = rapidjson::GetParseError_En(document.GetParseError());
    while (!description.empty() && description.back() == '.')
        description.pop_back();
    return description + " at offset " + std::to_string(document.GetErrorOffset());
}
