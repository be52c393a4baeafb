// Loader reports as the engine turns them into progress records. Byte 0 bit 0 picks the enable mode (0 or
// 16); then reports of five bytes each (state, index, event kind, fraction in 255ths, payload length)
// followed by the payload. Every record must be JSON; none before the final one may carry progress 1.0 or
// an error, the final one must carry one of them, and nothing may follow it.
#include "image/JsonParse.h"
#include "torvex/impl/JobProgress.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::int32_t mode = (data[0] & 1) ? 16 : 0;
    JobProgress job;
    if (data[0] & 2)
        job.expectBanner();
    bool ended = false;
    size_t at = 1;
    while (at + 5 <= size)
    {
        const std::int32_t state = data[at] % 4;
        const int index = data[at + 1] % 4;
        const std::int32_t type = data[at + 2] % 18;
        const double fraction = data[at + 3] / 255.0;
        const size_t length = std::min<size_t>(data[at + 4], size - at - 5);
        const std::string payload(reinterpret_cast<const char*>(data + at + 5), length);
        at += 5 + length;

        const std::string records = job.onReport(mode, fraction, index, state, LoaderEvent(type, payload));
        if (records.empty())
            continue;
        if (ended)
            abort();
        rapidjson::Document document;
        if (!parseJson(document, records) || !document.IsArray() || document.Size() != 1)
            abort();
        const auto& val = document[0]["val"];
        const double progress = val["progress"].GetDouble();
        const bool final = progress == 1.0 || val["error"].GetStringLength() != 0;
        if (final != job.ended())
            abort();
        ended = final;
    }
    return 0;
}
