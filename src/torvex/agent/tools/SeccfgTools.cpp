// The security-configuration tools: the profile grammar, the peripheral names, generation with validation
// in the same call, verification of images built elsewhere, and the explain-before-you-flash report.
#include "torvex/agent/tools/SeccfgTools.h"

#include "torvex/agent/AgentJson.h"
#include "torvex/agent/DocIndex.h"
#include "torvex/agent/FileArgument.h"
#include "torvex/agent/McpServer.h"
#include "torvex/agent/ToolSchemas.h"
#include "torvex/agent/tools/SeccfgToolSupport.h"
#include "torvex/host/ToolVersion.h"

#include "security/TiCertificateType.h"
#include "security/seccfg/SecurityExplanationReport.h"
#include "security/seccfg/TiC29SecurityConfig.h"
#include "security/seccfg_gen/TiC29SeccfgGenerator.h"
#include "utils/Base64.h"

#include <boost/format.hpp>

#include <initializer_list>
#include <string_view>

namespace agent {

namespace {

using Allocator = rapidjson::Document::AllocatorType;

// Joined to referenceDir() when seccfg_schema is called, so the grammar comes from a file
// installed beside the program and is not compiled in.
const char* const kSchemaFile = "seccfg-schema.md";
// Index i here is also index i of Generation::images and of the image arguments in
// toolVerifySeccfg. The names serve as JSON keys through StringRef, which keeps the pointer and
// copies nothing, so they must remain string literals.
const char* const kCpuNames[] = {"CPU1", "CPU2", "CPU3"};

const char* const kSchemaDescription =
    "Return the authoritative config-table grammar for a C29 (F29H85x) seccfg .lua profile -- the exact fields "
    "generate_seccfg accepts, with a minimal skeleton. Read this FIRST before authoring a profile: the engine reads "
    "only these fields and silently ignores anything else (older 'gpn'/'cpus.CPUn' sample schemas do NOT work). "
    "SSUMODE3 (production) is the fully-exercised path. True multi-core is supported: cores = { CPU1 = {...}, CPU2 "
    "= {...}, CPU3 = {...} } gives each core its own application with TI's per-core perspective generation and "
    "composed flash set (CPU3: own flash bank + certificate; CPU2: a non-flash core -- RAM code, secondary_flash_kb "
    "footprint and RAM-cover APRs on CPU1); the flat cross_core block is the single-context CPU1-alone model. The "
    "schema also covers bank_mode 0-3, non-default boot modes and policy bytes, per-APR disable/lock/commit, "
    "additional plain APRs, and fixed-address (custom) regions. It leads with a LIMITATIONS section -- the few "
    "configs no golden can pin (global-bank / per-APR WEPROT, which SysConfig itself rejects; CPU3 in a shared "
    "flash bank). If a request needs one of those, tell the user it is unsupported rather than forcing it.";

const char* const kPeripheralsDescription =
    "List the valid peripheral register-block names for a seccfg profile's 'periphs_rw' field (e.g. \"ADCA_REGS\", "
    "\"EPWM1_REGS\"). These are the only names generate_seccfg accepts; use this instead of guessing. Returns the "
    "full sorted set for the F29H850TU.";

// The quoted result members 'lua_error', 'generation_refused' and 'generation_refusal' are written
// by answerLuaError() and generateProfile(). Renaming one there means changing this text too,
// since the assistant reads it to interpret the answer.
const char* const kGenerateDescription =
    "Generate the per-CPU C29 seccfg binary images from a .lua security profile, then validate and decode each "
    "image IN THE SAME CALL -- so you always get feedback, never generate blind. On a Lua error, returns the "
    "engine's message ('lua_error'). On success, returns the SSUMODE, and per CPU: whether it validates, any "
    "validation findings (register-level, actionable), and a human-readable decode of the resulting policy. "
    "Keyless and fileless; no signing. This is the core of the authoring loop: read seccfg_schema, author a "
    "profile, generate, read the findings, revise, repeat. Under an enforcing ssu_mode (2 or 3) a profile that "
    "leaves no way to reflash the device is REFUSED ('generation_refused' with a 'generation_refusal' naming each "
    "blocked transport): the flash kernel applying the configuration must keep running under it. Call "
    "explain_seccfg to see the verdicts, then grant the kernel its footprint with the 'flasher' preset -- or, for a "
    "deliberate lockdown, set allow_no_reflash = true in the profile.";

const char* const kVerifyDescription =
    "Validate and decode standalone C29 seccfg images (base64 of the raw 2048-byte blocks) that you did NOT just "
    "generate -- a saved binary, or a golden image from TI SysConfig. Reports per CPU whether it validates, "
    "register-level findings, and a decoded policy summary, plus a cross-CPU consistency analysis. Supply ref_cpu* "
    "images to additionally diff the images byte-for-byte against a known-good reference. (This checks security "
    "CONTENT; verify_raz checks an raz file's integration SIGNATURE.)";

// Placed directly in front of kExplainDescription at registration, which is why it ends with a
// blank.
const char* const kExplainRouting =
    "ROUTING: to explain the configuration built into an existing .out/.bin/.raz, run 'tvx-cli dared-cp "
    "--target=<id> --explain-only-json <file>' ('version' reports the absolute tvx-cli path); never rebuild a .lua "
    "profile from the project for it. ";

const char* const kExplainDescription =
    "Explain-before-you-flash safety report for a C29 (F29H85x) seccfg. seccfg is a one-way operation with "
    "irrecoverable consequences (debug lockout, WEPROT commit, disabled update authority), so this states the "
    "CONSEQUENCES the decode alone does not: what the config does (per-zone/C29 debug, WEPROT extent, boot, update "
    "owners, cross-core sharing, RAMOPEN), which bits are IRREVERSIBLE once flashed (every committed bit; any "
    "disabled zone/seccfg update owner), and ranked IRRECOVERABLE/LOCKOUT warnings. It also rules on whether the "
    "device can still be REFLASHED once the configuration is in force -- one OK/BLOCKED verdict per transport, a "
    "BLOCKED one naming the exact denied address or peripheral and the link denied it -- which is the question a "
    "profile has to answer before an enforcing mode is activated, since the flash kernel that applies it keeps "
    "running under it. Every provided core image also reports its APR table -- the per-LINK runtime memory "
    "protection map (freedom from interference, SPRADK2A). Takes a profile ('config'/'config_path', generated then "
    "explained, all cores) or base64 'cpu1' (+ optional 'cpu2'/'cpu3') images. Returns a versioned audit record: { "
    "report, report_version, tool, images (per-CPU sha256), summary, does[], irreversible[], warnings[], "
    "reflash_paths[] with transport/verdict/reason/notes, way_back, cores{} with each APR as structured data, "
    "validation_errors[], generation_refused }. Unlike generate_seccfg this never refuses: a profile that would be "
    "refused still gets its report, with generation_refused true. Run this before dared-cp --seccfg.";

// Answered only for an SSU mode given together with images. A route alone is accepted there,
// because it selects the rules of the check and leaves the image bytes as they are.
const char* const kExplainOverridesWithImages =
    "explain_seccfg: overrides apply to a profile ('config'/'config_path'); a prebuilt cpu1 image cannot be "
    "rebuilt at another ssu_mode.";

const char* const kCpu2ImageDescription = "CPU2 seccfg image (base64, optional).";
const char* const kCpu3ImageDescription = "CPU3 seccfg image (base64, optional).";

// One image argument: its name and how getSeccfgImageArg reads it.
struct ImageArgument
{
    const char* name;
    bool required;
    // False for CPU2 in both tables below, so a CPU2 image has to pass only the decoding and the
    // size check when it is read.
    bool checkMarker;
};

// Reads the image arguments in order into `images`; the first failure stops with its error.
template <size_t N>
bool readImageArguments(const rapidjson::Value& arguments, const ImageArgument (&reads)[N], SeccfgImage* images,
    std::string& error)
{
    // `images` is a bare pointer, so the compiler does not check that it has room for N entries;
    // each caller must supply at least that many. Entry i belongs to reads[i]. After a failure the
    // earlier entries stay filled, and callers are expected to return without using them.
    for (size_t i = 0; i < N; ++i)
        if (!getSeccfgImageArg(arguments, reads[i].name, reads[i].required, reads[i].checkMarker, images[i], error))
            return false;
    return true;
}

// One typed input property; "overrides" takes the overrides schema.
struct SeccfgProperty
{
    // Handed to StringRef in inputSchema(), which does not copy the characters, so it has to be a
    // literal or otherwise outlive the schema.
    const char* name;
    // Not read for "overrides", whose whole schema comes from overridesSchema(); the same goes for
    // the description, hence the empty text given at registration.
    const char* type;
    const char* description;
};

// Builds the property objects in list order and wraps them with the names of the required ones. A
// property is described completely before it is added, because RapidJSON's AddMember moves the
// value out of `schema` and leaves it null.
rapidjson::Document inputSchema(std::initializer_list<SeccfgProperty> list, const std::vector<std::string>& required)
{
    rapidjson::Document properties(rapidjson::kObjectType);
    auto& allocator = properties.GetAllocator();
    for (const SeccfgProperty& property : list)
    {
        // The conversion to std::string makes this a comparison of characters; comparing the two
        // pointers would depend on how literals are merged.
        rapidjson::Value schema = std::string(property.name) == "overrides"
            ? overridesSchema(allocator)
            : schemaProperty(property.type, property.description, allocator);
        // States the same default that toolGenerateSeccfg applies when the member is absent. The
        // two have to be changed together.
        if (std::string(property.name) == "include_images")
            schema.AddMember("default", false, allocator);
        properties.AddMember(rapidjson::StringRef(property.name), schema, allocator);
    }
    return objectInputSchema(properties, required);
}

// Describes the two members that toolSeccfgPeripherals puts in its result, so a change to that
// result needs the same change here. The other tools of this group register an empty document in
// this place.
rapidjson::Document peripheralsOutputSchema()
{
    rapidjson::Document schema(rapidjson::kObjectType);
    auto& allocator = schema.GetAllocator();
    rapidjson::Value peripherals(rapidjson::kObjectType);
    // Nested values are filled from the inside out: once a value has been added to its parent it
    // has been moved, and adding to the old variable would no longer reach the schema.
    peripherals.AddMember("type", "array", allocator);
    peripherals.AddMember("items", schemaProperty("string", "", allocator), allocator);
    rapidjson::Value properties(rapidjson::kObjectType);
    properties.AddMember("peripherals", peripherals, allocator);
    properties.AddMember("count", schemaProperty("integer", "Number of peripheral register-block names.", allocator),
        allocator);
    schema.AddMember("type", "object", allocator);
    schema.AddMember("properties", properties, allocator);
    return schema;
}

std::string imageText(const SeccfgImage& image)
{
    // The length is passed explicitly because an image is binary and may contain zero bytes, which
    // would end a C string early. In plain padded Base64, 2048 bytes make 683 groups of four, or
    // 2732 characters.
    return encodeBase64(std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
}

// {"ok": false, "lua_error": message}, with the message behind `prefix` as the text; not an error of the
// call: the assistant revises the profile.
void answerLuaError(const rapidjson::Value& id, const std::string& prefix, const std::string& message,
    std::string& reply)
{
    rapidjson::Document structured(rapidjson::kObjectType);
    auto& allocator = structured.GetAllocator();
    structured.AddMember("ok", false, allocator);
    structured.AddMember("lua_error", textValue(message, allocator), allocator);
    McpServer::makeToolResult(id, prefix + message, structured, false, reply);
}

// The profile of a call: "config_path" wins over "config"; other JSON types count as absent.
struct Profile
{
    std::string config;
    std::string path;
    // An empty string counts as not given, just like an absent member, so {"config": ""} leads to
    // the same answer as no arguments at all.
    bool given() const { return !config.empty() || !path.empty(); }
};

Profile readProfile(const rapidjson::Value& arguments)
{
    // The order must follow the field order of Profile. Both fields are strings, so swapping them
    // would still compile and would run a path as Lua source.
    return {textMember(arguments, "config"), textMember(arguments, "config_path")};
}

// A "config_path" that names no regular file is refused (as the tool `tool`) before the generator opens it;
// false when the call has been answered.
bool profilePathReadable(const char* tool, const Profile& profile, const rapidjson::Value& id, std::string& reply)
{
    // Inline source and the image form of explain_seccfg carry no path, so they pass without a
    // look at the file system.
    if (profile.path.empty())
        return true;
    // An empty refusal means the path is acceptable; otherwise it is the message for the caller,
    // with the hint as its advice.
    const std::string refusal = fileArgumentRefusal("config_path", profile.path,
        "Pass the path of a .lua seccfg profile, or the profile itself as 'config'.");
    if (refusal.empty())
        return true;
    // Marked as an error of the call, unlike a Lua failure: the argument is wrong here, not the
    // content of the profile.
    McpServer::makeTextResult(id, std::string(tool) + ": " + refusal, true, reply);
    return false;
}

// A generation's images and what the explanation needs of it.
struct Generation
{
    // In the order of kCpuNames. After generateProfile() succeeds all three are filled; when
    // explain_seccfg reads them from its arguments, CPU2 and CPU3 may be empty.
    SeccfgImage images[3];
    // Compared with "hs-fs" by the tools; any other text gets the rules of the other route.
    std::string route;
    std::vector<std::string> yields;
    std::vector<std::string> notes;
    // Stays empty when the images come from the caller, since no generator has run; the same holds
    // for the yields and the notes.
    std::string refusal;
};

// Runs the profile through a fresh generator. False when the call has been answered: a refused profile
// (only without review) or a Lua, generation or image failure.
bool generateProfile(const Profile& profile, const SeccfgOverrides& overrides, bool reviewOnly,
    TiC29SeccfgGenerator& generator, Generation& generation, const rapidjson::Value& id, std::string& reply)
{
    // Comes before every other use of the generator. A failure is answered in the 'lua_error'
    // form, so a caller handles all engine failures in one way.
    if (!generator.init())
    {
        answerLuaError(id, "seccfg engine failed to initialise: ", generator.getLastError(), reply);
        return false;
    }
    // Set before the script runs, because the images are built during that run. The value 0 is
    // passed on as well and stands for no override.
    generator.setSsuModeOverride(overrides.ssuMode);
    // A route named by the caller and the built-in default go through different setters, so the
    // generator is told which of the two it has. Which route finally applied is read back after
    // the run.
    if (overrides.routeGiven)
        generator.setRoute(overrides.route);
    else
        generator.setDefaultRoute(overrides.route);
    generator.setReviewOnly(reviewOnly);
    // This is where "config_path" wins: inline source is used only when there is no path, and is
    // ignored without a message when both are given.
    const bool generated =
        profile.path.empty() ? generator.generateFromScript(profile.config) : generator.generateFromFile(profile.path);
    if (!generated)
    {
        // A refusal has its own members so that the assistant can tell a profile that would block
        // reflashing from one with a Lua fault. With reviewOnly set, a run that still fails is
        // answered with the last error instead.
        if (!reviewOnly && !generator.getRefusal().empty())
        {
            rapidjson::Document structured(rapidjson::kObjectType);
            auto& allocator = structured.GetAllocator();
            structured.AddMember("ok", false, allocator);
            structured.AddMember("generation_refused", true, allocator);
            structured.AddMember("generation_refusal", textValue(generator.getRefusal(), allocator), allocator);
            // The call itself counts as successful, with "ok" false inside, because the remedy is
            // to revise the profile and try again.
            McpServer::makeToolResult(id, "seccfg generation refused: " + generator.getRefusal(), structured, false,
                reply);
        }
        else
            answerLuaError(id, "seccfg generation failed: ", generator.getLastError(), reply);
        return false;
    }
    // All three images are demanded, and an empty one is treated as a failure even if the
    // generator reported success. Callers can therefore use each index without testing it again.
    for (size_t i = 0; i < 3; ++i)
        if (!generator.getSeccfg(kCpuNames[i], generation.images[i]) || generation.images[i].empty())
        {
            answerLuaError(id, "seccfg image retrieval failed: ", generator.getLastError(), reply);
            return false;
        }
    // Everything needed later is copied into `generation`, because in toolExplainSeccfg the
    // generator is destroyed before the report is written.
    const std::string& resolved = generator.getReflashGuards().route;
    // The route the generator settled on takes precedence over the requested one. If it reports
    // none and the caller named none, the default "hs-se" of SeccfgOverrides remains.
    generation.route = resolved.empty() ? overrides.route : resolved;
    generation.yields = generator.getWildcardYields();
    generation.notes = generator.getGenerationNotes();
    // May be filled although generation succeeded: in review mode the images and the reason for
    // refusing them are delivered together.
    generation.refusal = generator.getRefusal();
    return true;
}

void toolSeccfgSchema(const rapidjson::Value&, const rapidjson::Value& id, std::string& reply)
{
    std::string text;
    // Only a file that cannot be read makes this an error of the call; the grammar itself is
    // returned as plain text with no structured part.
    if (readTextFile(referenceDir() + "/" + kSchemaFile, text))
        return McpServer::makeTextResult(id, text, false, reply);
    McpServer::makeTextResult(id, "seccfg schema reference not found (packaging issue).", true, reply);
}

void toolSeccfgPeripherals(const rapidjson::Value&, const rapidjson::Value& id, std::string& reply)
{
    // The names come from an initialised generator and need no profile, so the list is that of the
    // engine which later judges 'periphs_rw'.
    TiC29SeccfgGenerator generator;
    if (!generator.init())
        return McpServer::makeTextResult(id, "seccfg engine failed to initialise: " + generator.getLastError(), true,
            reply);
    std::vector<std::string> names;
    if (!generator.getPeripheralNames(names))
        return McpServer::makeTextResult(id, "seccfg_peripherals: " + generator.getLastError(), true, reply);
    rapidjson::Document structured(rapidjson::kObjectType);
    auto& allocator = structured.GetAllocator();
    rapidjson::Value list(rapidjson::kArrayType);
    // The text repeats what the structured part holds, for assistants that are shown only the
    // text. Two names give this heading followed by two indented lines.
    std::string text = (boost::format("%1% peripheral register-block name(s) valid for periphs_rw:") % names.size()).str();
    for (const std::string& name : names)
    {
        list.PushBack(textValue(name, allocator), allocator);
        text += "\n  " + name;
    }
    structured.AddMember("peripherals", list, allocator);
    // Cast because size_t and uint64_t are distinct types on some platforms, and RapidJSON accepts
    // only its own set of number types.
    structured.AddMember("count", static_cast<uint64_t>(names.size()), allocator);
    McpServer::makeToolResult(id, text, structured, false, reply);
}

// The checks run from cheap to costly: arguments present, path usable, overrides well formed, and
// only then a generator. Each step that fails has already written the reply or writes it while
// returning, so exactly one answer goes out.
void toolGenerateSeccfg(const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& reply)
{
    const Profile profile = readProfile(arguments);
    if (!profile.given())
        return McpServer::makeTextResult(id, "generate_seccfg requires 'config' (inline Lua) or 'config_path'.", true,
            reply);
    if (!profilePathReadable("generate_seccfg", profile, id, reply))
        return;
    const rapidjson::Value* include = findMember(arguments, "include_images");
    // Only a JSON true asks for the images. The string "true" or the number 1 is not a boolean and
    // leaves them out, without an error.
    const bool includeImages = include && include->IsBool() && include->GetBool();
    SeccfgOverrides overrides;
    std::string error;
    if (!readOverrides(arguments, overrides, error))
        return McpServer::makeTextResult(id, "generate_seccfg: " + error, true, reply);

    TiC29SeccfgGenerator generator;
    Generation generation;
    // With review off, a refused profile ends here and its images never reach the caller.
    if (!generateProfile(profile, overrides, false, generator, generation, id, reply))
        return;

    rapidjson::Document structured(rapidjson::kObjectType);
    auto& allocator = structured.GetAllocator();
    // Says that generation worked, not that the result is acceptable; that is told by "all_valid".
    structured.AddMember("ok", true, allocator);
    structured.AddMember("route", textValue(generation.route, allocator), allocator);
    // Also fills `structured` with the validation members. It has to run before "all_valid" is
    // read below, because RapidJSON's operator[] asserts when a member is missing.
    const std::string status = validateSeccfgImages(generation.images[0], generation.images[1], generation.images[2],
        generation.route == "hs-fs", structured, allocator);
    if (includeImages)
    {
        rapidjson::Value images(rapidjson::kObjectType);
        // The keys refer to the literals in kCpuNames, while the encoded text is a temporary and
        // is therefore built with the allocator.
        for (size_t i = 0; i < 3; ++i)
            images.AddMember(rapidjson::StringRef(kCpuNames[i]), textValue(imageText(generation.images[i]), allocator),
                allocator);
        structured.AddMember("images", images, allocator);
    }
    // For the status "CPU1 valid, CPU2 INVALID" the text becomes "Generated seccfg (CPU1 valid,
    // CPU2 INVALID). Validation FAILED -- see per-CPU errors."
    std::string text = "Generated seccfg (" + status + ").";
    if (!structured["all_valid"].GetBool())
        text += " Validation FAILED -- see per-CPU errors.";
    McpServer::makeToolResult(id, text, structured, false, reply);
}

void toolVerifySeccfg(const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& reply)
{
    // The positions matter: 0 to 2 are the images under test and 3 to 5 their references, so that
    // image i is compared with image i + 3 below. Only cpu1 is required, as the registered schema
    // also says.
    const ImageArgument reads[] = {{"cpu1", true, true}, {"cpu2", false, false}, {"cpu3", false, true},
        {"ref_cpu1", false, true}, {"ref_cpu2", false, false}, {"ref_cpu3", false, true}};
    SeccfgImage images[6];
    std::string error;
    if (!readImageArguments(arguments, reads, images, error))
        return McpServer::makeTextResult(id, "verify_seccfg: " + error, true, reply);

    rapidjson::Document structured(rapidjson::kObjectType);
    auto& allocator = structured.GetAllocator();
    // No route here: the review applies the hs-se rules.
    const std::string status = validateSeccfgImages(images[0], images[1], images[2], false, structured, allocator);
    // The member appears as soon as one reference is given, so its absence means that no
    // comparison was asked for.
    if (!images[3].empty() || !images[4].empty() || !images[5].empty())
    {
        rapidjson::Value diffs(rapidjson::kObjectType);
        // A CPU is compared only when both sides are present. With ref_cpu2 but no cpu2 the pair
        // is passed over, and if that was the only reference "reference_diff" is an empty object.
        for (size_t i = 0; i < 3; ++i)
            if (!images[i].empty() && !images[i + 3].empty())
                diffs.AddMember(rapidjson::StringRef(kCpuNames[i]), diffSeccfgImages(images[i], images[i + 3], allocator),
                    allocator);
        structured.AddMember("reference_diff", diffs, allocator);
    }
    std::string text = "Verified seccfg (" + status + ").";
    if (!structured["all_valid"].GetBool())
        text += " Validation FAILED.";
    // A failed validation is a finding and not a failed call, so the error flag stays false.
    McpServer::makeToolResult(id, text, structured, false, reply);
}

// Adds CPU2's or CPU3's digest and, when it has active rows, its APR table; an image that does not load
// is left out.
void addOtherCore(SecurityExplanation& explanation, const SeccfgImage& image, TiCertificateType type, const char* name)
{
    if (image.empty())
        return;
    // A separate configuration object keeps the CPU1 configuration, from which the main report is
    // made, untouched.
    TiC29SecurityConfig config;
    if (!config.loadSecurityConfig(type, image))
        return;
    // Added only after the load has succeeded, so a digest in the report belongs to an image that
    // could be read.
    explanation.images.emplace_back(name, imageSha256(image));
    const SecurityAprMap map = config.explainAprMap();
    if (map.apr_active > 0)
        appendAprMapToExplanation(explanation, map, std::string());
}

// Two sources lead to one report. A profile is generated in review mode, or else images are read
// from the arguments; both fill `generation` and `footprint`. From there CPU1 is loaded, validated
// and explained, and the other cores are appended to that explanation.
void toolExplainSeccfg(const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& reply)
{
    // There is no check of given() here as in toolGenerateSeccfg, since a call without a profile
    // may bring images.
    const Profile profile = readProfile(arguments);
    if (!profilePathReadable("explain_seccfg", profile, id, reply))
        return;
    SeccfgOverrides overrides;
    std::string error;
    if (!readOverrides(arguments, overrides, error))
        return McpServer::makeTextResult(id, "explain_seccfg: " + error, true, reply);

    // Declared outside the branches because the generator lives only inside the first one.
    Generation generation;
    SecurityFlasherFootprint footprint;
    // A profile takes precedence: when one is given, cpu1 to cpu3 in the same call are not read at
    // all.
    if (profile.given())
    {
        TiC29SeccfgGenerator generator;
        // Review mode is what lets a profile that generate_seccfg refuses still get its report;
        // the refusal travels along in generation.refusal.
        if (!generateProfile(profile, overrides, true, generator, generation, id, reply))
            return;
        // After a failure the footprint is reset to its defaults, so nothing half filled enters
        // the reflash verdicts.
        if (!generator.getFlasherFootprint(std::string(), false, footprint))
            footprint = SecurityFlasherFootprint();
    }
    else
    {
        // Tested before the images are decoded, so the conflict is reported even when an image is
        // damaged too.
        if (overrides.ssuMode != 0)
            return McpServer::makeTextResult(id, kExplainOverridesWithImages, true, reply);
        const ImageArgument reads[] = {{"cpu1", true, true}, {"cpu2", false, false}, {"cpu3", false, true}};
        if (!readImageArguments(arguments, reads, generation.images, error))
            return McpServer::makeTextResult(id,
                "explain_seccfg: " + error + " Provide 'config', 'config_path', or a base64 'cpu1' image.", true, reply);
        generation.route = overrides.route;
        // Without a profile there is no generator to ask, so the footprint known for the device
        // takes its place.
        footprint = deviceFlasherFootprint(std::string());
    }

    TiC29SecurityConfig config;
    // The report rests on CPU1, so a failure to load it ends the call, whereas addOtherCore()
    // merely leaves out a CPU2 or CPU3 that does not load.
    if (!config.loadSecurityConfig(TI_CERT_SECCFG_CPU1, generation.images[0]))
        return McpServer::makeTextResult(id, "explain_seccfg: " + config.lastError, true, reply);
    const bool hsFs = generation.route == "hs-fs";
    // Both flags must be set before validateSecurityConfig(), which has no parameter for the route
    // and can learn of it only from the object.
    config.ownerCheckWaived = hsFs;
    config.hsFsDevice = hsFs;
    // The result does not stop the report. An invalid configuration is explained as well, with
    // "valid" false and its errors listed.
    const bool valid = config.validateSecurityConfig(0);
    // Set before explainSecurityConfig(), which takes no arguments and so depends on what the
    // object holds at that moment.
    config.peripheralExtents = devicePeripheralExtents();
    config.flasherFootprint = footprint;

    SecurityExplanation explanation = config.explainSecurityConfig();
    appendWildcardYields(explanation, generation.yields);
    appendGenerationNotes(explanation, generation.notes);
    // The route is always named, as finally resolved, and the mode only when it was overridden:
    // "ssu_mode = 3, route = hs-se" against "route = hs-se".
    explanation.overrides = overrides.ssuMode != 0
        ? (boost::format("ssu_mode = %1%, route = %2%") % overrides.ssuMode % generation.route).str()
        : "route = " + generation.route;
    explanation.validation_errors = config.errors;
    explanation.tool = std::string("tvx-agent ") + host::kToolVersion;
    // CPU1 goes in first and the other cores follow, which fixes the order of the digests in the
    // report.
    explanation.images.emplace_back("CPU1", imageSha256(generation.images[0]));
    addOtherCore(explanation, generation.images[1], TI_CERT_SECCFG_CPU2, "CPU2");
    addOtherCore(explanation, generation.images[2], TI_CERT_SECCFG_CPU3, "CPU3");
    explanation.generation_refusal = generation.refusal;

    // The structured part and the text are made from the same explanation, so everything that
    // belongs in both has to be added before this line.
    rapidjson::Document structured = explanationToJson(explanation);
    auto& allocator = structured.GetAllocator();
    structured.AddMember("ok", true, allocator);
    structured.AddMember("valid", valid, allocator);
    McpServer::makeToolResult(id, explanationToText(explanation), structured, false, reply);
}

// The schemas are taken by value and moved on because a RapidJSON document cannot be copied.
ToolDefinition seccfgTool(const char* name, std::string description, rapidjson::Document inputSchema,
    rapidjson::Document outputSchema, ToolHandler handler)
{
    ToolDefinition tool;
    tool.name = name;
    tool.description = std::move(description);
    tool.inputSchema = std::move(inputSchema);
    tool.outputSchema = std::move(outputSchema);
    tool.handler = std::move(handler);
    return tool;
}

} // namespace

void addSeccfgTools(McpServer& server)
{
    server.addTool(seccfgTool("seccfg_schema", kSchemaDescription, emptyInputSchema(), rapidjson::Document(), toolSeccfgSchema));
    server.addTool(seccfgTool("seccfg_peripherals", kPeripheralsDescription, emptyInputSchema(),
        peripheralsOutputSchema(), toolSeccfgPeripherals));
    // Nothing is listed as required, since either of two members will do and a plain list of names
    // cannot say so; toolGenerateSeccfg checks it at run time.
    server.addTool(seccfgTool("generate_seccfg", kGenerateDescription,
        inputSchema(
            {
                {"config", "string",
                    "The seccfg profile as inline Lua source (a script that returns one config table). Provide this "
                    "OR 'config_path'."},
                {"config_path", "string", "Path to a .lua seccfg profile on disk. Provide this OR 'config'."},
                {"include_images", "boolean",
                    "Include the raw 2048-byte per-CPU seccfg images (base64) in the result. Default false -- omit "
                    "during iteration to keep results small; request them only for the final image or to feed "
                    "verify_seccfg."},
                {"overrides", "object", ""},
            },
            {}),
        rapidjson::Document(), toolGenerateSeccfg));
    // There are no overrides here, because finished images are examined and nothing is generated.
    server.addTool(seccfgTool("verify_seccfg", kVerifyDescription,
        inputSchema(
            {
                {"cpu1", "string",
                    "CPU1 seccfg image, base64 of the raw 2048-byte block (required). This is the form generate_seccfg "
                    "emits with include_images=true."},
                {"cpu2", "string", kCpu2ImageDescription},
                {"cpu3", "string", kCpu3ImageDescription},
                {"ref_cpu1", "string",
                    "Optional reference CPU1 image (base64) to diff against -- e.g. a golden seccfg produced by TI "
                    "SysConfig / the SDK. When any ref_* is given, the result includes a per-CPU byte/region diff, the "
                    "primary tool for testing the Lua generator against a known-good image."},
                {"ref_cpu2", "string", "Optional reference CPU2 image (base64) to diff against."},
                {"ref_cpu3", "string", "Optional reference CPU3 image (base64) to diff against."},
            },
            {"cpu1"}),
        rapidjson::Document(), toolVerifySeccfg));
    // The handler accepts a profile or a cpu1 image, so the schema names no required member and
    // the choice is left to toolExplainSeccfg.
    server.addTool(seccfgTool("explain_seccfg", std::string(kExplainRouting) + kExplainDescription,
        inputSchema(
            {
                {"config", "string",
                    "The seccfg profile as inline Lua source (returns one config table). Provide this, OR "
                    "'config_path', OR the cpu* base64 images."},
                {"config_path", "string", "Path to a .lua seccfg profile on disk. Provide this, OR 'config', OR cpu* "
                                          "images."},
                {"overrides", "object", ""},
                {"cpu1", "string",
                    "CPU1 seccfg image, base64 of the raw 2048-byte block. Use instead of a profile to explain an "
                    "already-generated or golden image. CPU1 carries the authoritative policy."},
                {"cpu2", "string", kCpu2ImageDescription},
                {"cpu3", "string", kCpu3ImageDescription},
            },
            {}),
        rapidjson::Document(), toolExplainSeccfg));
}

} // namespace agent
