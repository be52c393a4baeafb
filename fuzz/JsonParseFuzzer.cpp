// The one JSON parse function: any text either parses within the depth bound or is refused.
#include "image/JsonParse.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rapidjson::Document document;
    if (!parseJson(document, reinterpret_cast<const char*>(data), size))
        return 0;
    // A parsed document is shallow enough for the recursive writer, and what it writes parses again.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    rapidjson::Document again;
    if (!parseJson(again, std::string(buffer.GetString(), buffer.GetSize())))
        abort();
    return 0;
}
