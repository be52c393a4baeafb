// The one JSON parse function: any text either parses within the depth bound or is refused. The strict
// form takes a subset of what the plain one takes, and what it parsed is written out as a text that it
// takes again.
#include "image/JsonParse.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    rapidjson::Document strict;
    const bool strictParsed = parseStrictJson(strict, text, 32);
    rapidjson::Document document;
    if (!parseJson(document, reinterpret_cast<const char*>(data), size))
    {
        if (strictParsed)
            abort();
        return 0;
    }
    // A parsed document is shallow enough for the recursive writer, and what it writes parses again.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    rapidjson::Document again;
    if (!parseJson(again, std::string(buffer.GetString(), buffer.GetSize())))
        abort();
    if (strictParsed && !parseStrictJson(again, toCompactJson(strict), 32))
        abort();
    return 0;
}
