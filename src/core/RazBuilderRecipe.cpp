/*
 * Turns the JSON text of a build request into a RazBuilderRecipe. createRecipe goes through
 * 'global', 'editor' and 'loaders' in that order and stops at the first error, whose text ends up
 * in mErrorString. Members of 'global' with a recipe field of their own are taken out of the
 * parsed document, and what remains is written back as compact JSON, so the taking must come
 * before the writing. The recipe is filled in place, so after a failure it may hold a partial
 * result.
 */
#include "core/RazBuilder.h"

#include "image/JsonParse.h"
#include "utils/Base64.h"

#include <boost/format.hpp>
#include <botan/mem_ops.h>

#include <limits>

namespace
{

// Takes out a boolean flag of "global": false when absent, an error when not a boolean.
bool takeFlag(rapidjson::Value& global, const char* name, bool& flag, std::string& error)
{
    // Set before the lookup, so a flag left by an earlier use of the same recipe does not survive,
    // even when the member is invalid.
    flag = false;
    auto member = global.FindMember(name);
    if (member == global.MemberEnd())
        return true;
    if (!member->value.IsBool())
    {
        error = std::string("'") + name + "' invalid";
        return false;
    }
    // The value is copied first because RemoveMember destroys the member and invalidates the
    // iterator.
    flag = member->value.GetBool();
    global.RemoveMember(member);
    return true;
}

// Takes out a string member of "global"; `present` tells whether it was there.
bool takeString(rapidjson::Value& global, const char* name, std::string& value, bool& present, std::string& error)
{
    value.clear();
    present = false;
    auto member = global.FindMember(name);
    if (member == global.MemberEnd())
        return true;
    if (!member->value.IsString())
    {
        error = std::string("'") + name + "' invalid";
        return false;
    }
    value.assign(member->value.GetString(), member->value.GetStringLength());
    present = true;
    global.RemoveMember(member);
    return true;
}

// Overwrites only the fields that are present, so an absent 'protection' object or field keeps the
// value the caller had: {"memory": 65536} inside it changes memory alone. On an error, fields
// handled before the bad one are already stored.
bool readProtection(const std::string& razspec, SynchronizedRazIo::ProtectionSpec& protection, std::string& error)
{
    rapidjson::Document document;
    if (!parseJsonObject(document, razspec))
    {
        error = "Unable to decode 'razspec'.";
        return false;
    }
    if (document.HasMember("sigkey") || document.HasMember("encryption"))
    {
        error = "'razspec' with 'sigkey' or 'encryption' is not supported. Use 'sigkey' instead.";
        return false;
    }
    auto member = document.FindMember("protection");
    if (member == document.MemberEnd())
        return true;
    if (!member->value.IsObject())
    {
        error = "'razspec' has an invalid 'protection' member.";
        return false;
    }
    const std::pair<const char*, int32_t*> fields[] = {
        {"iterations", &protection.iterations},
        {"memory", &protection.memory},
        {"parallelism", &protection.parallelism},
    };
    for (const auto& [name, target] : fields)
    {
        auto field = member->value.FindMember(name);
        if (field == member->value.MemberEnd())
            continue;
        // IsInt rejects fractions, strings and numbers beyond 32 bits, so GetInt is reached only
        // with a value that fits: 0 fails on the range, 2147483648 on the type.
        if (!field->value.IsInt() || field->value.GetInt() < 1)
        {
            error = (boost::format("'razspec' has an invalid '%1%' value.") % name).str();
            return false;
        }
        *target = field->value.GetInt();
    }
    return true;
}

// Unlike readGlobal, this reports no errors: text that is not a JSON object, and options that are
// missing or not boolean, leave the flags as they are. The caller therefore has to reset them
// first.
void readDebugOptions(const std::string& text, RazBuilderRecipe& recipe)
{
    rapidjson::Document document;
    if (!parseJsonObject(document, text))
        return;
    const std::pair<const char*, bool*> flags[] = {
        {"print-seccfg-info", &recipe.printSeccfgInfo},
        {"print-cert-info", &recipe.printCertInfo},
        {"allow-irreversible", &recipe.allowIrreversible},
    };
    for (const auto& [name, target] : flags)
    {
        auto member = document.FindMember(name);
        if (member != document.MemberEnd() && member->value.IsBool())
            *target = member->value.GetBool();
    }
}

bool readGlobal(rapidjson::Value& global, RazBuilderRecipe& recipe, std::string& error)
{
    const std::pair<const char*, bool*> flags[] = {
        {"smart_sector", &recipe.smartSector},
        {"allow_otp", &recipe.allowOtp},
        {"allow_seccfg", &recipe.allowSeccfg},
        {"append_crc", &recipe.appendCrc},
    };
    for (const auto& [name, target] : flags)
        if (!takeFlag(global, name, *target, error))
            return false;

    // Dropped without being read, so that it does not reach recipe.global; removing an absent
    // member does nothing.
    global.RemoveMember("crcmode");

    // Emptied here as well because the 'enckeys' refusal returns before takeString gets to clear
    // it.
    recipe.encSpec.clear();
    if (global.HasMember("enckeys"))
    {
        error = "'enckeys' not supported. Use 'encspec' instead.";
        return false;
    }
    bool present = false;
    if (!takeString(global, "encspec", recipe.encSpec, present, error))
        return false;

    std::string razspec;
    if (!takeString(global, "razspec", razspec, present, error))
        return false;
    if (present && !readProtection(razspec, recipe.protection, error))
        return false;

    if (!takeString(global, "sigkey", recipe.sigKey, present, error))
        return false;
    if (!takeString(global, "certspec", recipe.certSpec, present, error))
        return false;

    // Reset ahead of the lookup, since readDebugOptions sets only what it finds and is skipped
    // when 'debugopts' is absent.
    recipe.printSeccfgInfo = recipe.printCertInfo = recipe.allowIrreversible = false;
    if (!takeString(global, "debugopts", recipe.debugOpts, present, error))
        return false;
    if (present)
        readDebugOptions(recipe.debugOpts, recipe);

    std::string bannerHead64;
    if (!takeString(global, "bannerhead64", bannerHead64, present, error))
        return false;
    recipe.bannerHead.clear();
    if (present)
        decodeBase64(bannerHead64, recipe.bannerHead);
    return true;
}

// Splits each array entry into two results with the same index: loaders[i] for the loader without
// its image, and images[i] for the image, which stays an empty string when there is none. For
// {"loader":{"image":{"data":"a"},"bootrecord":[1]}} the results are {"bootrecord":null} and
// {"data":[1]}.
bool readLoaders(rapidjson::Value& loaders, rapidjson::Document::AllocatorType& allocator, RazBuilderRecipe& recipe,
    std::string& error)
{
    recipe.loaders.assign(loaders.Size(), std::string());
    recipe.images.assign(loaders.Size(), std::string());
    for (rapidjson::SizeType i = 0; i < loaders.Size(); ++i)
    {
        rapidjson::Value& entry = loaders[i];
        if (!entry.IsObject() || !entry.HasMember("loader") || !entry["loader"].IsObject())
        {
            error = "JSON parse error (loader).";
            return false;
        }
        rapidjson::Value& loader = entry["loader"];
        auto image = loader.FindMember("image");
        if (image != loader.MemberEnd())
        {
            auto bootrecord = loader.FindMember("bootrecord");
            if (bootrecord != loader.MemberEnd() && bootrecord->value.IsArray())
            {
                // The boot record travels with the image entry; a non-object image cannot carry it.
                if (!image->value.IsObject())
                {
                    error = "JSON parse error (loader).";
                    return false;
                }
                // AddMember does not look for an existing name, so the old 'data' has to go first
                // or the object would hold two.
                image->value.RemoveMember("data");
                image->value.AddMember("data", bootrecord->value, allocator); // leaves null behind
            }
            recipe.images[i] = toCompactJson(image->value);
            loader.RemoveMember("image");
        }
        recipe.loaders[i] = toCompactJson(loader);
    }
    return true;
}

} // namespace

