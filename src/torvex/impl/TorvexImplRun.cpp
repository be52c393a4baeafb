// Preparing and performing actions: the programming job on its loader engine with its progress records,
// the firmware description, and the operations that stop a job or a port open.
#include "torvex/impl/TorvexImpl.h"

#include "gdb/action/GdbServerAction.h"
#include "image/JsonParse.h"
#include "image/ProgData.h"
#include "loaders/loader/LoaderEngine.h"
#include "utils/PluginLibrary.h"
#include "torvex/impl/ActionFeedback.h"

#include <boost/asio/post.hpp>
#include <boost/format.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/make_shared.hpp>

namespace fs = boost::filesystem;

namespace {

bool isJobAction(const std::string& action)
{
    return action == "program" || action == "activate_bootloader";
}

} // namespace

void TorvexImpl::endLoaderJob()
{
    std::shared_ptr<LoaderEngine> engine;
    {
        std::lock_guard<std::mutex> lock(loaderEngineMutex);
        engine = loaderEngine;
    }
    if (!engine)
        return;
    if (const auto job = progress)
    {
        std::lock_guard<std::recursive_mutex> gate(job->gate);
        job->silenced = true;
    }
    // Joined before release: destroying the loader engine under its running threads would pull their event
    // loops away.
    engine->cancel();
    engine->join();
    {
        std::lock_guard<std::mutex> lock(loaderEngineMutex);
        if (loaderEngine == engine)
            loaderEngine.reset();
    }
}

int32_t TorvexImpl::prepareAction(const std::string& action, std::string& output)
{
    actionStatus = 0;
    std::string feedbackDefinition;
    {
        std::lock_guard<std::recursive_mutex> lock(stateMutex);
        const auto found = actions.find(action);
        if (found == actions.end() || !found->second->enabled)
            return -6;
        feedbackDefinition = found->second->feedback;
    }
    if (feedbackDefinition.empty())
        return -7;
    if (!configurator.isActivated())
        return fail("No active configuration exists.");
    if (action == "start_server")
    {
        const int32_t prepared = prepareGdbServer();
        if (prepared != 0)
            return prepared;
        currentAction = action;
        if (mode == 0)
            output = feedbackDefinition;
        return 0;
    }

    std::string engineOptions;
    {
        std::lock_guard<std::recursive_mutex> lock(stateMutex);
        if (buildImage() != 0)
            return -1;
        if (isJobAction(action))
            engineOptions = engineOptionsText();
    }
    if (isJobAction(action))
    {
        // A job of an earlier preparation may still run: it ends before its engine is released.
        endLoaderJob();
        auto engine = std::make_shared<LoaderEngine>();
        {
            std::lock_guard<std::mutex> lock(loaderEngineMutex);
            loaderEngine = engine;
        }
        // Not under the mutex: the set-up may block in a port open, which stopAction must be able to end.
        if (!engine->prepareJob(image, port, action == "activate_bootloader" ? 1 : 0, engineOptions))
        {
            lastError = engine->errorText;
            if (engine->errorClass >= 1 && engine->errorClass <= 3)
                actionStatus = engine->errorClass;
            std::lock_guard<std::mutex> lock(loaderEngineMutex);
            loaderEngine.reset();
            return -1;
        }
        progress = std::make_shared<JobRun>();
    }
    currentAction = action;
    if (mode == 0)
        output = feedbackDefinition;
    return 0;
}

void TorvexImpl::endGdbServer()
{
    if (!gdbServerAction)
        return;
    // Ended before release: the action's thread and the server's listener go with it.
    gdbServerAction->cancel();
    gdbServerAction->join();
    gdbServerAction.reset();
}

int32_t TorvexImpl::prepareGdbServer()
{
    std::string recipe;
    std::string chipText;
    std::string bannerText;
    configurator.getTargetConfig(recipe, chipText, bannerText);
    rapidjson::Document document;
    if (!parseJson(document, (boost::format("{\"chip\":%1%}") % chipText).str()))
        return fail("Unable to create GDB Server configuration.");
    // The target descriptions beside the engine's own definitions: without one the server offers gdb no
    // registers, and gdb cannot use it.
    const std::string dataDir = (fs::path(PluginLibrary::ownBinaryDirectory()) / "targets").string();
    document.AddMember("target_data_dir", rapidjson::Value(dataDir.c_str(), document.GetAllocator()),
        document.GetAllocator());
    const std::string options = toCompactJson(document);
    endGdbServer();
    gdbServerAction = boost::make_shared<GdbServerAction>();
    gdbServerStarted = false;
    if (!gdbServerAction->prepareToRun(port, gdbServerPort, nonIntrusive, options))
        return fail(gdbServerAction->errorString);
    return 0;
}

void TorvexImpl::onServerMessage(const std::string& message, const Feedback& callback)
{
    deliver(actionFeedback(message + "\n", 0.0, ""), callback);
}

int32_t TorvexImpl::performAction(Feedback callback)
{
    if (currentAction == "firmware_info")
    {
        std::string text = "No info available.";
        if (image)
        {
            text = image->getInfo(1);
            if (!banner.empty())
                text = (boost::format("%1%\n%2%") % banner % text).str();
        }
        deliver(actionFeedback(text, 1.0, ""), std::move(callback));
        return 0;
    }
    if (currentAction == "start_server")
    {
        // A server action runs once: after cancelAction or a run, a new preparation comes first.
        if (!gdbServerAction || gdbServerStarted)
            return -6;
        gdbServerStarted = true;
        gdbServerAction->run([this, callback](std::string line) { onServerMessage(line, callback); });
        return 0;
    }
    if (!isJobAction(currentAction))
        return -6;

    std::shared_ptr<LoaderEngine> engine;
    {
        std::lock_guard<std::mutex> lock(loaderEngineMutex);
        engine = loaderEngine;
    }
    const auto job = progress;
    // A loader engine runs once: a job already run, or released by cancelAction, is not performed again.
    if (!engine || !job || job->started)
        return -6;
    job->started = true;
    if (!engine->banner.empty())
        job->progress.expectBanner();
    // Thinned-out reports stop on the loader's thread: they would only be dropped on the engine thread.
    engine->setReportFilter([job](double fraction, int, const LoaderEvent& event)
        { return job->progress.leavesAsIs(fraction, event); });
    engine->run([this, job, callback](double fraction, int index, Loader::LoaderState state,
                    boost::shared_ptr<LoaderEvent> event) { onJobProgress(fraction, index, state, event, job, callback); });
    return 0;
}

void TorvexImpl::onJobProgress(double fraction, int index, int32_t state, const boost::shared_ptr<LoaderEvent>& event,
    const std::shared_ptr<JobRun>& job, const Feedback& callback)
{
    if (!event)
        return;
    std::string records = job->progress.onReport(mode, fraction, index, state, *event);
    if (records.empty())
        return;
    boost::asio::post(eventLoop, [job, callback, records = std::move(records)] {
        std::lock_guard<std::recursive_mutex> gate(job->gate);
        if (!job->silenced && callback)
            callback(records);
    });
}

void TorvexImpl::cancelAction()
{
    if (isJobAction(currentAction))
        endLoaderJob();
    else if (currentAction == "start_server")
        endGdbServer();
}

int32_t TorvexImpl::stopAction()
{
    std::lock_guard<std::mutex> lock(loaderEngineMutex);
    if (loaderEngine)
        loaderEngine->cancelPortOpen();
    return 0;
}
