/*
 * Turns tool arguments into seccfg images and build overrides, and turns images back into JSON
 * reports. The argument readers return false and fill an error text when they refuse input, and
 * the schema builder describes the same overrides object that the reader accepts. Validation takes
 * CPU1 first, because its raw SSU mode is an input to the checks of CPU2 and CPU3, and then
 * compares the loaded configurations with each other. A separate routine lists the bytes in which
 * two images differ. The JSON values are built with the caller's allocator, so they belong in the
 * document that owns it.
 */
#include "torvex/agent/tools/SeccfgToolSupport.h"

#include "torvex/agent/AgentJson.h"
#include "torvex/agent/ToolSchemas.h"

#include "security/TiCertificateType.h"
#include "security/seccfg/TiC29SecurityConfig.h"
#include "utils/Base64.h"

#include <boost/format.hpp>

#include <functional>
#include <string_view>

namespace agent {

namespace {

constexpr size_t kImageSize = TiC29SecurityConfig::SECCFG_SIZE;
// Limits how many differences are listed, not how many are counted, so a reply stays small even
// when two images differ everywhere.
constexpr size_t kMaxListedDiffs = 128;

// '=' is left out because getSeccfgImageArg cuts the text at the first one before testing
// characters. '-' and '_' of the URL-safe alphabet fail here.
bool isBase64Character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Lets base64 that was wrapped into lines or indented pass the character check.
bool isSkippedBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The "cpus" entry's status word.
const char* statusWord(bool loaded, bool valid)
{
    // loaded is tested first, so valid has no effect for an image that did not load.
    return !loaded ? "not loaded" : valid ? "valid" : "INVALID";
}

} // namespace

// True does not mean an image was read: an optional argument left out returns true with image
// empty, so callers have to test image.empty(), as validateSeccfgImages does for CPU2 and CPU3. On
// false, error holds the reason and image is empty.
bool getSeccfgImageArg(const rapidjson::Value& arguments, const char* name, bool required, bool checkMarker,
    SeccfgImage& image, std::string& error)
{
    image.clear();
    const rapidjson::Value* value = findMember(arguments, name);
    if (!value || !value->IsString())
    {
        if (!required)
            return true;
        error = std::string("missing required base64 argument '") + name + "'.";
        return false;
    }
    // The explicit length keeps an embedded NUL in the view, where the character check refuses it
    // instead of the text ending early.
    const std::string_view text(value->GetString(), value->GetStringLength());
    if (text.empty())
    {
        if (!required)
            return true;
        error = std::string("empty argument '") + name + "'.";
        return false;
    }
    // The shared codec skips whatever lies outside its alphabet; an image argument is held to the
    // standard alphabet, so a URL-safe or damaged text is refused rather than decoded into other bytes.
    const std::string_view data = text.substr(0, text.find('='));
    // data stops before the first '='; without one, find returns npos and substr keeps the whole
    // text.
    for (const char c : data)
        if (!isBase64Character(c) && !isSkippedBlank(c))
        {
            error = std::string("argument '") + name + "' is not valid base64.";
            return false;
        }
    std::string bytes;
    decodeBase64(data, bytes);
    // The exact length catches what the character check lets through, such as a cut-off text. A
    // text of blanks only is not empty, so it gets this far and is refused as 0 bytes.
    if (bytes.size() != kImageSize)
    {
        error = (boost::format("argument '%1%' decodes to %2% bytes; a seccfg image is exactly %3%. Supply the whole "
                               "block (generate_seccfg with include_images=true emits it), not a fragment.") %
                 name % bytes.size() % kImageSize)
                    .str();
        return false;
    }
    // Decoded into a local and moved to image only after the marker check, so a refused image
    // never reaches the caller.
    SeccfgImage decoded(bytes.begin(), bytes.end());
    if (checkMarker && !TiC29SecurityConfig::isSecurityConfigPresent(decoded))
    {
        error = std::string("argument '") + name + "' carries no security-configuration marker; it is not a seccfg image.";
        return false;
    }
    image = std::move(decoded);
    return true;
}

// Starts from default overrides, and an absent object leaves them so. The route is stored before
// the mode is checked: { "route": "hs-fs", "ssu_mode": 5 } returns false with the route already
// set, so use overrides only after true.
bool readOverrides(const rapidjson::Value& arguments, SeccfgOverrides& overrides, std::string& error)
{
    overrides = SeccfgOverrides();
    const rapidjson::Value* given = findMember(arguments, "overrides");
    if (!given)
        return true;
    if (!given->IsObject())
    {
        error = "overrides must be an object, e.g. { \"ssu_mode\": 1 }.";
        return false;
    }
    // Names are checked before any value is read, so a misspelt field is an error and not an
    // override that silently does nothing.
    for (const auto& member : given->GetObject())
    {
        const std::string field = textOf(member.name);
        if (field != "ssu_mode" && field != "route")
        {
            error = "overrides: unknown field '" + field + "'; only ssu_mode and route may be overridden.";
            return false;
        }
    }
    if (const rapidjson::Value* route = findMember(*given, "route"))
    {
        if (!isText(*route, "hs-se") && !isText(*route, "hs-fs"))
        {
            error = "overrides.route must be \"hs-se\" or \"hs-fs\".";
            return false;
        }
        overrides.route = textOf(*route);
        // Separates a route that was stated from one left out, even when the stated one equals the
        // default.
        overrides.routeGiven = true;
    }
    if (const rapidjson::Value* mode = findMember(*given, "ssu_mode"))
    {
        // rapidjson reads 2.0 and 2e0 as doubles: only a number written as an integer passes.
        if (!mode->IsInt64() && !mode->IsUint64())
        {
            error = "overrides.ssu_mode must be the integer 1, 2 or 3.";
            return false;
        }
        // A number above the int64 range passes the test before as a Uint64 and is refused here.
        // IsInt64 must come first, because GetInt64 may only be called on a value that fits.
        if (!mode->IsInt64() || mode->GetInt64() < 1 || mode->GetInt64() > 3)
        {
            error = "overrides.ssu_mode must be 1, 2 or 3.";
            return false;
        }
        overrides.ssuMode = static_cast<int>(mode->GetInt64());
    }
    return true;
}

// Describes what readOverrides accepts; a new override field has to be added in both places.
rapidjson::Value overridesSchema(rapidjson::Document::AllocatorType& allocator)
{
    rapidjson::Value route = schemaProperty("string",
        "The programming route: \"hs-se\" (tvx-cli dared-cp, the default) or \"hs-fs\" (tvx-cli dared). An update "
        "owner the profile leaves unset defaults to CPU-HSM/LINK2 on hs-se and CPU1/LINK1 on hs-fs, and the review "
        "applies that route's rules.",
        allocator);
    rapidjson::Value routes(rapidjson::kArrayType);
    routes.PushBack("hs-se", allocator);
    routes.PushBack("hs-fs", allocator);
    // "enum" stands between "type" and "description".
    rapidjson::Value routeSchema(rapidjson::kObjectType);
    // Moves the two members out of route, leaving nulls behind, so route must not be used after
    // this. The new object exists only to fix the member order.
    routeSchema.AddMember("type", route["type"], allocator);
    routeSchema.AddMember("enum", routes, allocator);
    routeSchema.AddMember("description", route["description"], allocator);

    rapidjson::Value properties(rapidjson::kObjectType);
    // The range 1 to 3 appears only in the description; readOverrides is what enforces it.
    properties.AddMember("ssu_mode",
        schemaProperty("integer",
            "Build the profile as if its ssu_mode were this (1, 2 or 3), leaving the file unchanged.", allocator),
        allocator);
    properties.AddMember("route", routeSchema, allocator);

    rapidjson::Value schema(rapidjson::kObjectType);
    schema.AddMember("type", "object", allocator);
    schema.AddMember("description",
        "Build-time overrides applied to the profile: { \"ssu_mode\": 1 } builds the mode-1 rung of a ladder from the "
        "same file; { \"route\": \"hs-fs\" } reviews it for tvx-cli dared. Recorded in the explain report's header.",
        allocator);
    schema.AddMember("properties", properties, allocator);
    schema.AddMember("additionalProperties", false, allocator);
    return schema;
}

// Maps the raw constants to 1, 2 or 3 and any other value to 0, so a reported ssu_mode of 0 means
// the raw word is not a known mode.
int ssuModeNumber(uint32_t raw)
{
    switch (raw)
    {
    case TiC29SecurityConfig::SSUMODE_1:
        return 1;
    case TiC29SecurityConfig::SSUMODE_2:
        return 2;
    case TiC29SecurityConfig::SSUMODE_3:
        return 3;
    default:
        return 0;
    }
}

// Loads and validates one CPU's image and returns its "cpus" entry. loaded and valid are outputs,
// and config keeps the loaded state, which validateSeccfgImages needs afterwards for the cross-CPU
// analysis.
rapidjson::Value cpuValidationSummary(TiC29SecurityConfig& config, uint32_t certificateType, const SeccfgImage& image,
    uint32_t cpu1RawSsuMode, bool hsFsRoute, bool& loaded, bool& valid, rapidjson::Document::AllocatorType& allocator)
{
    loaded = config.loadSecurityConfig(static_cast<TiCertificateType>(certificateType), image);
    // Both flags follow the route and have to be in place before validateSecurityConfig runs
    // below.
    config.ownerCheckWaived = hsFsRoute;
    config.hsFsDevice = hsFsRoute;
    rapidjson::Value summary(rapidjson::kObjectType);
    summary.AddMember("loaded", loaded, allocator);
    if (!loaded)
    {
        // The caller reuses the same variable for each CPU, so without this reset a true from an
        // earlier image would carry over to one that did not load.
        valid = false;
        summary.AddMember("error", textValue(config.lastError, allocator), allocator);
        return summary;
    }
    // CPU1 is validated with 0 in place of a reference mode; CPU2 and CPU3 get CPU1's raw mode,
    // which is also 0 if CPU1 did not load.
    valid = config.validateSecurityConfig(certificateType == TI_CERT_SECCFG_CPU1 ? 0 : cpu1RawSsuMode);
    rapidjson::Value errors(rapidjson::kArrayType);
    for (const std::string& finding : config.errors)
        errors.PushBack(textValue(finding, allocator), allocator);
    summary.AddMember("valid", valid, allocator);
    summary.AddMember("errors", errors, allocator);
    summary.AddMember("summary", textValue(config.getSecuritySummary(), allocator), allocator);
    return summary;
}

// Adds the findings to result and returns a one-line status such as "CPU1 valid, CPU2 INVALID".
// CPU1 is processed even when its image is empty, while an empty CPU2 or CPU3 image counts as not
// supplied and is skipped.
std::string validateSeccfgImages(const SeccfgImage& cpu1, const SeccfgImage& cpu2, const SeccfgImage& cpu3,
    bool hsFsRoute, rapidjson::Value& result, rapidjson::Document::AllocatorType& allocator)
{
    TiC29SecurityConfig configs[3];
    // Holds references into configs, a fixed array declared before it, so the elements neither
    // move nor end while the list is in use.
    std::vector<std::reference_wrapper<const TiC29SecurityConfig>> loadedConfigs;
    rapidjson::Value cpus(rapidjson::kObjectType);
    std::string status;

    bool loaded = false;
    bool valid = false;
    cpus.AddMember("CPU1", cpuValidationSummary(configs[0], TI_CERT_SECCFG_CPU1, cpu1, 0, hsFsRoute, loaded, valid,
        allocator), allocator);
    uint32_t cpu1Raw = 0;
    if (loaded)
    {
        // Read only after a successful load; otherwise cpu1Raw stays 0 and result gets no ssu_mode
        // fields.
        cpu1Raw = configs[0].getSsuMode();
        result.AddMember("ssu_mode", ssuModeNumber(cpu1Raw), allocator);
        result.AddMember("ssu_mode_raw", cpu1Raw, allocator);
        loadedConfigs.emplace_back(configs[0]);
    }
    // An image that fails to load counts as invalid here, but one that was not supplied does not
    // lower the result.
    bool allValid = valid;
    status = std::string("CPU1 ") + statusWord(loaded, valid);

    const struct
    {
        const SeccfgImage& image;
        uint32_t type;
        const char* name;
    } others[] = {{cpu2, TI_CERT_SECCFG_CPU2, "CPU2"}, {cpu3, TI_CERT_SECCFG_CPU3, "CPU3"}};
    for (size_t i = 0; i < 2; ++i)
    {
        if (others[i].image.empty())
            continue;
        TiC29SecurityConfig& config = configs[i + 1];
        rapidjson::Value summary =
            cpuValidationSummary(config, others[i].type, others[i].image, cpu1Raw, hsFsRoute, loaded, valid, allocator);
        // StringRef stores the pointer without copying, which works because the names are string
        // literals and outlive the document.
        cpus.AddMember(rapidjson::StringRef(others[i].name), summary, allocator);
        allValid = allValid && valid;
        if (loaded)
            loadedConfigs.emplace_back(config);
        status += std::string(", ") + others[i].name + " " + statusWord(loaded, valid);
    }
    result.AddMember("cpus", cpus, allocator);
    result.AddMember("all_valid", allValid, allocator);
    // A comparison needs two loaded configurations. Loading is enough: one that failed validation
    // still takes part.
    if (loadedConfigs.size() >= 2)
    {
        const std::string analysis = TiC29SecurityConfig::getCrossCpuAnalysis(loadedConfigs);
        if (!analysis.empty())
            result.AddMember("cross_cpu_analysis", textValue(analysis, allocator), allocator);
    }
    return status;
}

// Compares byte by byte, with reference supplying the "expected" side. Images of different length
// yield only the two sizes, without the identical or diffs members, so callers should look for
// size_mismatch first.
rapidjson::Value diffSeccfgImages(const SeccfgImage& image, const SeccfgImage& reference,
    rapidjson::Document::AllocatorType& allocator)
{
    rapidjson::Value diff(rapidjson::kObjectType);
    if (image.size() != reference.size())
    {
        diff.AddMember("size_mismatch", true, allocator);
        diff.AddMember("size", static_cast<uint64_t>(image.size()), allocator);
        diff.AddMember("ref_size", static_cast<uint64_t>(reference.size()), allocator);
        return diff;
    }
    rapidjson::Value entries(rapidjson::kArrayType);
    size_t count = 0;
    for (size_t offset = 0; offset < image.size(); ++offset)
    {
        if (image[offset] == reference[offset])
            continue;
        // Counted before the cap is tested, so the total stays complete: 200 differing bytes give
        // byte_diff_count 200, 128 entries and truncated true, while exactly 128 give truncated
        // false.
        ++count;
        if (entries.Size() >= kMaxListedDiffs)
            continue;
        rapidjson::Value entry(rapidjson::kObjectType);
        // At least three hex digits: offset 26 becomes "0x01a", and 4096 widens to "0x1000".
        entry.AddMember("offset", textValue((boost::format("0x%03x") % offset).str(), allocator), allocator);
        entry.AddMember("got", unsigned{image[offset]}, allocator);
        entry.AddMember("expected", unsigned{reference[offset]}, allocator);
        entries.PushBack(entry, allocator);
    }
    diff.AddMember("identical", count == 0, allocator);
    diff.AddMember("byte_diff_count", static_cast<uint64_t>(count), allocator);
    diff.AddMember("truncated", count > kMaxListedDiffs, allocator);
    diff.AddMember("diffs", entries, allocator);
    return diff;
}

} // namespace agent