// The body runs while the member strings still own their buffers. A plain memset just before
// release could be optimised away; Botan's function is made to prevent that.
RazBuilderRecipe::~RazBuilderRecipe()
{
    // The certificate and encryption specifications may hold PINs and keys.
    Botan::secure_scrub_memory(certSpec.data(), certSpec.size());
    Botan::secure_scrub_memory(encSpec.data(), encSpec.size());
}

bool RazBuilder::createRecipe(const std::string& text, RazBuilderRecipe& recipe)
{
    rapidjson::Document document;
    if (!parseJsonObject(document, text))
    {
        mErrorString = "JSON parse error.";
        return false;
    }
    auto global = document.FindMember("global");
    if (global == document.MemberEnd() || !global->value.IsObject())
    {
        mErrorString = "JSON parse error (global).";
        return false;
    }
    std::string error;
    if (!readGlobal(global->value, recipe, error))
    {
        mErrorString = error;
        return false;
    }
    recipe.global = toCompactJson(global->value);

    auto editor = document.FindMember("editor");
    if (editor == document.MemberEnd() || !editor->value.IsObject())
    {
        mErrorString = "JSON parse error (editor).";
        return false;
    }
    recipe.editor = toCompactJson(editor->value);

    auto loaders = document.FindMember("loaders");
    if (loaders == document.MemberEnd() || !loaders->value.IsArray())
    {
        mErrorString = "JSON parse error (loaders).";
        return false;
    }
    // The document's own allocator is passed because AddMember in readLoaders may grow an object
    // whose memory belongs to this document.
    if (!readLoaders(loaders->value, document.GetAllocator(), recipe, error))
    {
        mErrorString = error;
        return false;
    }
    return true;
}
