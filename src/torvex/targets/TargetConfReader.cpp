/*
 * Loads the target configuration modules into one Lua interpreter and answers questions about
 * chips and targets from it. loadDefinitions comes first, since it initialises the interpreter;
 * further definitions can then be added as script text or as a function call, and the getters
 * return name lists or JSON. A failed interpreter call passes through wrapFailure, which puts a
 * prefix before the interpreter's message in mLastError. Messages from files and scripts are also
 * stripped of key values.
 */
#include "torvex/targets/TargetConfReader.h"

#include "image/FileContent.h"
#include "image/JsonParse.h"
#include "torvex/targets/ChipDef.h"
#include "torvex/targets/LuaTargetConf.h"
#include "torvex/targets/SecretRedaction.h"

#include <boost/filesystem/operations.hpp>

#include <iostream>
#include <utility>

namespace {

const std::string kConfigPrefix = "targets_";
const std::string kConfigExtension = ".lua";

// "targets_<name>.lua", exactly in this case; gives the module name without ".lua".
bool configModuleName(const std::string& fileName, std::string& moduleName)
{
    // The size test also refuses a file named just ".lua", which would leave an empty module name.
    if (fileName.size() <= kConfigExtension.size()
        || fileName.compare(fileName.size() - kConfigExtension.size(), kConfigExtension.size(), kConfigExtension) != 0)
        return false;
    moduleName = fileName.substr(0, fileName.size() - kConfigExtension.size());
    // "targets_demo.lua" gives "targets_demo". The output is already set when the prefix test
    // fails, so callers may use it only after true.
    return moduleName.compare(0, kConfigPrefix.size(), kConfigPrefix) == 0;
}

// Configuration modules of one directory in listing order. A listing error ends the listing; what was
// found before it is kept.
void collectFromDirectory(const boost::filesystem::path& directory, std::vector<std::string>& moduleNames)
{
    namespace fs = boost::filesystem;
    boost::system::error_code error;
    // A missing directory adds nothing and is not reported.
    if (directory.empty() || !fs::is_directory(directory, error))
        return;
    fs::directory_iterator entry(directory, error);
    for (const fs::directory_iterator end; !error && entry != end; entry.increment(error))
    {
        // A separate error variable keeps one entry with an unreadable status from ending the
        // whole listing; that entry is just skipped.
        boost::system::error_code statusError;
        if (!fs::is_regular_file(entry->status(statusError)))
            continue;
        std::string moduleName;
        if (configModuleName(entry->path().filename().string(), moduleName))
            moduleNames.push_back(std::move(moduleName));
    }
}

// The text of the file that the module search finds for a configuration module: the first of the target
// directories that holds it, in the search order. Empty when none does.
std::string configFileText(const std::vector<boost::filesystem::path>& directories, const std::string& moduleName)
{
    namespace fs = boost::filesystem;
    // The order must match the interpreter's search order, or an error's line number would be
    // looked up in a different file of the same name.
    for (const auto& directory : directories)
    {
        if (directory.empty())
            continue;
        const fs::path file = directory / (moduleName + kConfigExtension);
        boost::system::error_code error;
        std::string text;
        // A file that cannot be read is passed over and the next directory is tried.
        if (fs::is_regular_file(file, error) && readFileContent(file, text))
            return text;
    }
    return {};
}

// Adds behind what the container already holds; the constant true lets callers chain it after a
// getter with &&.
template <typename Container>
bool appendNames(const std::vector<std::string>& names, Container& out)
{
    out.insert(out.end(), names.begin(), names.end());
    return true;
}

} // namespace

// mLuaConf has to be initialised before mTargetDirectories, because the second initialiser moves
// the list away. Members are initialised in the order of their declaration in the class, so that
// order must not be swapped.
TargetConfReader::TargetConfReader(std::vector<boost::filesystem::path> targetDirectories,
                                   boost::filesystem::path moduleDirectory)
    : mLuaConf(std::make_unique<LuaTargetConf>(targetDirectories, moduleDirectory)),
      mTargetDirectories(std::move(targetDirectories))
{
}

TargetConfReader::~TargetConfReader() = default;

int TargetConfReader::luaStackDepth() const
{
    return mLuaConf->stackDepth();
}

// The instruction bound applies to later operations, so it must be set before loadDefinitions if
// loading is to be bounded too.
void TargetConfReader::setInterpreterLimits(std::size_t maxMemoryBytes, std::size_t maxInstructions)
{
    mLuaConf->setLimits(maxMemoryBytes, maxInstructions);
}

bool TargetConfReader::fail(std::string message)
{
    mLastError = std::move(message);
    return false;
}

