// Selecting the image file: a plain file offers every configuration, an RAZ package only its own.
#include "torvex/targets/TorvexConfigurator.h"

#include "image/JsonParse.h"
#include "torvex/targets/ChipDef.h"

// Must stand before md5.h, which provides the CryptoPP::Weak namespace only when this is set.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace fs = boost::filesystem;

namespace {

// The package's last-write time in nanoseconds, so that a package rebuilt within the same second is seen
// as changed. A file that cannot be examined raises the file-system error.
int64_t lastWriteTime(const fs::path& path)
{
    // The struct keyword is needed, because the function of the same name hides the type.
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        throw fs::filesystem_error("boost::filesystem::last_write_time", path,
            boost::system::error_code(errno, boost::system::system_category()));
    // The seconds are widened to 64 bits before the multiplication. For example, 5 s and 20 ns
    // give 5000000020.
    return int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
}

} // namespace

// Hashes the text of the path, not the file's content, into 32 upper-case hex digits. Two
// spellings of one path therefore give two keys, and a changed file keeps its key, which is why
// packages also need mFileTimes.
std::string TorvexConfigurator::getFileNameHash(const fs::path& path)
{
    const std::string& text = path.string();
    CryptoPP::Weak::MD5 md5;
    CryptoPP::byte digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    md5.CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size());
    std::string key;
    // The encoder takes ownership of the sink, which appends to key.
    CryptoPP::HexEncoder encoder(new CryptoPP::StringSink(key), true);
    encoder.Put(digest, sizeof(digest));
    encoder.MessageEnd();
    return key;
}

// The null description makes selectPackage read it from the package, using the pass phrase.
bool TorvexConfigurator::setBinaryFile(const fs::path& path, const std::string& passPhrase)
{
    return selectPackage(path, nullptr, passPhrase);
}

// The caller already has the description, so the package is not read for it and no pass phrase is
// needed.
bool TorvexConfigurator::setBinaryFile(const fs::path& path, const RazPackageDescription& description)
{
    return selectPackage(path, &description, std::string());
}

// Sends a ".raz" name to the package path and any other name to setRawFile. A package already
// registered with the same write time is selected without being read again.
bool TorvexConfigurator::selectPackage(const fs::path& path, const RazPackageDescription* description,
                                       const std::string& passPhrase)
{
    // The last name's text from its last "." on, dot-files included.
    const std::string name = path.filename().string();
    const size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    // The unsigned char parameter matters, since std::tolower is undefined for negative values.
    std::transform(extension.begin(), extension.end(), extension.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Cleared first, so a plain file or a failure on the way leaves it false.
    mPackageSelected = false;
    if (extension != ".raz")
        return setRawFile(path);
    int64_t fileTime = 0;
    if (!selectRegisteredPackage(path, fileTime))
    {
        RazPackageDescription read;
        std::string error;
        // The null test comes first, so a description that was passed in prevents the read.
        if (!description && !readRazPackageDescription(path, passPhrase, read, error))
            return fail(error);
        if (!setRazFile(path, description ? *description : read))
            return false;
    }
    mPackageSelected = true;
    return true;
}

bool TorvexConfigurator::setRawFile(const fs::path& path)
{
    const std::string fileKey = getFileNameHash(path);
    if (!mFileEntries.count(fileKey))
    {
        // Made once: configurations imported later are not offered for this file.
        Entry& entry = mFileEntries[fileKey];
        // Each name stands for itself here, whereas a package entry leads from its target name to
        // a key of its own.
        for (const auto& name : mConfigNames)
            entry[name] = name;
    }
    mCurrentFileKey = fileKey;
    return true;
}

// Makes the path the current file and tells whether its package is registered with an unchanged
// write time. The current key is set even when the answer is false, and setRazFile relies on that.
bool TorvexConfigurator::selectRegisteredPackage(const fs::path& path, int64_t& fileTime)
{
    const std::string fileKey = getFileNameHash(path);
    // Throws for a file that cannot be examined, before mCurrentFileKey is touched.
    fileTime = lastWriteTime(path);
    const auto knownTime = mFileTimes.find(fileKey);
    mCurrentFileKey = fileKey;
    return knownTime != mFileTimes.end() && knownTime->second == fileTime;
}

// Registers a package's chip, kernel and template from its description, unless the same write time
// is already recorded. Template, kernel and file entry are stored only after the configuration has
// passed its checks.
bool TorvexConfigurator::setRazFile(const fs::path& path, const RazPackageDescription& description)
{
    int64_t fileTime = 0;
    if (selectRegisteredPackage(path, fileTime))
        return true;
    const std::string fileKey = mCurrentFileKey;
    const std::string& targetName = description.targetName;
    const std::string& configuration = description.configuration;
    const std::string& chipName = description.chipId;
    const std::string& chipText = description.chipText;
    const std::string& banner = description.banner;

    auto chip = std::make_shared<ChipDef>();
    if (!chip->set("", chipText))
        return fail((boost::format("Unable to construct chip from JSON definition. %1%.") % chip->getLastError()).str());
    // Replaces a chip of the same name, unlike importChips, which keeps the first.
    mChips[chipName] = chip;

    // The path hash keeps packages with equal target names apart: target "app" becomes
    // "app<hash>".
    const std::string key = (boost::format("%1%<%2%>") % targetName % fileKey).str();
    rapidjson::Document document;
    if (!parseJsonObject(document, configuration))
        return fail("JSON parse error.");
    const auto global = document.FindMember("global");
    if (global == document.MemberEnd() || !global->value.IsObject())
        return fail("JSON parse error (global).");
    auto configTemplate = std::make_shared<TorvexConfiguratorConfigTemplate>();
    configTemplate->mKernel = key;
    configTemplate->mGlobal = toCompactJson(global->value);
    const auto editor = document.FindMember("editor");
    if (editor != document.MemberEnd() && editor->value.IsObject())
        configTemplate->mEditor = toCompactJson(editor->value);
    const auto chipId = document.FindMember("chip_id");
    if (chipId == document.MemberEnd() || !chipId->value.IsString())
        return fail("JSON parse error (chip_id).");
    const auto loaders = document.FindMember("loaders");
    if (loaders == document.MemberEnd() || !loaders->value.IsArray())
        return fail("JSON parse error (loaders).");
    auto kernel = std::make_shared<TorvexConfiguratorKernelDef>();
    for (const auto& loader : loaders->value.GetArray())
        kernel->mLoaders.push_back(toCompactJson(loader));
    // This is the id under which the chip was stored above. The configuration's own "chip_id" is
    // only checked to be a string.
    kernel->mChip = chipName;

    // A changed package replaces everything it registered before, its activated record included.
    mBanners[key] = banner;
    mKernelDefs[key] = kernel;
    mTemplates[key] = configTemplate;
    mConfigs.erase(key);
    Entry& entry = mFileEntries[fileKey];
    // A rebuilt package may carry another target name, so the earlier one must not stay on offer.
    entry.clear();
    entry[targetName] = key;
    // Recorded last: after any earlier failure the time is missing or outdated, so the next
    // selection registers the package again.
    mFileTimes[fileKey] = fileTime;
    return true;
}
