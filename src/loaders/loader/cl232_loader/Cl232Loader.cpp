#include "loaders/loader/cl232_loader/Cl232Loader.h"

#include "loaders/loader/LoaderLogFormats.h"
#include "loaders/loader/xbl_protocol/XblParameters.h"

#include <boost/asio/post.hpp>
#include <boost/format.hpp>

Cl232Loader::Cl232Loader() : LoaderFrame("Cl232Loader", loaderLogFormat("Cl232Loader")) {}

Cl232Loader::~Cl232Loader() = default;

bool Cl232Loader::setParameter(const std::string& name, const std::string& value)
{
    if (name == "global")
    {
        // The erase request names a sector by one bit of a 16-bit word: a sector above it would be reported
        // erased while the kernel got no sector at all.
        return cl232::applyGlobal(value, cl232::kErasableSectors, mTargetAccess, mSectorMask, mMessage);
    }
    if (name == "chip")
        return xbl::applyChip(value, mChip, mMessage);
    if (name == "settings")
        return cl232::applySettings(value, mSettings, mMessage);
    if (name == "runmode")
    {
        mMessage = "Operation no supported.";
        return false;
    }
    return true;
}

bool Cl232Loader::setProgData(boost::shared_ptr<ProgData> image)
{
    return xbl::prepareProgramBlocks(image, mBlocks, mMessage);
}

void Cl232Loader::start(ProgressCallback callback)
{
    mProgressCallback = std::move(callback);
    mFinalReported = false;
    boost::asio::io_context* io = mNetAdapter ? mNetAdapter->getIoContext() : nullptr;
    if (!io)
    {
        fail("No network adapter.", true);
        return;
    }
    mRunStatus = Running;
    boost::asio::post(*io, [this] { stepStartRate(); });
}

void Cl232Loader::cancel()
{
    if (!mNetAdapter || mNetAdapter->isCanceled())
        return;
    commLog(1, "Cancel requested");
    mNetAdapter->cancel();
    // Runs after the adapter's own cancel step; when an aborted completion comes first, this does nothing.
    boost::asio::post(*mNetAdapter->getIoContext(), [this] {
        if (mRunStatus == Running)
            canceled();
    });
}

void Cl232Loader::report(boost::shared_ptr<LoaderEvent> event)
{
    if (mFinalReported || !mProgressCallback)
        return;
    if (mRunStatus != Running)
        mFinalReported = true;
    mProgressCallback(mRunStatus, mProgress, std::move(event));
}

void Cl232Loader::fail(const std::string& text, bool link)
{
    if (mFinalReported)
        return;
    commLog(1, "Failed: " + text);
    mRunStatus = Failed;
    report(link ? LoaderEvent::makeLinkError(text) : LoaderEvent::makeErrorOccurred(text));
}

void Cl232Loader::canceled()
{
    if (mFinalReported)
        return;
    commLog(1, "Canceled");
    mRunStatus = Canceled;
    report(LoaderEvent::makeNoEvent());
}

cl232::Outcome Cl232Loader::outcome()
{
    return {[this](const std::string& text, bool link) { fail(text, link); }, [this] { canceled(); }};
}

void Cl232Loader::command(cl232::Command command, const boost::shared_ptr<NetDataUnit>& request,
                          std::function<void(const Words&)> onReply)
{
    if (mFinalReported)
        return;
    // The code only: a security request carries the key.
    commLog(2, (boost::format("Command 0x%04X") % command).str());
    cl232::sendCommand(*mNetAdapter, command, request, outcome(), std::move(onReply));
}

void Cl232Loader::command(const Words& words, std::function<void(const Words&)> onReply)
{
    command(static_cast<cl232::Command>(words.at(0)), cl232::requestUnit(words, mSettings.targetAddress),
            std::move(onReply));
}

void Cl232Loader::setRate(std::uint32_t rate, const char* failText, const char* refusedText,
                          std::function<void()> next)
{
    if (mFinalReported)
        return;
    commLog(1, "Baudrate " + std::to_string(rate));
    cl232::changeParameter(
        *mNetAdapter, cl232::rateMessage(rate), [this] { canceled(); },
        [this, failText, refusedText](const boost::system::error_code& code) { fail(code ? failText : refusedText); },
        std::move(next));
}
