// Loading and binding of the GTI driver libraries, the driver's error report and the status messages.
#include "kxemu/emu/ti_emu/GtiWrapper.h"

#include "image/Logging.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>

#include <iostream>

// The callback and its context are static: all wrappers in the process share them, and setting
// them through one changes them for the rest.
GtiWrapper::StatusCallback GtiWrapper::mStatusCallbackFcn = nullptr;
void* GtiWrapper::mStatusCallbackContext = nullptr;

namespace {

const char* const kSupportLibrary = "libprsc.so";
const char* const kNotInitialized = "The emulation driver is not initialized.";

// The dynamic loader's search applies to a bare name; a directory pins the one file in it.
bool openLibrary(PluginLibrary& library, const std::string& directory, const std::string& fileName)
{
    return directory.empty() ? library.open(fileName, {}) : library.openInDirectory(directory, fileName);
}

std::string loaderError(const PluginLibrary& library)
{
    return library.errorText().empty() ? std::string("Unknown error.") : library.errorText();
}

} // namespace

// Opens no library; it only keeps the directories. The table is allocated here, and the other
// methods use mTable without a null check.
GtiWrapper::GtiWrapper(std::string uscifDirectory, std::string driversDirectory, std::string commonBinDirectory)
    : mTable(std::make_unique<GtiFunctionTable>()), mUscifDirectory(std::move(uscifDirectory)),
      mDriversDirectory(std::move(driversDirectory)), mCommonBinDirectory(std::move(commonBinDirectory))
{
}

GtiWrapper::~GtiWrapper() = default;

// Always answers false, so a caller can record the reason and leave in one statement.
bool GtiWrapper::fail(std::string text)
{
    mLastError = std::move(text);
    return false;
}

// "abc" becomes "libabc.so"; a name already ending in ".so" is kept whole, with any prefix it has.
void GtiWrapper::fixDriverName(std::string& name)
{
    if (!boost::algorithm::ends_with(name, ".so"))
        name = "lib" + name + ".so";
}

// Replaces whatever was loaded before. Success means that the libraries are open and the required
// entry points bound; isReady still refuses until initDriver has obtained an instance.
bool GtiWrapper::loadDriver(const std::string& driverName)
{
    unloadDriver();
    std::string fileName = driverName;
    fixDriverName(fileName);
    // Serves the error texts only; openLibrary gets the directory and the name separately.
    const auto pathOf = [this](const std::string& name) {
        return mDriversDirectory.empty() ? name : mDriversDirectory + "/" + name;
    };

    if (!openLibrary(mSupportLibrary, mDriversDirectory, kSupportLibrary))
        return fail(str(boost::format("LoadLibrary of \"%1%\" failed with error: %2%") % pathOf(kSupportLibrary) %
                        loaderError(mSupportLibrary)));
    const std::string driverPath = pathOf(fileName);
    if (!openLibrary(mDriverLibrary, mDriversDirectory, fileName))
        return fail(str(boost::format("LoadLibrary of driver \"%1%\" failed with error: %2%") % driverPath %
                        loaderError(mDriverLibrary)));

    resolveSymbols();
    // Only the required entry points stop the load. Optional ones may stay null, so their users
    // must test them before calling, as getStatusEx does.
    const std::string missing = getMissingSymbols();
    if (!missing.empty())
        return fail(str(boost::format("The driver \"%1%\" does not export %2%.") % driverPath % missing));
    return true;
}

// The whole table is reset along with the libraries, because its pointers lead into the closed
// driver. This clears the handle too, so isReady fails afterwards.
void GtiWrapper::unloadDriver()
{
    mSupportLibrary.close();
    mDriverLibrary.close();
    *mTable = GtiFunctionTable();
}

void GtiWrapper::resolveSymbols()
{
// The symbol serves both as the table's member and, turned into text, as the exported name, so the
// two cannot drift apart.
#define TVX_GTI_RESOLVE(symbol, prototype, required)                                                                \
    mTable->symbol = mDriverLibrary.function<gti::prototype>(#symbol);
    TVX_GTI_ENTRY_POINTS(TVX_GTI_RESOLVE)
#undef TVX_GTI_RESOLVE
}

// Gives the names joined by commas, such as "GTI_INIT_EX, GTI_STAT", or an empty text when the
// driver has all it must have.
std::string GtiWrapper::getMissingSymbols() const
{
    std::string missing;
#define TVX_GTI_MISSING(symbol, prototype, required)                                                                \
    if (required && !mTable->symbol)                                                                               \
        missing += (missing.empty() ? "" : ", ") + std::string(#symbol);
    TVX_GTI_ENTRY_POINTS(TVX_GTI_MISSING)
#undef TVX_GTI_MISSING
    return missing;
}

// Sets mLastError when it refuses, so callers just return false.
bool GtiWrapper::isReady()
{
    return mTable->handle ? true : fail(kNotInitialized);
}

// Does not check the handle, which lets initDriver ask for the reason of a failed GTI_INIT_EX. If
// the error entry point is not bound, `code` and `shortText` keep their former values.
std::string GtiWrapper::readGtiError(int& code, std::string& shortText)
{
    if (!mTable->GTI_GETERRSTR_EX3)
        return kNotInitialized;
    std::int32_t values[7] = {};
    char shortBuffer[64] = {};
    char messageBuffer[1024] = {};
    mTable->GTI_GETERRSTR_EX3(mTable->handle, &values[0], &values[1], &values[2], &values[3], &values[4],
                              &values[5], &values[6], shortBuffer, sizeof(shortBuffer), messageBuffer,
                              sizeof(messageBuffer));
    code = values[1];
    // A driver that fills a buffer to its end leaves no terminating zero.
    shortText = gti::fieldText(shortBuffer, sizeof(shortBuffer));
    std::string message = gti::fieldText(messageBuffer, sizeof(messageBuffer));
    if (message.empty())
        message = str(boost::format("The emulation driver reported error %1% without a description.") % code);
    return message;
}

// Also stores the driver's code in mLastDriverErrorCode, but leaves mLastError to the caller.
std::string GtiWrapper::getGtiErrorString()
{
    if (!mTable->handle)
        return kNotInitialized;
    std::string shortText;
    return readGtiError(mLastDriverErrorCode, shortText);
}

// Only for entry points that answer 0 for success. Those that answer a count or a status, such as
// GTI_GET_NUM_RESETS, must not go through it.
bool GtiWrapper::driverAnswer(std::int32_t answer)
{
    return answer == 0 ? true : fail(getGtiErrorString());
}

void GtiWrapper::setStatusCallback(StatusCallback callback, void* context)
{
    mStatusCallbackFcn = callback;
    mStatusCallbackContext = context;
}

// The callback gets a pointer into `text`, good only during the call. Without a callback the level
// is dropped and the text goes to both the log and standard error.
void GtiWrapper::reportStatus(const std::string& text, int level)
{
    if (mStatusCallbackFcn)
    {
        mStatusCallbackFcn(text.c_str(), level, mStatusCallbackContext);
        return;
    }
    Logging() << text;
    std::cerr << text << std::endl;
}
