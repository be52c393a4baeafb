/*
 * Loads the engine library from the program's own directory and brings the engine up for the
 * flasher. The order is fixed: load the library, get the instance, run the caller's hook, enable,
 * then activate. The first failing step stops the sequence and yields null or false with a
 * message.
 */
#include "torvex/host/EngineLibrary.h"

#include "torvex/impl/Torvex.h"
#include "utils/PluginLibrary.h"

#include <boost/format.hpp>

#include <sstream>

namespace host {

namespace {

constexpr int32_t kToolMode = 16;
constexpr int32_t kFlasherActions = 0;

} // namespace

GetInstanceFunction loadEngineLibrary(std::ostream& out, std::ostream& err, const std::string& unableToLoad)
{
    const std::string fileName = "libKxTorvexImpl.so";
    const std::string directory = PluginLibrary::ownBinaryDirectory();
    // Never closed: the engine object and its threads live until the process ends.
    static PluginLibrary library;
    GetInstanceFunction getInstance = nullptr;
    if (!library.openInDirectory(directory, fileName))
        out << (boost::format("LoadLibrary failed with error: %s \n") % library.errorText()).str() << std::flush;
    else
    {
        std::string error;
        getInstance = library.function<GetInstanceFunction>("getInstance", error);
        if (!getInstance)
            out << (boost::format("Unable to obtain LOADER function handles. Error: %s \n") % error).str()
                << std::flush;
    }
    // Both failures above leave the pointer null, so this one test covers them. `unableToLoad` is
    // a format whose %1% becomes the library's full path.
    if (!getInstance)
        err << (boost::format(unableToLoad) % (directory + "/" + fileName)).str() << std::endl;
    return getInstance;
}

bool enableFlasher(Torvex& engine, std::string& failure)
{
    if (engine.enable(kToolMode, {}) != 0)
    {
        failure = "Unable to enable Torvex.";
        return false;
    }
    // Activation fills this text, which is not used here; only the status counts.
    std::string catalogue;
    if (engine.activate(kFlasherActions, catalogue) != 0)
    {
        failure = "Unable to activate Flasher.";
        return false;
    }
    return true;
}

Torvex* startToolEngine(std::ostream& out, std::string& failure, const std::function<void(Torvex&)>& loaded)
{
    // Collects the summary message so that it reaches the caller in `failure` instead of a stream.
    std::ostringstream unableToLoad;
    const GetInstanceFunction getInstance = loadEngineLibrary(out, unableToLoad, "Unable to load: %1%");
    if (!getInstance)
    {
        failure = unableToLoad.str();
        // The loader ends its message with a line break, which does not belong in `failure`.
        if (!failure.empty() && failure.back() == '\n')
            failure.pop_back();
        return nullptr;
    }
    Torvex* engine = getInstance();
    // The hook sees the engine before it is enabled. An empty function is allowed and skipped,
    // since calling one would throw.
    if (loaded)
        loaded(*engine);
    return enableFlasher(*engine, failure) ? engine : nullptr;
}

} // namespace host
