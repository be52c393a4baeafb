#include "image/JsonParse.h"

#include <rapidjson/encodings.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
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

// True when `check` holds for every value below `root` and for every member name; walked without recursion.
template <typename Check>
bool everyValue(const rapidjson::Value& root, Check check)
{
    std::vector<const rapidjson::Value*> pending{&root};
    while (!pending.empty())
    {
        const rapidjson::Value& value = *pending.back();
        pending.pop_back();
        if (!check(value))
            return false;
        if (value.IsArray())
            for (const auto& element : value.GetArray())
                pending.push_back(&element);
        else if (value.IsObject())
            for (const auto& member : value.GetObject())
            {
                pending.push_back(&member.name);
                pending.push_back(&member.value);
            }
    }
    return true;
}

// RapidJSON turns some numbers past the double range into infinity without an error; its writer then
// stops at them and leaves a truncated text. Such a document is refused.
bool numbersFinite(const rapidjson::Value& root)
{
    return everyValue(
        root, [](const rapidjson::Value& value) { return !value.IsDouble() || std::isfinite(value.GetDouble()); });
}

// Drops what UTF8::Validate copies.
struct DiscardingStream
{
    using Ch = char;
    void Put(char) {}
};

bool validUtf8(const rapidjson::Value& text)
{
    // A memory stream answers NUL past its end instead of reading on, so a cut sequence fails in bounds.
    rapidjson::MemoryStream input(text.GetString(), text.GetStringLength());
    DiscardingStream ignored;
    while (input.Tell() < text.GetStringLength())
        if (!rapidjson::UTF8<>::Validate(input, ignored))
            return false;
    return true;
}

bool textsValidUtf8(const rapidjson::Value& root)
{
    return everyValue(root, [](const rapidjson::Value& value) { return !value.IsString() || validUtf8(value); });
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

bool parseStrictJson(rapidjson::Document& document, const std::string& text, unsigned maxDepth, std::string* why)
{
    const auto refuse = [&](const std::string& reason) {
        if (why)
            *why = reason;
        document.SetNull();
        return false;
    };
    if (text.find('\0') != std::string::npos)
        return refuse("the text holds a NUL byte");
    const unsigned depth = std::min(maxDepth, kMaxJsonDepth);
    if (!nestingWithinLimit(text.data(), text.size(), depth))
        return refuse("the text nests deeper than " + std::to_string(depth) + " levels");
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError())
        return refuse(jsonErrorText(document));
    if (!numbersFinite(document))
        return refuse("the text holds a number out of range");
    if (!textsValidUtf8(document))
        return refuse("the text holds a string that is not valid UTF-8");
    return true;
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
