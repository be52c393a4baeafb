// Loading the target definitions into the catalogue: both readers, the XML scripts run in the Lua reader,
// and the import of the Lua reader's chips and configurations.
#include "torvex/targets/TorvexConfigurator.h"

#include "image/JsonParse.h"
#include "image/Logging.h"
#include "torvex/targets/ChipDef.h"
#include "torvex/targets/SecretRedaction.h"
#include "torvex/targets/TargetConfReader.h"
#include "torvex/targets/XmlTargetConfigReader.h"
#include "utils/HomeDirectory.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <sstream>

namespace fs = boost::filesystem;

namespace {

// Builds the search list in order of precedence: the user's own "tvx" folder first, then the
// directory passed in. The XML reader keeps the first definition of a name, so the user's
// definitions override the others. The user folder is listed only if it exists, while
// targetsDirectory is added unchecked.
std::vector<fs::path> targetDirectories(const fs::path& targetsDirectory)
{
    std::vector<fs::path> directories;
    const auto home = findHomeDirectory();
    if (home && !home->empty())
    {
        const fs::path user = *home / "tvx";
        // With an error code, a home directory that cannot be examined counts as having no "tvx"
        // folder instead of throwing.
        boost::system::error_code error;
        if (fs::is_directory(user, error))
            directories.push_back(user);
    }
    directories.push_back(targetsDirectory);
    return directories;
}

// Resolves the /proc/self/exe link, so the result does not depend on the working directory. A link
// that cannot be read throws, and loadTargetDefinitions turns that into a failed load.
fs::path programDirectory()
{
    boost::system::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error)
        throw fs::filesystem_error("boost::dll::program_location() failed", error);
    return program.parent_path();
}

} // namespace

TorvexConfigurator::TorvexConfigurator() = default;

TorvexConfigurator::~TorvexConfigurator() = default;

// Always returns false, so a caller can record the message and leave in one statement.
bool TorvexConfigurator::fail(std::string message)
{
    mLastError = std::move(message);
    return false;
}

bool TorvexConfigurator::loadTargetDefinitions(const fs::path& targetsDirectory)
{
    // Callers are promised a result: a file-system or memory failure becomes one.
    try
    {
        return loadDefinitionsFrom(targetsDirectory);
    }
    catch (const std::exception& error)
    {
        // Without the readers, a later defineTargets reports that nothing is loaded and
        // importConfigurationsFromLua does nothing.
        mXmlReader.reset();
        mLuaReader.reset();
        return fail(std::string("Unable to load target definitions. ") + error.what());
    }
}

// Fills the XML catalogues and the Lua reader, runs the script of each XML chip and target in the
// Lua reader, and then imports chips and configurations from there. After a successful load both
// kinds of definition therefore come out of one reader.
bool TorvexConfigurator::loadDefinitionsFrom(const fs::path& targetsDirectory)
{
    const std::vector<fs::path> directories = targetDirectories(targetsDirectory);

    mXmlReader = std::make_shared<XmlTargetConfigReader>(std::list<fs::path>(directories.begin(), directories.end()));
    if (!mXmlReader->loadXmlDefinitions())
    {
        mLastError = mXmlReader->mLastError;
        mXmlReader.reset();
        return false;
    }

    mLuaReader = std::make_shared<TargetConfReader>(directories, programDirectory());
    if (!mLuaReader->loadDefinitions())
    {
        mLastError = mLuaReader->getLastError();
        mXmlReader.reset();
        return false;
    }

    addXmlChips();

    std::map<std::string, std::list<std::string>> allTargets;
    std::map<std::string, std::list<std::string>> visibleTargets;
    // The visible list is a subset of the full one, and the difference between them gives the
    // hidden names.
    mXmlReader->getTargetNames(allTargets, true);
    mXmlReader->getTargetNames(visibleTargets, false);
    mHiddenConfigNames.clear();
    for (const auto& [target, variants] : allTargets)
    {
        // A target whose variants are all hidden has no entry among the visible ones, so the end
        // iterator is a normal case here.
        const auto visible = visibleTargets.find(target);
        for (const auto& variant : variants)
        {
            const bool listed = visible != visibleTargets.end()
                && std::find(visible->second.begin(), visible->second.end(), variant) != visible->second.end();
            // The parts are joined again as the name was split: target "app" with variant "test"
            // is recorded as "app_test".
            if (!listed)
                mHiddenConfigNames.insert(target + "_" + variant);
        }
    }
    // Hidden variants are defined too. They are only noted in mHiddenConfigNames, not left out.
    addXmlTargets(allTargets);

    // Must come last, because it reads what the scripts above have registered in the Lua reader.
    importConfigurationsFromLua();
    return true;
}

// Runs the script of each chip in turn. A chip without a script is logged and passed over, so one
// bad entry does not fail the load.
void TorvexConfigurator::addXmlChips()
{
    std::list<std::string> chipNames;
    mXmlReader->getChipNames(chipNames);
    for (const auto& name : chipNames)
    {
        std::string script;
        if (mXmlReader->getChipDefScript(name, script))
            runXmlScript(name, script);
        else
            Logging() << name << ": " << mXmlReader->mLastError;
    }
}

