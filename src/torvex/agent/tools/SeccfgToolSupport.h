#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <vector>

class TiC29SecurityConfig;

// What the security-configuration tools share: image arguments in Base64, the "overrides" argument and
// its schema, the validation of up to three per-CPU images and the byte diff against a reference image.
// Nothing here keeps state.
namespace agent {

using SeccfgImage = std::vector<uint8_t>;

// The image under `name`, strictly decoded: only the standard alphabet and blanks, tabs and line breaks
// before the first '='. Absent (or no text) or empty is an error only when `required`; otherwise true
// with an empty image. A decoded size other than 2048, or with `checkMarker` an image without the
// security-configuration marker, is refused. On false the image is empty and `error` says why.
bool getSeccfgImageArg(const rapidjson::Value& arguments, const char* name, bool required, bool checkMarker,
    SeccfgImage& image, std::string& error);

// The build-time overrides of a profile.
struct SeccfgOverrides
{
    int ssuMode = 0; // 0: none, else 1 to 3
    std::string route = "hs-se";
    bool routeGiven = false;
};

// Reads "overrides" of the arguments; the defaults when it is absent. False with `error` on the first
// fault in the order: not an object, a foreign field, the route, the SSU mode.
bool readOverrides(const rapidjson::Value& arguments, SeccfgOverrides& overrides, std::string& error);

// The input schema of the "overrides" property.
rapidjson::Value overridesSchema(rapidjson::Document::AllocatorType& allocator);

// The SSU mode (1 to 3) of a CPU1 configuration's raw SSU-mode value; 0 for any other value.
int ssuModeNumber(uint32_t raw);

// Loads one CPU's image into `config`, sets its route flags and validates it: {"loaded", "valid", "errors",
// "summary"}, or {"loaded": false, "error"} when it does not load.
rapidjson::Value cpuValidationSummary(TiC29SecurityConfig& config, uint32_t certificateType, const SeccfgImage& image,
    uint32_t cpu1RawSsuMode, bool hsFsRoute, bool& loaded, bool& valid, rapidjson::Document::AllocatorType& allocator);

// Validates CPU1 and, when given, CPU2 and CPU3 into `result` ("ssu_mode", "ssu_mode_raw", "cpus",
// "all_valid", "cross_cpu_analysis"); returns the status text, e.g. "CPU1 valid, CPU2 INVALID".
std::string validateSeccfgImages(const SeccfgImage& cpu1, const SeccfgImage& cpu2, const SeccfgImage& cpu3,
    bool hsFsRoute, rapidjson::Value& result, rapidjson::Document::AllocatorType& allocator);

// The byte differences of `image` from `reference`: a size mismatch, or the count and the first 128
// differing offsets.
rapidjson::Value diffSeccfgImages(const SeccfgImage& image, const SeccfgImage& reference,
    rapidjson::Document::AllocatorType& allocator);

} // namespace agent
