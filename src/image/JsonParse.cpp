#include "image/JsonParse.h"

#include <rapidjson/error/en.h>

namespace {

// Measures the nesting depth before parsing, skipping over strings; cheaper than a handler-based parse
// and independent of the DOM builder.
bool nestingWithinLimit(const char* text, size_t length)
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
            if (++depth > kMaxJsonDepth)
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

} // namespace

bool parseJson(rapidjson::Document& document, const char* text, size_t length)
{
    if (!nestingWithinLimit(text, length))
    {
        document.SetNull();
        return false;
    }
    document.Parse<rapidjson::kParseIterativeFlag>(text, length);
    if (document.HasParseError())
    {
        // Leave no partially built value behind for a caller that ignores the result.
        document.SetNull();
        return false;
    }
    return true;
}

bool parseJson(rapidjson::Document& document, const std::string& text)
{
    return parseJson(document, text.data(), text.size());
}
