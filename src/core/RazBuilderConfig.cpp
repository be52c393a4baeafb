/*
 * Turns a stored package back into the parts needed to build it again: a target name, a chip text,
 * a chip id, a banner and a configuration whose loader entries point back into the package.
 * getConfigFromRaz and readRazPackageDescription both read the package first, then go through
 * describePackage, which wraps describe so that standard exceptions become a false result.
 * describe looks up JSON notes attached to the image and to each stage linked behind it. Failures
 * there leave their text in the static mStaticErrorString, so a caller has to pick it up before
 * another call replaces it.
 */
#include "core/RazBuilder.h"

#include "image/JsonParse.h"
#include "utils/Base64.h"

#include <botan/hash.h>
#include <botan/hex.h>

#include <boost/format.hpp>

namespace
{

// Hashes the path text, not the file's content, into 32 uppercase hex digits. The same package
// reached through a differently spelled path therefore gets a different id.
std::string chipIdOf(const std::string& pathText)
{
    auto md5 = Botan::HashFunction::create_or_throw("MD5");
    md5->update(pathText);
    return Botan::hex_encode(md5->final(), true);
}

// The note of `stage` that defines `name`, parsed; false when there is none or it is not an object whose
// member `name` has the wanted type.
bool findDefinition(const ProgData& stage, const char* name, rapidjson::Document& note, bool (rapidjson::Value::*isType)() const)
{
    // Notes have the shape {"loader": {...}}, as createLoader writes them, so the defined name is
    // looked up again as a member of the parsed text. Each call parses into `note` anew, and
    // values taken from an earlier call must have been copied by then.
    const std::string text = stage.getDefinition(name);
    if (text.empty() || !parseJsonObject(note, text))
        return false;
    auto member = note.FindMember(name);
    return member != note.MemberEnd() && (member->value.*isType)();
}

// Old packages carried the chip's programming script as a note; it is merged into the chip text only when
// the chip has no script of its own, with old single-argument writeWord calls given the handle.
bool mergeLegacyScript(const ProgData& stage, std::string& chipText, std::string& error)
{
    const std::string noteText = stage.getDefinition("script");
    if (noteText.empty())
        return true;
    ChipDef chip;
    // Parsing the chip text here also settles repeated calls: once one stage has supplied a
    // script, the chip has its own and the notes of later stages are skipped.
    if (!chip.set("", chipText) || !chip.getScript().empty())
        return true;
    rapidjson::Document note;
    if (!parseJsonObject(note, noteText))
        return true;
    auto member = note.FindMember("script");
    if (member == note.MemberEnd())
        return true;
    if (!member->value.IsString())
    {
        error = "Unable to add legacy script.";
        return false;
    }
    std::string script64(member->value.GetString(), member->value.GetStringLength());
    std::string script;
    decodeBase64(script64, script);
    const std::string from = "writeWord(0";
    const std::string to = "writeWord(h, 0";
    bool replaced = false;
    // The search resumes behind the inserted text. For example, writeWord(0x400, 1) becomes
    // writeWord(h, 0x400, 1), while a call that already starts with the handle does not match
    // `from`.
    for (size_t at = script.find(from); at != std::string::npos; at = script.find(from, at + to.size()))
    {
        script.replace(at, from.size(), to);
        replaced = true;
    }
    // Without a replacement the note's own base64 text is kept, so it is not encoded a second
    // time.
    if (replaced)
        script64 = encodeBase64(script);
    // The last brace closes the outer object, so {"a":1} becomes {"a":1, "script":"..."} without
    // parsing and writing the whole text again.
    const size_t brace = chipText.rfind('}');
    if (brace == std::string::npos)
        return true;
    chipText.insert(brace, (boost::format(", \"script\":\"%1%\"") % script64).str());
    return true;
}

// Prefers the base64 form and falls back to plain text when that form is absent or not a string.
// With neither, `banner` keeps its old content, which is why describe clears it first.
void readBanner(const ProgData& stage, std::string& banner)
{
    rapidjson::Document note;
    if (findDefinition(stage, "banner64", note, &rapidjson::Value::IsString))
    {
        const auto& value = note["banner64"];
        decodeBase64(std::string(value.GetString(), value.GetStringLength()), banner);
        return;
    }
    if (findDefinition(stage, "banner", note, &rapidjson::Value::IsString))
        banner.assign(note["banner"].GetString(), note["banner"].GetStringLength());
}

} // namespace

// The output arguments are assigned only after both steps have succeeded, so a failed call leaves
// the caller's strings as they were.
bool RazBuilder::getConfigFromRaz(boost::filesystem::path path, std::string passphrase, std::string publicKey,
    std::string& targetName, std::string& configuration, std::string& chipId, std::string& chipText,
    std::string& banner)
{
    boost::shared_ptr<ProgData> image;
    RazPackageDescription description;
    if (!getProgDataFromRaz(path, passphrase, publicKey, image) ||
        !describePackage(path, passphrase, publicKey, *image, description))
        return false;
    targetName = std::move(description.targetName);
    configuration = std::move(description.configuration);
    chipId = std::move(description.chipId);
    chipText = std::move(description.chipText);
    banner = std::move(description.banner);
    return true;
}

