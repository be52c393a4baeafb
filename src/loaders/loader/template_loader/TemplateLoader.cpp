#include "loaders/loader/template_loader/TemplateLoader.h"

#include "loaders/loader/LoaderLogFormats.h"
#include "loaders/loader/cl232_protocol/Cl232Commands.h"
#include "loaders/loader/cl232_protocol/Cl232Parameters.h"
#include "loaders/loader/xbl_protocol/XblParameters.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace {

// A sector mask as wide as its parameter allows: the skeleton erases nothing.
constexpr unsigned kMaskSectors = 32;
constexpr std::uint32_t kStepRate = 115200;

} // namespace

TemplateLoader::TemplateLoader() : LoaderFrame("TemplateLoader", loaderLogFormat("TemplateLoader")) {}

TemplateLoader::~TemplateLoader()
{
    std::lock_guard<std::mutex> lock(mWorkMutex);
    mWork.reset();
}

bool TemplateLoader::setParameter(const std::string& name, const std::string& value)
{
    if (name == "global")
        return cl232::applyGlobal(value, kMaskSectors, mTargetAccess, mSectorMask, mMessage);
    if (name == "chip")
        return xbl::applyChip(value, mChip, mMessage);
    if (name == "settings")
        return cl232::checkSettings(value, mMessage);
    return true;
}

bool TemplateLoader::setProgData(boost::shared_ptr<ProgData> image)
{
    return xbl::prepareProgramBlocks(image, mBlocks, mMessage);
}

void TemplateLoader::start(ProgressCallback callback)
{
    mProgressCallback.swap(callback);
    mFinalReported = false;
    boost::asio::io_context* io = mNetAdapter ? mNetAdapter->getIoContext() : nullptr;
    if (!io)
    {
        mRunStatus = Failed;
        report(LoaderEvent::makeLinkError("No network adapter."));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mWorkMutex);
        mWork = std::make_unique<WorkGuard>(io->get_executor());
    }
    mRunStatus = Running;
    boost::asio::post(*io, [this] { runStep(0); });
}

void TemplateLoader::cancel()
{
    if (!mNetAdapter || mNetAdapter->isCanceled())
        return;
    mNetAdapter->cancel();
    // A parameter message put just before the cancel reaches the network layer after it and is dropped
    // there without an answer; this step, behind the adapter's own cancel step, ends such a run.
    boost::asio::post(*mNetAdapter->getIoContext(), [this] {
        if (mRunStatus == Running)
        {
            mRunStatus = Canceled;
            report(LoaderEvent::makeNoEvent());
        }
    });
    std::lock_guard<std::mutex> lock(mWorkMutex);
    mWork.reset();
}

bool TemplateLoader::holdsWork()
{
    std::lock_guard<std::mutex> lock(mWorkMutex);
    return mWork != nullptr;
}

void TemplateLoader::exchange(const boost::shared_ptr<NetDataUnit>& request, unsigned timeoutMs, ReplyHandler onReply)
{
    cl232::exchange(*mNetAdapter, request, timeoutMs, std::move(onReply));
}

std::string TemplateLoader::stepMessage(int index)
{
    if (index == 0)
        return cl232::rateMessage(kStepRate);
    return {};
}

void TemplateLoader::report(boost::shared_ptr<LoaderEvent> event)
{
    if (mFinalReported || !mProgressCallback)
        return;
    if (mRunStatus != Running)
        mFinalReported = true;
    mProgressCallback(mRunStatus, mProgress, std::move(event));
}

void TemplateLoader::runStep(int index)
{
    const std::string message = stepMessage(index);
    if (message.empty())
    {
        mRunStatus = Completed;
        mProgress = 1.0;
        report(LoaderEvent::makeMemoryProgrammingCompleted());
        return;
    }
    commLog(1, "Parameter step " + std::to_string(index));
    cl232::changeParameter(
        *mNetAdapter, message,
        [this] {
            mRunStatus = Canceled;
            report(LoaderEvent::makeNoEvent());
        },
        [this, message](const boost::system::error_code&) {
            mRunStatus = Failed;
            report(LoaderEvent::makeErrorOccurred("Unable to set parameter: " + message));
        },
        [this, index] { runStep(index + 1); });
}
