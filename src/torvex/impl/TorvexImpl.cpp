// The engine object: construction and destruction, the engine thread, feedback delivery, result texts and
// the small operations that belong to no other part.
#include "torvex/impl/TorvexImpl.h"

#include "torvex/impl/EngineSettings.h"
#include "torvex/impl/VersionGetter.h"
#include "utils/PluginLibrary.h"
#include "utils/ThreadName.h"

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <system_error>

namespace fs = boost::filesystem;

namespace {

// The engine thread's name; the operating system gets the first 15 characters.
const char* const kEngineThreadName = "Torvex Impl IoService";

std::string programDirectory()
{
    // A program whose path cannot be read leaves getInstance() with the file-system error.
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

} // namespace

TorvexImpl::TorvexImpl()
    : settings(&EngineSettings::instance()), fileWatch(eventLoop), feedback([](const std::string&) {})
{
    const std::string libraryDirectory = PluginLibrary::ownBinaryDirectory();
    targetsLoaded = configurator.loadTargetDefinitions(fs::path(libraryDirectory) / "targets");
    formLogic = std::make_unique<FormLogicRunner>(programDirectory());
    applyEmulationSettings();
    setTargetScriptDirectories(libraryDirectory);
    updateChecker = std::make_unique<VersionGetter>(kVersionText, settings->get("uuid", ""));
}

TorvexImpl::~TorvexImpl()
{
    updateChecker.reset();
    workGuard.reset();
    cancelAction();
    endLoaderJob();
    endGdbServer();
    cancelFileWatch();
    if (engineThread.joinable())
        engineThread.join();
    settings->save();
}

int32_t TorvexImpl::fail(std::string reason)
{
    lastError = std::move(reason);
    return -1;
}

// --- Engine thread and feedback -----------------------------------------------------------------------

int32_t TorvexImpl::enable(int32_t newMode, Feedback callback)
{
    if ((newMode & ~0x10) != 0)
        return -3;
    mode = newMode;
    {
        std::lock_guard<std::mutex> lock(feedbackMutex);
        feedback = std::move(callback);
    }
    // The guard first: from here on the loop cannot run out of work. A loop that stopped (after disable)
    // must be restarted, or a new thread would return at once and records would never be delivered again;
    // its thread has left the loop, and one not joined yet (a disable refused on the engine thread) is
    // joined here.
    WorkGuard fresh(eventLoop.get_executor());
    workGuard.emplace(std::move(fresh));
    if (eventLoop.stopped())
    {
        if (engineThread.joinable() && engineThread.get_id() != std::this_thread::get_id())
            engineThread.join();
        eventLoop.restart();
    }
    boost::asio::post(eventLoop, [] { nameCurrentThread(kEngineThreadName, LongThreadName::Shortened); });
    // A second enable keeps the running thread: a detached one could outlive the loop it runs.
    if (!engineThread.joinable())
        engineThread = std::thread([this] { eventLoop.run(); });
    return 0;
}

void TorvexImpl::disable()
{
    workGuard.reset();
    // A job of an earlier action ends too: after disable nothing of it reaches the host.
    cancelAction();
    endLoaderJob();
    endGdbServer();
    cancelFileWatch();
    if (!engineThread.joinable())
        return;
    // Refused before pthread_join is reached: joining oneself is an error, not a wait.
    if (engineThread.get_id() == std::this_thread::get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), "trying joining itself");
    engineThread.join();
}

Torvex::Feedback TorvexImpl::currentFeedback()
{
    std::lock_guard<std::mutex> lock(feedbackMutex);
    return feedback;
}

void TorvexImpl::deliver(std::string records, Feedback callback)
{
    boost::asio::post(eventLoop, [records = std::move(records), callback = std::move(callback)] {
        if (callback)
            callback(records);
    });
}

void TorvexImpl::deliverToHost(std::string records)
{
    deliver(std::move(records), currentFeedback());
}

// --- Small operations ---------------------------------------------------------------------------------

void TorvexImpl::getVersion(std::string& version)
{
    version = kVersionText;
}

void TorvexImpl::getFeatures(std::vector<TorvexFeature_t>& features)
{
    features.clear();
    features.push_back(FeatureProgramming);
    if (jtagAvailable)
        features.push_back(FeatureTiProbes);
}

int32_t TorvexImpl::reservedOperation1()
{
    return -5;
}

int32_t TorvexImpl::reservedOperation2()
{
    return -5;
}

int32_t TorvexImpl::setSelection(const std::string& name, const std::string& value)
{
    if (name != "configuration")
        return -7;
    // The file watch reads the configuration when it recomputes the action states.
    std::lock_guard<std::recursive_mutex> lock(stateMutex);
    if (configurator.isActivated())
        configurator.updateConfigData(value);
    return 0;
}

int32_t TorvexImpl::getActionStatus()
{
    return actionStatus;
}

int32_t TorvexImpl::setAuxValue1(uint16_t newPort)
{
    gdbServerPort = newPort;
    return 0;
}

int32_t TorvexImpl::setAuxValue2(bool flag)
{
    nonIntrusive = flag;
    return 0;
}

uint16_t TorvexImpl::getAuxValue1()
{
    return gdbServerPort;
}

bool TorvexImpl::getAuxValue2()
{
    return nonIntrusive;
}

std::string TorvexImpl::getLastError()
{
    return lastError;
}

std::string TorvexImpl::getResultText(int32_t code)
{
    switch (code)
    {
    case 0:
        return "Success.";
    case -1:
        return lastError;
    case -2:
        return "Invalid password.";
    case -3:
        return "Mode not supported.";
    case -4:
        return "Feature not supported.";
    case -5:
        return "Feature not implemented.";
    case -6:
        return "Action not enabled.";
    case -7:
        return "Invalid operation.";
    default:
        return "Undefine result code.";
    }
}
