// The loaders' sector-mask reader: any JSON value is either a mask of at most 64 sectors or refused with
// the mask left as it was.
#include "image/JsonParse.h"
#include "loaders/loader/LoaderSectorMask.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rapidjson::Document document;
    if (!parseJson(document, reinterpret_cast<const char*>(data), size))
        return 0;
    constexpr std::uint64_t kUntouched = 0xA5A5A5A5A5A5A5A5ULL;
    std::uint64_t mask = kUntouched;
    std::string message;
    if (!convertSectorMask(document, mask, message))
    {
        if (mask != kUntouched || message.empty())
            abort();
        return 0;
    }
    // Accepted: exactly one array of at most 64 booleans, one bit for each true element.
    if (!document.IsArray() || document.Size() != 1 || !document[0].IsArray() || document[0].Size() > 64)
        abort();
    std::uint64_t expected = 0;
    for (rapidjson::SizeType i = 0; i < document[0].Size(); ++i)
    {
        if (!document[0][i].IsBool())
            abort();
        if (document[0][i].GetBool())
            expected |= std::uint64_t{1} << i;
    }
    if (mask != expected)
        abort();
    return 0;
}