// On success mLastError is not cleared, so it describes the latest call only after that call
// returned false.
bool TargetConfReader::wrapFailure(bool result, const std::string& prefix)
{
    if (!result)
        mLastError = prefix + mLuaConf->getLastError();
    return result;
}

// Keeps the order of the directories. A module name found in two directories appears twice.
std::vector<std::string> TargetConfReader::collectConfigModules() const
{
    std::vector<std::string> moduleNames;
    for (const auto& directory : mTargetDirectories)
        collectFromDirectory(directory, moduleNames);
    return moduleNames;
}

// Returns false only when the interpreter cannot be initialised. Files that fail are reported one
// by one, so true does not mean that every file was loaded, and mLastError may then hold the
// message of the last failed file.
bool TargetConfReader::loadDefinitions()
{
    if (!wrapFailure(mLuaConf->init(), "Unable to run script. "))
        return false;
    // Each module is passed in a call of its own, so that a failure can be tied to one file and
    // its text used for the redaction.
    for (const auto& moduleName : collectConfigModules())
    {
        // One broken file must not hide the definitions of the others.
        if (wrapFailure(mLuaConf->processConfigFiles({moduleName}), "Unable to read target files. "))
            continue;
        // Lua errors quote the failing line, which may hold a key.
        mLastError = redactSecretsInError(mLastError, configFileText(mTargetDirectories, moduleName),
                                          moduleName + kConfigExtension);
        // Printed after the rewriting above, so the log shows the redacted text.
        std::cerr << mLastError << std::endl;
    }
    return true;
}

// The script passed to the redaction must be the very text that was run, since line numbers in the
// error are matched against its lines.
bool TargetConfReader::addDefinitions(const std::string& script)
{
    if (wrapFailure(mLuaConf->processConfigScript(script), "Unable to process script. "))
        return true;
    // Lua errors quote the failing line, which may hold a key.
    mLastError = redactSecretsInError(mLastError, script);
    return false;
}

bool TargetConfReader::addDefinitions(const std::string& functionName, const std::map<std::string, std::string>& arguments)
{
    return wrapFailure(mLuaConf->processConfigFunction(functionName, arguments),
                       "Unable to call function (" + functionName + "). ");
}

bool TargetConfReader::getChipDefList(std::vector<std::string>& names)
{
    return wrapFailure(mLuaConf->getChipDefList(names), "Unable to read chip list. ");
}

// The names are collected in a local vector first, so a failure leaves the caller's list untouched
// and success appends to it.
bool TargetConfReader::getChipDefList(std::list<std::string>& names)
{
    std::vector<std::string> found;
    return getChipDefList(found) && appendNames(found, names);
}

bool TargetConfReader::getTargetDefList(std::vector<std::string>& names)
{
    return wrapFailure(mLuaConf->getTargetDefList(names), "Unable to read target list. ");
}

bool TargetConfReader::getTargetDefList(std::list<std::string>& names)
{
    std::vector<std::string> found;
    return getTargetDefList(found) && appendNames(found, names);
}

bool TargetConfReader::getChipDef(const std::string& name, std::string& json)
{
    return wrapFailure(mLuaConf->getChipDef(name, json), "Unable to get chip config. ");
}

bool TargetConfReader::getTargetDef(const std::string& name, std::string& json)
{
    return wrapFailure(mLuaConf->getTargetDef(name, json), "Unable to get target configuration. ");
}

// Follows the target's chip_id to the chip definition and reads both properties from there. The
// two outputs are written only after every step has succeeded, so a failure leaves them unchanged.
bool TargetConfReader::getTargetArch(const std::string& name, bool& isLittleEndian, bool& lauIsByte)
{
    std::string targetJson;
    // Any failure to get the target ends in this one message, which replaces the one set by
    // getTargetDef.
    if (!getTargetDef(name, targetJson))
        return fail("Target does not exist.");

    rapidjson::Document target;
    if (!parseJson(target, targetJson))
        return fail("Unable to parse generated JSON.");
    // The object test must come first: RapidJSON allows HasMember only on objects, and reading an
    // absent member with [] is an error.
    if (!target.IsObject() || !target.HasMember("chip_id"))
        return fail("Target JSON does not specify chip name.");
    // A reference into target, so the document has to outlive its use.
    const rapidjson::Value& chipId = target["chip_id"];
    if (!chipId.IsString())
        return fail("Invalid value for chip (expecting string).");

    std::string chipJson;
    // getChipDef has already set mLastError, so its message is kept here.
    if (!getChipDef(std::string(chipId.GetString(), chipId.GetStringLength()), chipJson))
        return false;
    ChipDef chip;
    if (!chip.set("", chipJson))
        return fail("Unable to construct chip from JSON definition. " + chip.getLastError());
    isLittleEndian = chip.isLittleEndian();
    lauIsByte = chip.lauIsByte();
    return true;
}
