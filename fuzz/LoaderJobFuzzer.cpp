// Job notes from program images: the input is split at zero bytes into the engine document, the global
// note and one loader note per stage (at most four); the job is parsed, older jobs converted on the way,
// and converted directly as well.
#include "loaders/loader/LegacyJobConversion.h"
#include "loaders/loader/LoaderEngineConfig.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

LoaderStageList makeStages(const std::vector<std::string>& parts)
{
    LoaderStageList stages;
    for (std::size_t index = 2; index < parts.size() && stages.size() < 4; ++index)
    {
        auto image = boost::make_shared<ProgData>(true, 1);
        if (stages.empty())
        {
            image->addNote(std::string(R"({"chip":{"type":"F28P65x"}})"));
            image->addNote(parts[1]);
        }
        image->addNote(parts[index]);
        stages.push_back(image);
    }
    return stages;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto* begin = reinterpret_cast<const char*>(data);
    const auto* end = begin + size;
    std::vector<std::string> parts;
    for (const char* start = begin;;)
    {
        const char* zero = std::find(start, end, '\0');
        parts.emplace_back(start, zero);
        if (zero == end)
            break;
        start = zero + 1;
    }
    parts.resize(std::max<std::size_t>(parts.size(), 3));

    LoaderEngineConfig config;
    config.parse(makeStages(parts), parts[0]);

    bool portOptionsAtFault = false;
    bool bitrateFromPortOptions = false;
    convertLegacyJob(makeStages(parts), parts[0], portOptionsAtFault, bitrateFromPortOptions);
    return 0;
}