bool RazBuilder::describePackage(const boost::filesystem::path& path, const std::string& passphrase,
                                 const std::string& publicKey, const ProgData& package,
                                 RazPackageDescription& description)
{
    // Packages come from outside: whatever a crafted one makes fail, the caller gets a result.
    try
    {
        return describe(path, passphrase, publicKey, package, description);
    }
    catch (const std::exception&)
    {
        mStaticErrorString = "Unable to load file.";
        return false;
    }
}

// Reads with an empty public key. On failure `description` may already be partly filled, because
// describe writes into it as it goes; only a true result makes it usable.
bool readRazPackageDescription(const boost::filesystem::path& path, const std::string& passphrase,
                               RazPackageDescription& description, std::string& error)
{
    boost::shared_ptr<ProgData> package;
    SynchronizedRazIo::IoError_t code = SynchronizedRazIo::IoOk;
    if (!RazBuilder::readPackage(path, passphrase, "", package, code) ||
        !RazBuilder::describePackage(path, passphrase, "", *package, description))
    {
        error = RazBuilder::mStaticErrorString;
        return false;
    }
    return true;
}

bool RazBuilder::describe(const boost::filesystem::path& path, const std::string& passphrase,
                          const std::string& publicKey, const ProgData& image, RazPackageDescription& description)
{
    const std::string pathText = path.string();
    const std::string id = chipIdOf(pathText);
    std::string& chipText = description.chipText;
    std::string& banner = description.banner;

    // Position 0 is the image itself and each later position is the loader behind the previous
    // one. The same positions are written below as "index", so this order must match the one in
    // which createLoader's raz branch resolves them.
    std::vector<const ProgData*> stages;
    for (const ProgData* stage = &image; stage; stage = stage->mLoader.get())
        stages.push_back(stage);

    rapidjson::Document config(rapidjson::kObjectType);
    auto& allocator = config.GetAllocator();

    rapidjson::Document note;
    if (!findDefinition(image, "chip", note, &rapidjson::Value::IsObject))
    {
        mStaticErrorString = "JSON parse error.";
        return false;
    }
    // The text is taken out before `note` is parsed again for the next definition.
    chipText = toCompactJson(note["chip"]);
    description.chipId = id;
    config.AddMember("chip_id", rapidjson::Value(id.c_str(), allocator), allocator);

    if (!findDefinition(image, "target_name", note, &rapidjson::Value::IsString))
    {
        mStaticErrorString = "JSON parse error.";
        return false;
    }
    description.targetName.assign(note["target_name"].GetString(), note["target_name"].GetStringLength());

    banner.clear();
    readBanner(image, banner);

    rapidjson::Value loaders(rapidjson::kArrayType);
    for (size_t index = 0; index < stages.size(); ++index)
    {
        std::string error;
        if (!mergeLegacyScript(*stages[index], chipText, error))
        {
            mStaticErrorString = error;
            return false;
        }
        rapidjson::Document loaderNote;
        if (!findDefinition(*stages[index], "loader", loaderNote, &rapidjson::Value::IsObject))
        {
            mStaticErrorString = "JSON parse error.";
            return false;
        }
        // Deep copy into the allocator of `config`: loaderNote is destroyed at the end of each
        // pass, while the loaders array lives until the configuration is written.
        rapidjson::Value loader(loaderNote["loader"], allocator);
        rapidjson::Value imageEntry(rapidjson::kObjectType);
        imageEntry.AddMember("file", rapidjson::Value(pathText.c_str(), allocator), allocator);
        imageEntry.AddMember("type", "raz", allocator);
        imageEntry.AddMember("index", static_cast<uint64_t>(index), allocator);
        imageEntry.AddMember("pass_phrase", rapidjson::Value(passphrase.c_str(), allocator), allocator);
        imageEntry.AddMember("pub_key", rapidjson::Value(publicKey.c_str(), allocator), allocator);
        // RapidJSON's AddMember does not look for an existing name, so the old image has to go
        // first or the object would hold two.
        loader.RemoveMember("image");
        loader.AddMember("image", imageEntry, allocator);
        // The stage stored in the package is reused as it is, so the recipe must not ask for its
        // boot record to be added again.
        loader.RemoveMember("bootrecord");
        rapidjson::Value entry(rapidjson::kObjectType);
        entry.AddMember("loader", loader, allocator);
        loaders.PushBack(entry, allocator);
    }
    config.AddMember("loaders", loaders, allocator);

    if (!findDefinition(image, "global", note, &rapidjson::Value::IsObject))
    {
        mStaticErrorString = "JSON parse error.";
        return false;
    }
    config.AddMember("global", rapidjson::Value(note["global"], allocator), allocator);

    // The editor note is optional, so its absence is tested separately: no note is fine, but one
    // that is present and malformed fails the call.
    if (!image.getDefinition("editor").empty())
    {
        if (!findDefinition(image, "editor", note, &rapidjson::Value::IsObject))
        {
            mStaticErrorString = "JSON parse error (editor).";
            return false;
        }
        config.AddMember("editor", rapidjson::Value(note["editor"], allocator), allocator);
    }
    description.configuration = toCompactJson(config);
    return true;
}
