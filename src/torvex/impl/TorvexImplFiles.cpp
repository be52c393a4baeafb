// Image files: opening a package or a plain image, watching an open package, building the program image
// for the selected configuration, saving it as a package, and checking a package's signature.
#include "torvex/impl/TorvexImpl.h"

#include "core/RazBuilder.h"
#include "hex/SynchronizedRazIo.h"
#include "image/JsonParse.h"
#include "torvex/impl/FeedbackRecords.h"
#include "torvex/targets/ChipDef.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/format.hpp>

#include <fstream>

namespace {

// A side file longer than this is no engine-options line.
constexpr std::size_t kMaxOptionsLine = 1 << 20;

std::string lowerExtension(const std::string& path)
{
    // The result keeps its dot and ignores case: "A.RAZ" gives ".raz", and a name without an
    // extension gives an empty string.
    return boost::algorithm::to_lower_copy(std::filesystem::path(path).extension().string());
}

bool exists(const std::string& path)
{
    // A query that fails counts as a missing file and does not throw.
    std::error_code error;
    return !path.empty() && std::filesystem::exists(path, error) && !error;
}

} // namespace

// Plain images are offered only after the target templates are loaded, since openFile refuses them
// until then.
void TorvexImpl::getFileFilters(std::vector<std::string>& filters)
{
    filters.clear();
    filters.push_back("*.raz");
    if (targetsLoaded)
    {
        filters.push_back("*.hex");
        filters.push_back("*.out");
    }
}

// Everything but ".raz" is taken as a plain image; a package is read, described and handed to the
// configurator. On the package path, imagePath, passphrase and openedPackage change only after all
// those steps have succeeded. The result is 0, -2 for a wrong passphrase, or that of fail.
int32_t TorvexImpl::openFile(const std::string& path, const std::string& newPassphrase)
{
    std::lock_guard<std::recursive_mutex> lock(stateMutex);
    if (!exists(path))
        return fail("File not found.");
    if (lowerExtension(path) != ".raz")
    {
        // The watch belongs to the package opened before, and plain images are not watched. The
        // call locks stateMutex a second time, which works because the mutex is recursive.
        cancelFileWatch();
        if (!targetsLoaded)
            return fail("No target templates have been loaded.");
        if (!configurator.setBinaryFile(path, std::string()))
            return fail(configurator.mLastError);
        imagePath = path;
        openedPackage.reset();
        // A configuration selected for the previous file does not carry over: one must be
        // activated again before saveAsRaz or an action can go on.
        configurator.disactivate();
        recomputeActionStates();
        return 0;
    }

    std::error_code timeError;
    // Taken before the package is read: a write during the reading then leaves a file time that
    // differs from the stored one, and both the watch and openedPackageIsCurrent notice it. Taken
    // afterwards, it would hide that write.
    const auto fileTime = std::filesystem::last_write_time(path, timeError);
    boost::shared_ptr<ProgData> package;
    SynchronizedRazIo::IoError_t readError = SynchronizedRazIo::IoOk;
    if (!RazBuilder::readPackage(path, newPassphrase, std::string(), package, readError))
    {
        // A wrong passphrase has its own code, so the caller can tell it from an unreadable
        // package and ask again.
        if (readError == SynchronizedRazIo::IoWrongPassphrase)
            return -2;
        return fail(RazBuilder::mStaticErrorString);
    }
    RazPackageDescription description;
    if (!RazBuilder::describePackage(path, newPassphrase, std::string(), *package, description))
        return fail(RazBuilder::mStaticErrorString);
    if (!configurator.setBinaryFile(path, description))
        return fail(configurator.mLastError);
    imagePath = path;
    passphrase = newPassphrase;
    imageFileTime = fileTime;
    openedPackage = package;
    if (mode == 0)
        armFileWatch();
    configurator.disactivate();
    recomputeActionStates();
    return 0;
}

void TorvexImpl::cancelFileWatch()
{
    std::lock_guard<std::recursive_mutex> lock(stateMutex);
    watching = false;
    fileWatch.cancel();
}

// The timer fires once per arming, so the watch is a one-second poll that goes on only because
// onFileWatch arms it again.
void TorvexImpl::armFileWatch()
{
    watching = true;
    // Setting the expiry cancels a wait still pending; its handler then sees the abort.
    fileWatch.expires_from_now(boost::posix_time::seconds(1));
    fileWatch.async_wait([this](const boost::system::error_code& error) { onFileWatch(error); });
}

void TorvexImpl::onFileWatch(const boost::system::error_code& error)
{
    std::lock_guard<std::recursive_mutex> lock(stateMutex);
    // A cancel (also by disable) that came after the wait had already ended leaves the flag down: the
    // watch stops either way.
    if (error || !watching)
        return;
    std::error_code timeError;
    const auto fileTime = std::filesystem::last_write_time(imagePath, timeError);
    // The times are compared for inequality, so a file replaced by an older one counts as modified
    // too.
    if (timeError || fileTime == imageFileTime)
    {
        // Missing or unchanged: look again in a second, without a word.
        armFileWatch();
        return;
    }
    // The first change ends the watch, so the host gets one record for it. With the path cleared,
    // loadAndExtend answers "File not found." until a file is opened again.
    watching = false;
    imagePath.clear();
    recomputeActionStates();
    deliverToHost(recordList("file_modified", ""));
}

