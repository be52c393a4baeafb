// The security-configuration tools' argument readers of tvx-agent over any JSON arguments: a Base64 image
// is either refused with a reason and nothing kept, or exactly one 2048-byte block (marked where the
// marker is asked for); the overrides are refused with a reason or hold a mode of 1 to 3 and a known route.
#include "image/JsonParse.h"
#include "security/seccfg/TiC29SecurityConfig.h"
#include "torvex/agent/tools/SeccfgToolSupport.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void checkReading(bool condition)
{
    if (!condition)
        std::abort();
}

void readImage(const rapidjson::Value& arguments, bool required, bool checkMarker)
{
    agent::SeccfgImage image(3, 0x5A);
    std::string error;
    if (!agent::getSeccfgImageArg(arguments, "cpu1", required, checkMarker, image, error))
    {
        checkReading(image.empty() && !error.empty());
        return;
    }
    checkReading(image.empty() ? !required : image.size() == TiC29SecurityConfig::SECCFG_SIZE);
    checkReading(image.empty() || !checkMarker || TiC29SecurityConfig::isSecurityConfigPresent(image));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rapidjson::Document arguments;
    if (!parseJson(arguments, reinterpret_cast<const char*>(data), size) || !arguments.IsObject())
        return 0;
    for (const bool required : {false, true})
        for (const bool checkMarker : {false, true})
            readImage(arguments, required, checkMarker);

    agent::SeccfgOverrides overrides;
    std::string error;
    if (agent::readOverrides(arguments, overrides, error))
    {
        checkReading(overrides.ssuMode >= 0 && overrides.ssuMode <= 3);
        checkReading(overrides.route == "hs-se" || overrides.route == "hs-fs");
        checkReading(overrides.routeGiven || overrides.route == "hs-se");
    }
    else
        checkReading(!error.empty());
    return 0;
}