// Works like addXmlChips, for each variant of each target, and also goes on after a failure.
void TorvexConfigurator::addXmlTargets(const std::map<std::string, std::list<std::string>>& targets)
{
    for (const auto& [target, variants] : targets)
    {
        for (const auto& variant : variants)
        {
            const std::string name = target + "_" + variant;
            std::string script;
            if (mXmlReader->getTargetDefScript(target, variant, script))
                runXmlScript(name, script);
            else
                Logging() << name << ": " << mXmlReader->mLastError;
        }
    }
}

// A script that the Lua reader rejects is logged, not reported to the caller, so loading continues
// with the next one.
void TorvexConfigurator::runXmlScript(const std::string& name, const std::string& script)
{
    if (mLuaReader->addDefinitions(script))
        return;
    Logging() << name << ": " << mLuaReader->getLastError();
    // The script can contain key settings such as "enckeys" and "sigkey", hence the redaction
    // before it is logged.
    Logging() << redactSecrets(script);
}

// Calls a definition function in the Lua reader and imports the result. It needs a completed load,
// and since the import skips known names, only new chips and configurations are added.
bool TorvexConfigurator::defineTargets(const std::string& functionName, const std::map<std::string, std::string>& arguments)
{
    if (!mLuaReader)
        return fail("Target definitions not loaded.");
    if (!mLuaReader->addDefinitions(functionName, arguments))
        return fail(mLuaReader->getLastError());
    importConfigurationsFromLua();
    return true;
}

void TorvexConfigurator::importConfigurationsFromLua()
{
    if (!mLuaReader)
        return;
    importChips();
    importTargets();
}

void TorvexConfigurator::importChips()
{
    std::list<std::string> names;
    if (!mLuaReader->getChipDefList(names))
        return;
    for (const auto& name : names)
    {
        // The first import of a name stays, so repeated imports leave existing chips alone,
        // including one registered by a package.
        if (mChips.count(name))
            continue;
        std::string json;
        rapidjson::Document document;
        if (!mLuaReader->getChipDef(name, json) || !parseJsonObject(document, json))
            continue;
        const auto wrapped = document.FindMember("chip");
        // The definition may be wrapped, as in {"chip": {...}}, or be the whole object. The
        // reference points into the document, which must outlive its use.
        const rapidjson::Value& definition = wrapped != document.MemberEnd() ? wrapped->value : document;
        auto chip = std::make_shared<ChipDef>();
        if (chip->set(name, toCompactJson(definition)))
            mChips[name] = chip;
        else
            Logging() << chip->getLastError();
    }
}

// Splits each Lua target into a template with the global and editor settings and a kernel
// definition with the chip and loaders, both stored under the target's name.
void TorvexConfigurator::importTargets()
{
    std::list<std::string> names;
    if (!mLuaReader->getTargetDefList(names))
        return;
    for (const auto& name : names)
    {
        // Skipping known names also keeps mConfigNames free of duplicates when the import runs
        // again.
        if (mTemplates.count(name))
            continue;
        std::string json;
        if (!mLuaReader->getTargetDef(name, json))
        {
            Logging() << mLuaReader->getLastError();
            continue;
        }
        rapidjson::Document document;
        if (!parseJsonObject(document, json))
            continue;
        // All three members are required with the right type, and a target lacking one is skipped
        // without a log entry. The "editor" member is optional.
        const auto global = document.FindMember("global");
        const auto chipId = document.FindMember("chip_id");
        const auto loaders = document.FindMember("loaders");
        if (global == document.MemberEnd() || !global->value.IsObject() || chipId == document.MemberEnd()
            || !chipId->value.IsString() || loaders == document.MemberEnd() || !loaders->value.IsArray())
            continue;

        auto configTemplate = std::make_shared<TorvexConfiguratorConfigTemplate>();
        configTemplate->mKernel = name;
        // Kept as text, because the parsed document lasts only for this pass of the loop.
        configTemplate->mGlobal = toCompactJson(global->value);
        const auto editor = document.FindMember("editor");
        if (editor != document.MemberEnd() && editor->value.IsObject())
            configTemplate->mEditor = toCompactJson(editor->value);

        auto kernel = std::make_shared<TorvexConfiguratorKernelDef>();
        // Passing the length keeps a chip id with an embedded null character whole.
        kernel->mChip.assign(chipId->value.GetString(), chipId->value.GetStringLength());
        for (const auto& loader : loaders->value.GetArray())
            kernel->mLoaders.push_back(toCompactJson(loader));

        // Registered only after all checks, so a rejected target leaves no partial entry in these
        // three containers.
        mConfigNames.push_back(name);
        mKernelDefs[name] = kernel;
        mTemplates[name] = configTemplate;
    }
}