// The shared core of buildImage and saveAsRaz: it fetches the active configuration's recipe, chip
// text and banner, loads the image by its extension, and lets the builder extend it. The caller
// owns the builder and takes the result from it.
int32_t TorvexImpl::loadAndExtend(RazBuilder& builder, std::string& bannerText, std::string& extendResult)
{
    std::string recipe;
    std::string chipText;
    configurator.getTargetConfig(recipe, chipText, bannerText);
    if (!exists(imagePath))
        return fail("File not found.");
    const std::string extension = lowerExtension(imagePath);
    bool loaded = false;
    // The package already in memory is reused while the file's time still matches. Otherwise the
    // file is read again with the passphrase kept from openFile.
    if (extension == ".raz" && openedPackageIsCurrent())
    {
        builder.usePackage(imagePath, passphrase, openedPackage);
        loaded = builder.loadPackage(*openedPackage);
    }
    else if (extension == ".raz")
        loaded = builder.loadRaz(imagePath, passphrase, std::string());
    else if (extension == ".hex")
    {
        ChipDef chip;
        // A hex file does not say how its bytes form target words, so byte order and LAU size come
        // from the chip definition, and loading stops if that cannot be read.
        if (!chip.set(std::string(), chipText))
            return fail("Exception: Unable to determine target LAU size and endianess.");
        loaded = builder.loadHex(imagePath, chip.isLittleEndian(), int(chip.getLauInBytes()));
    }
    else
        loaded = builder.loadBinary(imagePath);
    if (!loaded)
        return fail(builder.mErrorString);
    if (!builder.extend(configurationName, recipe, chipText, bannerText, extendResult))
        return fail(builder.mErrorString);
    return 0;
}

bool TorvexImpl::openedPackageIsCurrent() const
{
    std::error_code timeError;
    const auto fileTime = std::filesystem::last_write_time(imagePath, timeError);
    // A failed time query counts as not current, which sends loadAndExtend to the disk.
    return openedPackage && !timeError && fileTime == imageFileTime;
}

int32_t TorvexImpl::buildImage()
{
    RazBuilder builder;
    std::string extendResult;
    if (loadAndExtend(builder, banner, extendResult) != 0)
        return -1;
    // Replaced only on success, so a failed build keeps the previous image. The banner member is
    // different: loadAndExtend writes to it directly.
    image = builder.mRazImage;
    return 0;
}

int32_t TorvexImpl::saveAsRaz(const std::string& path, const std::string& newPassphrase)
{
    std::lock_guard<std::recursive_mutex> lock(stateMutex);
    if (!configurator.isActivated())
        return fail("No active configuration exists.");
    RazBuilder builder;
    // A local banner keeps the member that performAction shows with the built image unchanged by a
    // save. The extend result, which buildImage drops, serves here as the signing key.
    std::string localBanner;
    std::string signingKey;
    if (loadAndExtend(builder, localBanner, signingKey) != 0)
        return -1;
    std::filesystem::path output(path);
    // "fw.bin" and "fw" both become "fw.raz", while "fw.RAZ" stays as it is because the check
    // ignores case.
    if (lowerExtension(path) != ".raz")
        output.replace_extension("raz");
    if (!builder.save(output.string(), newPassphrase, signingKey))
        return fail(builder.mErrorString);
    return 0;
}

// Returns 1 for a valid signature and 0 otherwise, with the reader's error as the message; 0 here
// does not mean success as it does in the neighbouring methods.
int32_t TorvexImpl::verifyRazSignature(const std::string& path, const std::string& key, std::string& keySource,
    bool& isSigned, std::string& message)
{
    isSigned = false;
    keySource = key.empty() ? "none" : "provided";
    SynchronizedRazIo reader(path);
    SynchronizedRazIo::IoError_t error = SynchronizedRazIo::IoOk;
    if (reader.verifySignature(key, isSigned, &error))
    {
        message = "Signature valid.";
        return 1;
    }
    message = reader.lastError;
    return 0;
}

std::string TorvexImpl::engineOptionsText() const
{
    // The side file lies beside the image under the same name: "fw.raz" looks for "fw.txt". A
    // missing file just means no options.
    std::filesystem::path sidePath(imagePath);
    sidePath.replace_extension("txt");
    std::ifstream side(sidePath);
    if (!side.is_open())
        return {};
    std::string line;
    char c = 0;
    // Read character by character so the limit holds during reading; fetching the whole line first
    // would load a huge file without line breaks into memory.
    while (side.get(c) && c != '\n')
    {
        // A line of exactly 1048576 characters still passes; one more and the file is ignored.
        if (line.size() >= kMaxOptionsLine)
            return {};
        line += c;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    rapidjson::Document document;
    // Parsing is only a test: the line is returned as written if it is a JSON object, and an
    // array, a number or broken text gives an empty result.
    if (!parseJson(document, line) || !document.IsObject())
        return {};
    return line;
}
